// The mesh commands and the one node they work on.
#pragma once

#include <filesystem>
#include <optional>

#include "core/dispatcher.h"
#include "core/startup_hooks.h"
#include "mesh/mesh.h"

namespace mesh::cmd {

// The process's node, once the setup hook opened it; empty before.
std::optional<Node> node();
void install(Node n);

// The setup-hook step: open the node in the folder, install it, start it
// when the user left the mesh on.
Status open_and_install(const std::filesystem::path& folder, core::MeshEventSink sink);

// Paired machines for the assistant's router; empty while the mesh is off.
std::vector<Peer> peers();
// The note on team requests the chat adds to its context; empty for none.
std::string requests_note(const std::string& text, const std::string& intent);

}  // namespace mesh::cmd

namespace mesh {
void register_commands(dispatch::Dispatcher& d);
}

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

std::vector<Peer> peers();

}  // namespace mesh::cmd

namespace mesh {
void register_commands(dispatch::Dispatcher& d);
}

// Letting the team's machines reach the mesh port through the local
// firewall: ufw or firewalld, whichever is installed, changed only through
// pkexec (the system's administrator prompt) when the user asks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace firewall {

struct FirewallStatus {
  std::string kind;     // "ufw", "firewalld" or "none"
  bool active = false;  // the firewall is on (or cannot be asked without administrator rights)
  bool opened = false;  // the mesh port is let through; true whenever the firewall is off
  bool canOpen = false; // pkexec is there to ask for the rights
  std::string command;  // the rule for the port, to run by hand
  uint16_t port = 0;    // the port the rule is for
  std::string note;     // what to do when there is no tool of ours to ask
};
util::Json to_json(const FirewallStatus& s);

struct Ran {
  bool started = false;
  std::optional<int> code;  // none when ended by a signal
  std::string out, err;
};
// Runs a program found on PATH with an argument list (no shell).
Ran run(const std::vector<std::string>& argv);

FirewallStatus status(uint16_t port);
// Opens the port; on success writes the port into "firewall-opened" in the mesh folder.
Result<FirewallStatus> open(const std::filesystem::path& mesh_folder, uint16_t port);

}  // namespace firewall

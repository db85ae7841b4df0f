/*
 * Binds page-facing commands to short handlers: fixed or platform answers, quitting through the
 * app handle, and two log sinks that answer Ok whether or not a line was written.
 */
#include "app/commands.h"

#include <cstdlib>

#include "core/dispatcher.h"
#include "platform/accessibility.h"
#include "util/log.h"

namespace app {

void register_commands(dispatch::Dispatcher& d) {
  d.on("mlx_supported", [](dispatch::Ctx&) -> Result<util::Json> { return true; });
  d.on("quit_app", [](dispatch::Ctx& c) -> Status {
    c.app.exit(0);
    return Ok();
  });
  d.on("check_accessibility_permission",
       [](dispatch::Ctx&) -> Result<util::Json> { return platform::accessibility_trusted(); });
  // Texts from the page are escaped so they cannot forge log lines.
  d.on("js_log", [](dispatch::Ctx&, std::string level, std::string msg) -> Status {
    util::log_raw(fmt::format("[js {}] {}", util::escape_control(level), util::escape_control(msg)));
    return Ok();
  });
  d.on("pet_log", [](dispatch::Ctx&, std::string msg) -> Status {
    // Looked up on each call; being set is enough, even to an empty value. Otherwise the message
    // is dropped.
    if (std::getenv("PET_DEBUG")) util::log_raw("[pet:js] " + util::escape_control(msg));
    return Ok();
  });
}

}  // namespace app

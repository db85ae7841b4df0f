#include "app/wiring.h"

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/linux_shortcuts.h"
#include "app/tray_menu.h"

namespace app {

void wire(dispatch::Dispatcher& d) {
  register_commands(d);
  tray::register_commands(d);
  linux_shortcuts::register_commands(d);
}

}  // namespace app

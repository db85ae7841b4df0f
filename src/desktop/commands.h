// The desktop commands: selection, quick translate, replace and undo,
// screen capture and text recognition, setup checks, the pet.
#pragma once

#include "desktop/setup_check.h"

namespace dispatch {
class Dispatcher;
}

namespace desktop {

// `system` answers the shell's system information for the setup checks.
void register_commands(dispatch::Dispatcher& d, setup_check::SystemSource system = {});

}  // namespace desktop

// The desktop commands: selection, quick translate, replace and undo,
// screen capture and text recognition, setup checks, the pet.
#pragma once

namespace dispatch {
class Dispatcher;
}

namespace desktop {

void register_commands(dispatch::Dispatcher& d);

}  // namespace desktop

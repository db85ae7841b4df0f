// Where every subsystem attaches its commands and start-up work.
#pragma once

namespace dispatch { class Dispatcher; }

namespace app {

// Attaches every built subsystem's handlers and fills the start-up hooks.
void wire(dispatch::Dispatcher& d);

}  // namespace app

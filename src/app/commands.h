// The commands the shell answers itself.
#pragma once

namespace dispatch { class Dispatcher; }

namespace app {
void register_commands(dispatch::Dispatcher& d);
}

// The live-captions commands, attached to the dispatcher.
#pragma once

namespace dispatch { class Dispatcher; }

namespace live {

void register_commands(dispatch::Dispatcher& d);

}  // namespace live

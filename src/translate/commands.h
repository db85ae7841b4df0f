// The translation subsystem's commands, attached to the dispatcher.
#pragma once

namespace dispatch { class Dispatcher; }

namespace translate {

void register_commands(dispatch::Dispatcher& d);

}  // namespace translate

// The practice commands of the dispatcher.
#pragma once

namespace dispatch { class Dispatcher; }

namespace practice {

void register_commands(dispatch::Dispatcher& d);

}  // namespace practice

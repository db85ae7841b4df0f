// Commands of documents and the research library.
#pragma once

namespace dispatch {
class Dispatcher;
}

namespace library {

void register_commands(dispatch::Dispatcher& d);

}  // namespace library

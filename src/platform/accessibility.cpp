#include "platform/accessibility.h"

namespace platform {

bool accessibility_trusted() { return true; }

}  // namespace platform

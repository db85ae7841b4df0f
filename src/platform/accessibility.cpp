/*
 * Reports access to other applications' text as X11 being available.
 */
#include "platform/accessibility.h"

#include "platform/x11.h"

namespace platform {

bool accessibility_trusted() { return x11::available(); }

}  // namespace platform

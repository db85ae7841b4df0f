// Whether this process may read and replace other applications' selected text.
#pragma once

namespace platform {

// Linux desktops have no per-application accessibility grant: the X server
// (or the compositor's portal) decides per request, so the answer is yes.
bool accessibility_trusted();

}  // namespace platform

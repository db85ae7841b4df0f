// Whether this process may read and replace other applications' selected text.
#pragma once

namespace platform {

// Linux desktops have no per-application accessibility grant: what is
// needed is an X11 display to reach the selection and send keys through.
bool accessibility_trusted();

}  // namespace platform

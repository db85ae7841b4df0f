// The X11 connection shared by the desktop stand-ins: opening a display with
// a clear message when there is none (Wayland without X11), atoms, window
// properties, and reading a selection's conversion (INCR included).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

typedef struct _XDisplay Display;

namespace platform::x11 {

using Window = unsigned long;
using Atom = unsigned long;

// One connection, closed when dropped. Xlib connections are not shared
// between threads here: each user opens its own.
class Conn {
 public:
  explicit Conn(Display* d) : dpy_(d) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Display* get() const { return dpy_; }
  Window root() const;
  Atom atom(const char* name) const;
  std::string atom_name(Atom a) const;

 private:
  Display* dpy_;
};

// The display of $DISPLAY, or why there is none.
Result<std::unique_ptr<Conn>> open();

// Whether $DISPLAY names a display that opens.
bool available();
// The same, with the reason when it does not.
Status check();

// A window property as raw bytes: format-32 values as 32-bit little-endian
// words (not the client's longs), so bytes can be compared and served again.
struct Property {
  std::string type;    // the property type's atom name
  int format = 8;      // 8, 16 or 32
  std::string bytes;
};
std::optional<Property> get_property(const Conn& c, Window w, Atom prop, bool remove = false);
// The first 32-bit value of a property (a window id, a pid).
std::optional<uint32_t> get_cardinal(const Conn& c, Window w, const char* prop);

// Asks the selection's owner to convert to `target` and reads the answer,
// following INCR transfers. None when there is no owner or the owner
// refuses; an error when its answer does not arrive whole within the time
// limit (per INCR chunk).
Result<std::optional<Property>> convert_selection(const Conn& c, Atom selection, Atom target,
                                                  std::chrono::milliseconds limit);

// Whether two windows were made by the same client connection.
bool same_client(const Conn& c, Window a, Window b);

// Waits for the next event of the connection for at most `limit`.
bool wait_event(const Conn& c, std::chrono::milliseconds limit);

// Called once, when the first connection to the X server breaks (the
// server went away), on the thread that found it: the application shuts
// down through it. That thread never returns to its caller (a service
// thread ends, any other waits for the end of the process). Without it,
// the process ends at once with status 1.
void on_display_lost(std::function<void()> f);

// For a connection that only one thread of ours uses for good (a service
// thread): when it breaks (the X server went away), `lost` is raised and
// that thread ends, instead of Xlib ending the whole process.
void end_thread_on_loss(Display* d, std::atomic<bool>* lost);

// Whether the last request on this thread raised an X error (BadWindow for
// a window that is gone, ...). Xlib's default handler would end the process.
bool take_error();

}  // namespace platform::x11

// Desktop notifications through libnotify when a session bus exists;
// otherwise the log, which keeps the title and the body's length only (the
// body may be the user's text).
#include <libnotify/notify.h>

#include <cstdlib>
#include <mutex>

#include "host/app_handle.h"
#include "util/log.h"

namespace host {

namespace {
bool session_bus() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && *bus;
}
}  // namespace

Status notify(const std::string& title, const std::string& body) {
  static std::once_flag once;
  static bool ready = false;
  if (session_bus()) std::call_once(once, [] { ready = notify_init("Parlavo"); });
  if (!ready) {
    util::log("notify", "{} ({} bytes)", util::escape_control(title), body.size());
    return Ok();
  }
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* err = nullptr;
  bool shown = notify_notification_show(n, &err);
  g_object_unref(G_OBJECT(n));
  if (!shown) {
    std::string msg = err ? err->message : "notification not shown";
    if (err) g_error_free(err);
    return Err(msg);
  }
  return Ok();
}

}  // namespace host

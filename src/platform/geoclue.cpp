#include "platform/geoclue.h"

#include <gio/gio.h>

#include <cstring>
#include <string>
#include <thread>

namespace platform::geoclue {

namespace {

constexpr const char* kBus = "org.freedesktop.GeoClue2";

GVariant* call(GDBusConnection* bus, const char* path, const char* iface, const char* method, GVariant* args,
               const GVariantType* reply, GError** err) {
  return g_dbus_connection_call_sync(bus, kBus, path, iface, method, args, reply, G_DBUS_CALL_FLAGS_NONE, 3000,
                                     nullptr, err);
}

GVariant* get_prop(GDBusConnection* bus, const char* path, const char* iface, const char* name) {
  GVariant* r = call(bus, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name),
                     G_VARIANT_TYPE("(v)"), nullptr);
  if (!r) return nullptr;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

bool set_prop(GDBusConnection* bus, const char* path, const char* iface, const char* name, GVariant* value) {
  GVariant* r = call(bus, path, "org.freedesktop.DBus.Properties", "Set",
                     g_variant_new("(ssv)", iface, name, value), nullptr, nullptr);
  if (r) g_variant_unref(r);
  return r != nullptr;
}

double prop_double(GDBusConnection* bus, const char* path, const char* name) {
  GVariant* v = get_prop(bus, path, "org.freedesktop.GeoClue2.Location", name);
  double d = v && g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE) ? g_variant_get_double(v) : 0;
  if (v) g_variant_unref(v);
  return d;
}

bool denied(const GError* e) {
  return e && (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
               (e->message && std::strstr(e->message, "AccessDenied")));
}

}  // namespace

Answer fix(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (!bus) {
    g_error_free(err);
    return NoService{"the system bus cannot be reached"};
  }
  Answer out = NoFix{};
  GVariant* r = call(bus, "/org/freedesktop/GeoClue2/Manager", "org.freedesktop.GeoClue2.Manager", "GetClient",
                     nullptr, G_VARIANT_TYPE("(o)"), &err);
  if (!r) {
    if (denied(err)) out = Denied{};
    else if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
             g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
      out = NoService{"GeoClue is not running on the system bus"};
    g_error_free(err);
    g_object_unref(bus);
    return out;
  }
  const char* client_c = nullptr;
  g_variant_get(r, "(&o)", &client_c);
  std::string client = client_c;
  g_variant_unref(r);
  const char* ci = "org.freedesktop.GeoClue2.Client";
  set_prop(bus, client.c_str(), ci, "DesktopId", g_variant_new_string("parlavo"));
  set_prop(bus, client.c_str(), ci, "RequestedAccuracyLevel", g_variant_new_uint32(4));  // city
  r = call(bus, client.c_str(), ci, "Start", nullptr, nullptr, &err);
  if (!r) {
    if (denied(err)) out = Denied{};
    g_error_free(err);
    g_object_unref(bus);
    return out;
  }
  g_variant_unref(r);
  while (std::chrono::steady_clock::now() < deadline) {
    GVariant* v = get_prop(bus, client.c_str(), ci, "Location");
    std::string loc = v && g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(v, nullptr) : "/";
    if (v) g_variant_unref(v);
    if (loc != "/") {
      Fix f;
      f.lat = prop_double(bus, loc.c_str(), "Latitude");
      f.lon = prop_double(bus, loc.c_str(), "Longitude");
      f.accuracy = prop_double(bus, loc.c_str(), "Accuracy");
      if (GVariant* t = get_prop(bus, loc.c_str(), "org.freedesktop.GeoClue2.Location", "Timestamp")) {
        guint64 secs = 0, usecs = 0;
        if (g_variant_is_of_type(t, G_VARIANT_TYPE("(tt)"))) g_variant_get(t, "(tt)", &secs, &usecs);
        f.time = secs;
        g_variant_unref(t);
      }
      out = f;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (GVariant* s = call(bus, client.c_str(), ci, "Stop", nullptr, nullptr, nullptr)) g_variant_unref(s);
  g_object_unref(bus);
  return out;
}

}  // namespace platform::geoclue

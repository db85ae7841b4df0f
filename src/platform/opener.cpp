#include "platform/opener.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <chrono>

#include "util/encode.h"
#include "util/process.h"

namespace platform::opener {

namespace {
// The user drags out a region; one not done by then is given up.
constexpr auto kCaptureLimit = std::chrono::minutes(2);
}  // namespace

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

Status start(const std::string& program, const std::vector<std::string>& args) {
  util::ChildOptions opt;
  opt.search_path = true;
  opt.out = opt.err = util::Stream::inherit;
  auto child = util::Child::start(program, args, opt);
  if (!child) return Err("{}: {}", program, std::strerror(child.error()));
  std::move(*child).let_go();  // the program it opens is the user's; it is reaped when it ends
  return Ok();
}

Result<int> run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  util::ProcessOptions opt;
  opt.search_path = true;
  opt.timeout = limit;
  auto r = util::run_process(program, args, opt);
  if (!r) return Err("{}: {}", program, std::strerror(r.error()));
  if (r->timed_out) return Err("{} did not finish within {} s", program, limit.count() / 1000);
  return r->status;
}

std::optional<std::string> screenshot_tool() {
  for (const char* t : {"maim", "scrot"})
    if (find_program(t)) return std::string(t);
  return std::nullopt;
}

bool capture_region(const std::string& path) {
  auto tool = screenshot_tool();
  if (!tool) return false;
  auto rc = run(*find_program(*tool), {"-s", path}, kCaptureLimit);
  std::error_code ec;
  return rc && *rc == 0 && std::filesystem::is_regular_file(path, ec);
}

Status show_item(const std::string& path) {
  GError* err = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err)) {
    const char* uris[] = {nullptr, nullptr};
    std::string uri = util::file_uri(path);
    uris[0] = uri.c_str();
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                              "org.freedesktop.FileManager1", "ShowItems",
                                              g_variant_new("(^ass)", uris, ""), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
    g_object_unref(bus);
    if (r) {
      g_variant_unref(r);
      return Ok();
    }
  }
  if (err) g_error_free(err);
  // No file manager on the bus: open the folder. It is a directory and an
  // absolute path, so it is neither an option nor a file with a handler.
  std::string folder = std::filesystem::path(path).parent_path().string();
  auto xdg = find_program("xdg-open");
  if (!xdg) return Err("No file manager to show {} in (xdg-open is not installed)", path);
  return start(*xdg, {folder});
}

}  // namespace platform::opener

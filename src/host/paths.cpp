/*
 * Works out the folders from environment variables, counting an empty one as unset, and falls back
 * to fixed places. The *_path functions only compute a path, while runtime_dir() and temp_dir()
 * also have the folder made and checked. temp_dir() settles on one folder per process, which
 * temp_dir_lock_file() and clear_temp_dir() then use.
 */
#include "host/paths.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/files.h"

#include "source_dir.h"

namespace host {

namespace {
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

fs::path temp_dir_path() {
  if (const char* x = env("XDG_CACHE_HOME")) return fs::path(x) / "parlavo" / "tmp";
  if (const char* h = env("HOME")) return fs::path(h) / ".cache" / "parlavo" / "tmp";
  return {};
}
}  // namespace

Result<fs::path> app_data_dir() {
  if (const char* x = env("XDG_DATA_HOME")) return fs::path(x) / "parlavo";
  if (const char* h = env("HOME")) return fs::path(h) / ".local" / "share" / "parlavo";
  return Err("neither XDG_DATA_HOME nor HOME is set");
}

Result<fs::path> current_exe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err(ec.message());
  return p;
}

Result<fs::path> resource_dir() {
  if (const char* r = env("PARLAVO_RESOURCE_DIR")) return fs::path(r);
  if (auto exe = current_exe()) {
    // Two levels up from the executable: /usr/bin/x gives /usr/share/parlavo.
    auto installed = exe->parent_path().parent_path() / "share" / "parlavo";
    std::error_code ec;
    if (fs::is_directory(installed, ec)) return installed;
  }
  return fs::path(PARLAVO_SOURCE_DIR) / "resources";
}

fs::path runtime_dir_path() {
  if (const char* x = env("XDG_RUNTIME_DIR")) return fs::path(x) / "parlavo";
  return fs::temp_directory_path() / fmt::format("parlavo-{}", ::getuid());
}

Result<fs::path> runtime_dir() {
  fs::path dir = runtime_dir_path();
  TRY_STATUS(util::ensure_private_dir(dir));
  return dir;
}

Result<fs::path> temp_dir() {
  static std::mutex m;
  static fs::path made;
  std::lock_guard lk(m);
  // The first success is kept under the mutex, so later calls agree even if the environment
  // changes; a failure leaves `made` empty and is tried again.
  if (!made.empty()) return made;
  // On disk, not in the runtime folder: that is a small tmpfs on desktops,
  // and fragmented video copies are as large as the videos.
  if (auto dir = temp_dir_path(); !dir.empty() && util::ensure_private_dir(dir)) return made = dir;
  std::string tmpl = (fs::temp_directory_path() / "parlavo-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in tmpl itself.
  if (!::mkdtemp(tmpl.data())) return Err(std::strerror(errno));
  return made = fs::path(tmpl);
}

fs::path temp_dir_lock_file() {
  auto dir = temp_dir();
  // A mismatch means the mkdtemp fallback was taken. With XDG_CACHE_HOME=/c the lock is
  // /c/parlavo/parlavo.lock, outside the folder that clear_temp_dir() empties.
  if (!dir || *dir != temp_dir_path()) return {};
  return dir->parent_path() / "parlavo.lock";
}

Result<size_t> clear_temp_dir() {
  const fs::path dir = TRY(temp_dir());
  std::error_code ec;
  size_t removed = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rm;
    // Counts top-level entries, so a folder of ten files adds one. remove_all returns a huge value
    // on failure, hence the check of `rm`; the sweep then goes on.
    if (fs::remove_all(it->path(), rm) > 0 && !rm) ++removed;
  }
  if (ec) return Err(ec.message());
  return removed;
}

}  // namespace host

#include "util/files.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>

namespace util {

namespace {
constexpr const char* kNotRegular = "not a regular file";
constexpr int kMaxLinkHops = 40;  // as the kernel's own limit on one path
std::string sys_error(int err) { return std::strerror(err); }

Status write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(sys_error(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}
}  // namespace

StreamedFile::~StreamedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status StreamedFile::open(const fs::path& path) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Whatever sits at the name is checked before it is written: a pipe
  // would block the writer for ever, a link or a second name would aim the
  // write at a file elsewhere. Truncated only once it passed.
  auto opened = open_checked(path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0666);
  if (!opened && opened.error() == kNotRegular) return Err("{}: {}", path.string(), kNotRegular);
  if (!opened) return Err(opened.error());
  struct stat st{};
  std::string refused;
  if (::fstat(*opened, &st) != 0) refused = sys_error(errno);
  else if (st.st_nlink > 1) refused = fmt::format("{}: has other names; not written through", path.string());
  else if (::ftruncate(*opened, 0) != 0) refused = sys_error(errno);
  if (!refused.empty()) {
    ::close(*opened);
    return Err(std::move(refused));
  }
  fd_ = *opened;
  return Ok();
}

Status StreamedFile::write_all(std::string_view data) { return write_fd(fd_, data); }

Status StreamedFile::finish() {
  int rc = ::fsync(fd_);
  int err = errno;
  int c = ::close(fd_);
  int cerr = errno;
  fd_ = -1;
  if (rc != 0) return Err(sys_error(err));
  if (c != 0) return Err(sys_error(cerr));
  return Ok();
}

namespace {
// Made before main, so they outlast every worker that saves: workers are
// stopped and joined by owners made later, which go first.
std::mutex FOLDER_LOCKS_MU;
std::map<std::string, std::unique_ptr<std::mutex>> FOLDER_LOCKS;
}  // namespace

std::mutex& folder_lock(const fs::path& folder) {
  std::error_code ec;
  fs::path key = fs::absolute(folder, ec);
  if (ec) key = folder;
  std::lock_guard lk(FOLDER_LOCKS_MU);
  auto& slot = FOLDER_LOCKS[key.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Result<std::string> read_file(const fs::path& path) {
  // Store files and what callers name alike: a pipe or device in their place
  // must not block the reader for ever.
  auto opened = open_regular(path);
  if (!opened) return Err(opened.error());
  int fd = *opened;
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Err(sys_error(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<int> open_regular(const fs::path& path) { return open_checked(path, O_RDONLY); }

Result<int> open_checked(const fs::path& path, int flags, unsigned mode) {
  // Non-blocking, so opening a pipe with no writer (or no reader) cannot hang.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  // A link refused by O_NOFOLLOW; a pipe without a reader, or a folder,
  // opened to write.
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  if (fd < 0 && ((errno == ELOOP && (flags & O_NOFOLLOW)) || (writing && (errno == ENXIO || errno == EISDIR))))
    return Err(kNotRegular);
  if (fd < 0) return Err(sys_error(errno));
  struct stat st{};
  std::string refused;
  if (::fstat(fd, &st) != 0) refused = sys_error(errno);
  else if (!S_ISREG(st.st_mode)) refused = kNotRegular;
  if (!refused.empty()) {
    ::close(fd);
    return Err(std::move(refused));
  }
  int now = ::fcntl(fd, F_GETFL);
  if (now >= 0) ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  return fd;
}

Result<std::string> read_regular_file(const fs::path& path, size_t max_bytes,
                                      std::optional<std::chrono::milliseconds> max_time) {
  const auto deadline = std::chrono::steady_clock::now() + max_time.value_or(std::chrono::milliseconds(0));
  auto opened = open_regular(path);
  if (!opened) return Err(opened.error());
  int fd = *opened;
  auto fail = [fd](std::string msg) -> Result<std::string> {
    ::close(fd);
    return Err(std::move(msg));
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(sys_error(errno));
  const std::string too_large = fmt::format("file is larger than {} MiB", max_bytes >> 20);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return fail(too_large);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) return fail(too_large);  // it grew while we read
    if (max_time && std::chrono::steady_clock::now() > deadline)
      return fail(fmt::format("file takes more than {} s to read", max_time->count() / 1000.0));
  }
  ::close(fd);
  return out;
}

Status write_atomic(const fs::path& link_or_path, std::string_view data, unsigned mode) {
  // A link the user made (a store kept in a synced folder) is written
  // through, so the link stays and its target is replaced. One that another
  // user made (in a folder others can write to) is refused: it would pick
  // which of our files the write replaces.
  // The chain is followed one link at a time, each checked before it is
  // followed: resolving it whole would also follow a link another user put
  // further down.
  fs::path path = link_or_path;
  struct stat st{};
  bool exists = ::lstat(path.c_str(), &st) == 0;
  for (int hops = 0; exists && S_ISLNK(st.st_mode); ++hops) {
    if (st.st_uid != ::geteuid()) return Err("{}: not a regular file", link_or_path.string());
    if (hops == kMaxLinkHops) return Err("{}: {}", link_or_path.string(), sys_error(ELOOP));
    std::error_code ec;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) return Err("{}: {}", link_or_path.string(), ec.message());
    path = next.is_absolute() ? next : path.parent_path() / next;
    exists = ::lstat(path.c_str(), &st) == 0;
    if (!exists) return Err("{} is a link to a missing file", link_or_path.string());
  }
  if (exists && !S_ISREG(st.st_mode)) return Err("{}: not a regular file", link_or_path.string());
  // An existing file keeps its permissions; a private one (a secret) stays
  // private whatever the old file allowed.
  const bool is_private = (mode & 0077) == 0;
  const mode_t new_mode = !exists ? mode : is_private ? (st.st_mode & 0700) | (mode & 0700) : (st.st_mode & 07777);
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = temp_name_beside(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, new_mode);
    if (fd < 0 && errno != EEXIST) return Err(sys_error(errno));
  }
  if (fd < 0) return Err(sys_error(EEXIST));
  if (exists) ::fchmod(fd, new_mode);  // the umask must not narrow what the file had
  auto fail = [&](int err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Err(sys_error(err));
  };
  if (auto w = write_fd(fd, data); !w) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return w;
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Err(sys_error(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Err(sys_error(e));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Status ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err(sys_error(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Err(sys_error(errno));
  if (!S_ISDIR(st.st_mode)) return Err("{} is not a directory", dir.string());
  if (st.st_uid != ::getuid()) return Err("{} belongs to another user", dir.string());
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Err(sys_error(errno));
  return Ok();
}

Result<fs::path> move_aside(const fs::path& path) {
  const int64_t now = unix_now();
  // Never over an earlier copy set aside in the same second: the rename
  // fails on a name that exists, and the next number is tried.
  for (int n = 1; n <= 1000; ++n) {
    fs::path bad = path;
    bad += n == 1 ? fmt::format(".bad-{}", now) : fmt::format(".bad-{}-{}", now, n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0) return bad;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return Err(sys_error(errno));
    // A file system without the flag: a hard link, which never replaces either.
    if (::link(path.c_str(), bad.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return Err(sys_error(errno));
    }
    if (::unlink(path.c_str()) != 0) {
      const int err = errno;
      (void)::unlink(bad.c_str());
      return Err(sys_error(err));
    }
    return bad;
  }
  return Err(sys_error(EEXIST));
}

int64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : s;
}

fs::path temp_name_beside(const fs::path& path) {
  uint64_t v = 0;
  // getrandom never fails for 8 bytes once the pool is ready (it blocks until then).
  while (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
  }
  fs::path dir = path.parent_path();
  return (dir.empty() ? fs::path(".") : dir) / fmt::format(".{}.tmp-{:016x}", path.filename().string(), v);
}

uint64_t remove_stale_temps(const fs::path& dir, std::string_view of) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr size_t kDigits = 16;
  uint64_t freed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 1 + kMark.size() + kDigits + 1 || name[0] != '.') continue;
    const size_t mark = name.size() - kDigits - kMark.size();
    if (name.compare(mark, kMark.size(), kMark) != 0) continue;
    if (!std::all_of(name.begin() + mark + kMark.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      continue;
    if (!of.empty() && std::string_view(name).substr(1, mark - 1) != of) continue;
    // Only our own regular files: a link or another user's file is left as it is.
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlink(it->path().c_str()) == 0) freed += static_cast<uint64_t>(st.st_size);
  }
  return freed;
}

uint64_t remove_stale_temps_below(const fs::path& root, unsigned levels) {
  uint64_t freed = remove_stale_temps(root);
  if (levels == 0) return freed;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    freed += remove_stale_temps_below(it->path(), levels - 1);
  }
  return freed;
}

Result<std::pair<int, fs::path>> create_exclusive(const fs::path& dir, std::string_view prefix,
                                                  std::string_view suffix) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t stamp = ms < 0 ? 0 : ms;
  // Two calls in one millisecond take the next free number.
  for (int attempt = 0; attempt < 1000; ++attempt, ++stamp) {
    fs::path path = dir / fmt::format("{}{}{}", prefix, stamp, suffix);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair{fd, std::move(path)};
    if (errno != EEXIST) return Err(sys_error(errno));
  }
  return Err(sys_error(EEXIST));
}

}  // namespace util

/*
 * Opens the lock file, creating it when absent, and tries an exclusive flock without waiting, so a
 * second start gets its answer at once.
 */
#include "host/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

std::filesystem::path instance_lock_file(const std::filesystem::path& data_dir) { return data_dir / "parlavo.lock"; }

Result<bool> take_instance_lock(const std::filesystem::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err("{}: {}", lock_file.string(), std::strerror(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close() may overwrite errno.
    int e = errno;
    // A signal interrupted the call; try again.
    if (e == EINTR) continue;
    ::close(fd);
    if (e == EWOULDBLOCK) return false;
    return Err("{}: {}", lock_file.string(), std::strerror(e));
  }
  // The descriptor stays open, unowned, for the life of the process.
  return true;
}

}  // namespace host

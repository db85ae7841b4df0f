/*
 * Finds out where the running application's bridge listens, and refuses a file that could have
 * been put there by someone else. Reading goes in stages: the folder is checked, the file is
 * opened, the open descriptor is checked, and only then is the text parsed and the port's range
 * tested. A stage that fails ends the call with a message written for the user. The folder and the
 * file share one test of owner and mode, and no state is kept between calls.
 */
#include "host/bridge_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/paths.h"
#include "util/json.h"
#include "util/record.h"

namespace host {

namespace {

std::string not_running(const std::filesystem::path& file) {
  return fmt::format("Parlavo is not running (no {})", file.string());
}

// Owner and mode as the application leaves them: ours, nothing for group
// and others.
Status check_ours(const struct stat& st, const std::filesystem::path& p, unsigned mode) {
  if (st.st_uid != ::getuid())
    return Err("refusing {}: it belongs to another user (uid {}), not to you; remove it, or set XDG_RUNTIME_DIR to a "
               "folder of your own",
               p.string(), st.st_uid);
  // The mask covers all group and other bits, so 0640 is refused while 0400 passes; `mode` serves
  // the message alone.
  if ((st.st_mode & 0077) != 0)
    return Err("refusing {}: other users may open it (mode {:04o}, must be {:04o})", p.string(), st.st_mode & 07777, mode);
  return Ok();
}

// A missing folder means nothing runs: said with the name of what was looked for.
Status folder_check(const std::filesystem::path& dir, const std::filesystem::path& looked_for) {
  struct stat st {};
  // lstat does not follow a link in the folder's place, so a link fails the S_ISDIR test below
  // even if it leads to a proper folder.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Err(not_running(looked_for));
    return Err("{}: {}", dir.string(), std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Err("refusing {}: not a folder", dir.string());
  return check_ours(st, dir, 0700);
}

}  // namespace

Status check_private_folder(const std::filesystem::path& dir) { return folder_check(dir, dir); }

Result<BridgeInfo> read_bridge_info(const std::filesystem::path& token_file) {
  TRY_STATUS(folder_check(token_file.parent_path(), token_file));
  // O_NOFOLLOW turns a link into ELOOP. O_NONBLOCK keeps the open from hanging on a FIFO without a
  // writer, which the regular-file test then refuses.
  int fd = ::open(token_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return Err(not_running(token_file));
    if (errno == ELOOP) return Err("refusing {}: a link, not the application's file", token_file.string());
    return Err("{}: {}", token_file.string(), std::strerror(errno));
  }
  std::string text;
  Status ok = [&]() -> Status {
    struct stat st {};
    // Asks the descriptor, not the path, so the file checked is the file read even if the name is
    // replaced meanwhile.
    if (::fstat(fd, &st) != 0) return Err("{}: {}", token_file.string(), std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Err("refusing {}: not a regular file", token_file.string());
    TRY_STATUS(check_ours(st, token_file, 0600));
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err("{}: {}", token_file.string(), std::strerror(errno));
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      // Bounds the memory taken: the test follows the append, so the text ends at 65536 + 4096
      // bytes at most.
      if (text.size() > 65536) break;
    }
    return Ok();
  }();
  ::close(fd);
  TRY_STATUS(ok);
  // The application writes the file whole (write then rename), so anything
  // but its JSON was left by something else, or by a disk that filled.
  auto damaged = [&](const std::string& why) {
    return Err("{} is damaged ({}); if Parlavo is running, quit it and start it again, else remove the file",
               token_file.string(), why);
  };
  if (text.empty()) return damaged("empty");
  auto j = util::parse_json(text);
  if (!j) return damaged(j.error());
  if (!j->is_object()) return damaged("not an object");
  static constexpr util::Field<BridgeInfo> kFields[] = {
      util::read_only<&BridgeInfo::port>("port", {.required = true}),
      util::read_only<&BridgeInfo::token>("token", {.required = true}),
  };
  auto info = util::read_record(*j, kFields, {"struct BridgeInfo"});
  if (!info) return damaged(info.error());
  if (info->port <= 0 || info->port > 65535) return damaged(fmt::format("port {}", info->port));
  return info;
}

std::filesystem::path default_bridge_file() { return runtime_dir_path() / "bridge.json"; }

}  // namespace host

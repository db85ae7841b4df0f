/*
 * Reads parts of fragmented MP4 files and deletes temporary streaming files, keeping no state
 * between calls. The two box searches open the file, then hop from one top-level box header to the
 * next by the stored size, without reading the bodies. Chunk reads are capped in size, so a caller
 * gets a large file through repeated calls with a growing offset. Deletion checks the name, then
 * the folder, then the file's kind before it unlinks.
 */
#include "video/streaming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "util/files.h"

namespace streaming {

namespace {

namespace fs = std::filesystem;

std::string sys_error() { return std::strerror(errno); }

// Owns the descriptor and closes it on destruction. It is held through a unique_ptr because a copy
// would close the same descriptor twice.
struct File {
  int fd = -1;
  uint64_t length = std::numeric_limits<uint64_t>::max();  // unlimited when it cannot be read
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::unique_ptr<File>> open_file(const std::string& path) {
  auto f = std::make_unique<File>();
  f->fd = TRY(util::open_regular(path));
  struct stat st {};
  if (::fstat(f->fd, &st) == 0) f->length = static_cast<uint64_t>(st.st_size);
  return f;
}

// The size counts the whole box, header included, so adding it to a box's offset gives the offset
// of the next one.
struct BoxHeader {
  uint32_t size;
  std::string type;
};

// The 8-byte header at `offset`; none when it cannot be read whole.
std::optional<BoxHeader> header_at(const File& f, uint64_t offset) {
  // A larger offset would not fit off_t, the type pread takes.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return std::nullopt;
  unsigned char b[8];
  size_t got = 0;
  // pread may deliver fewer bytes than asked, so the loop collects all 8; end of file or an error
  // other than an interruption gives none.
  while (got < 8) {
    ssize_t n = ::pread(f.fd, b + got, 8 - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  // The size is big-endian: bytes 00 00 00 18 make 24.
  return BoxHeader{(uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3],
                   std::string(reinterpret_cast<char*>(b + 4), 4)};
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "parlavo_fmp4_<digits>.mp4" or "parlavo_dub_<digits>.pcm".
bool streaming_name(std::string_view name) {
  for (auto [prefix, suffix] : {std::pair<std::string_view, std::string_view>{"parlavo_fmp4_", ".mp4"},
                                {"parlavo_dub_", ".pcm"}}) {
    // The strict size test demands at least one character between prefix and suffix and keeps the
    // substr length from wrapping: "parlavo_fmp4_.mp4" has 17 characters, exactly 13 + 4, and is
    // refused.
    if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix) &&
        digits(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())))
      return true;
  }
  return false;
}

}  // namespace

Result<uint64_t> get_fmp4_init_size(const std::string& path) {
  auto f = TRY(open_file(path));
  for (uint64_t at = 0; at < f->length;) {
    auto h = header_at(*f, at);
    if (!h) break;
    // Tested before the size, since the moof's offset is the answer whatever its size says.
    if (h->type == "moof") return at;
    // A box cannot be smaller than its own header, and a size of 0 would keep the walk on the same
    // spot for ever.
    if (h->size < 8) return Err("invalid box");
    at += h->size;
  }
  return Err("no moof found");
}

Result<uint64_t> find_fragment_offset(const std::string& path, uint64_t target) {
  auto f = TRY(open_file(path));
  // Keeps the latest moof passed. With moofs at 1000, 5000 and 9000 and a target of 6000, the walk
  // stops at 9000 and answers 5000. A bad size or unreadable header ends the walk but keeps what
  // was found.
  std::optional<uint64_t> found;
  for (uint64_t at = 0; at < f->length;) {
    auto h = header_at(*f, at);
    if (!h || at > target) break;
    if (h->type == "moof") {
      found = at;
      if (h->size < 8) break;
    } else if (h->size < 8) {
      break;
    }
    at += h->size;
  }
  if (!found) return Err("no fragment found");
  return *found;
}

Result<std::string> read_video_chunk(const std::string& path, uint64_t offset, uint64_t length) {
  auto f = TRY(open_file(path));
  // At or past the end is empty, however far past (pread would refuse an
  // offset near the largest one).
  if (length == 0 || offset >= f->length) return std::string();
  // The early return above keeps the subtraction from wrapping. In a file of 1,500,000 bytes,
  // asking for 2,000,000 at offset 1,000,000 gives a buffer of 500,000.
  std::string buf(static_cast<size_t>(std::min({length, kMaxChunk, f->length - offset})), '\0');
  ssize_t n;
  do n = ::pread(f->fd, buf.data(), buf.size(), static_cast<off_t>(offset));
  while (n < 0 && errno == EINTR);
  if (n < 0) return Err(sys_error());
  // A short read is returned as it is, so the caller must advance by the size it received, not the
  // size it asked for.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<uint64_t> get_file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err(sys_error());
  return static_cast<uint64_t>(st.st_size);
}

Status delete_temp_file(const std::string& path, const fs::path& temp_dir) {
  const fs::path given(path);
  const std::string name = given.filename().string();
  const auto refused = [&] { return Err("Not a temporary streaming file: {}", path); };
  if (!streaming_name(name)) return refused();
  // The folder part must name the temporary folder itself (as the path the
  // file was handed out with, or after resolving links in the folder part).
  std::error_code ec;
  const fs::path parent = given.parent_path();
  bool same = parent.lexically_normal() == temp_dir.lexically_normal();
  if (!same && !parent.empty()) same = fs::equivalent(parent, temp_dir, ec) && !ec;
  if (!same) return refused();

  // The check and the removal both go through this descriptor, so they act on the same folder even
  // if its path is renamed in between.
  int dir = ::open(temp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir < 0) return Err(sys_error());
  struct stat st {};
  // Results are stored rather than returned, so the folder is closed on each path and errno is
  // read before close can change it.
  Status out = Ok();
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) out = Err(sys_error());
  else if (!S_ISREG(st.st_mode)) out = refused();
  else if (::unlinkat(dir, name.c_str(), 0) != 0) out = Err(sys_error());
  ::close(dir);
  return out;
}

}  // namespace streaming

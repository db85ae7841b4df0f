// File helpers: whole-file reads, crash-safe replacement, private folders.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace util {

namespace fs = std::filesystem;

// Reads a whole regular file ("not a regular file" for a pipe, a device or a
// folder, which would block); the error is the system's message.
Result<std::string> read_file(const fs::path& path);

// Opens a file the user named for reading: only a regular file ("not a
// regular file" for a pipe, a device or a folder, which could block a worker
// for ever). Opened non-blocking, checked with fstat, then made blocking
// again; answers the descriptor (O_CLOEXEC), which the caller closes.
Result<int> open_regular(const fs::path& path);

// open_regular with other flags of open(2) (O_WRONLY, O_CREAT, O_NOFOLLOW,
// ...) and the mode of a new file; a link refused by O_NOFOLLOW is "not a
// regular file" too.
Result<int> open_checked(const fs::path& path, int flags, unsigned mode = 0);

// Reads a file the user named: only a regular file ("not a regular file"
// for a pipe, a device or a folder, which could block or never end) of at
// most `max_bytes` ("file is larger than {} MiB"), read within `max_time`
// when one is given ("file takes more than {} s to read": a share that
// sends a block now and then must not hold the reader).
Result<std::string> read_regular_file(const fs::path& path, size_t max_bytes,
                                      std::optional<std::chrono::milliseconds> max_time = std::nullopt);

// Replaces `path` with `data`: a fresh temporary name in the same folder
// (O_EXCL|O_NOFOLLOW, so nothing planted there is followed or reused), fsync,
// rename over the old one, fsync the folder. Readers see the old or the new
// file, never a mix; a failed write leaves nothing behind. A link of the
// user's own is written through (the link stays), each link of a chain
// checked before it is followed; a chain with another user's link anywhere
// on it and a target that is not a regular file are refused ("{path}: not a
// regular file"). `mode` applies to a new file; an existing
// one keeps its mode, except that a private `mode` (no group or other bits)
// makes it private.
Status write_atomic(const fs::path& path, std::string_view data, unsigned mode = 0644);

// Creates `dir` (and parents) and makes sure it is ours and 0700, so files
// in it cannot be read or replaced by other users.
Status ensure_private_dir(const fs::path& dir);

// Moves an unreadable store file aside as "<name>.bad-<unix time>" (then
// "-2", "-3"... when that name is taken: an earlier copy is never replaced);
// answers the new path.
Result<fs::path> move_aside(const fs::path& path);

// A file written in pieces under a temporary name: created 0666 (before the
// umask) and flushed to disk by finish(), before the caller renames it into
// place, since a file under its final name counts as complete forever.
// open() refuses, without blocking, anything at the name but a regular file
// with no other name: "{path}: not a regular file" for a pipe, a device, a
// folder or a link, which are neither followed nor written through.
class StreamedFile {
 public:
  StreamedFile() = default;
  StreamedFile(const StreamedFile&) = delete;
  StreamedFile& operator=(const StreamedFile&) = delete;
  ~StreamedFile();

  Status open(const fs::path& path);  // truncates
  bool is_open() const { return fd_ >= 0; }
  Status write_all(std::string_view data);
  Status finish();  // fsync and close

 private:
  int fd_ = -1;
};

// One lock per folder (by its absolute, normalised path), so two writers of
// one folder's files never run at once. Folders are few; the locks stay.
std::mutex& folder_lock(const fs::path& folder);

// A temporary name for `path` in its folder, ".<name>.tmp-<16 hex digits>":
// the digits come from the kernel on every call, so processes forked from one
// parent never pick the same names (a copied generator would, and the files
// of one that was killed would then block the next ones).
fs::path temp_name_beside(const fs::path& path);

// Removes what writes through temp_name_beside() left in `dir` when they
// were killed: files of ours named ".<name>.tmp-<16 hex digits>" (for `of`
// alone when it is given: ".<of>.tmp-..."). For start-up, before anything
// writes there; answers the bytes freed.
uint64_t remove_stale_temps(const fs::path& dir, std::string_view of = {});
// The same in `root` and in every folder of ours below it, `levels` deep
// (the stores' own folders: practice/days, library/<domain>, mesh...).
// Links are not followed.
uint64_t remove_stale_temps_below(const fs::path& root, unsigned levels);

// Creates "<prefix><unix ms><suffix>" in `dir` with O_EXCL (0600), moving
// on to the next number when the name is taken; answers the open descriptor
// and the path.
Result<std::pair<int, fs::path>> create_exclusive(const fs::path& dir, std::string_view prefix,
                                                  std::string_view suffix);

// Whole seconds since the Unix epoch (0 before it).
int64_t unix_now();

}  // namespace util

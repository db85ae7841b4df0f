#include "knowledge/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "knowledge/internal.h"
#include "knowledge/vectors.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace knowledge {

namespace fs = std::filesystem;

namespace {

struct StoreState {
  std::mutex m;
  bool loaded = false;
  fs::path path;                 // empty: no file, writes succeed and store nothing
  Store store;
  detail::Index index;
  bool index_fresh = false;
  std::optional<fs::path> aside;  // a damaged file still to move aside before the first write
};

StoreState& S() {
  static StoreState s;
  return s;
}

std::atomic<bool> DIRTY{false};
std::atomic<uint64_t> GENERATION{0};
std::atomic<bool> FLUSHER_STARTED{false};
std::once_flag FLUSHER;

void ensure_loaded(StoreState& s) {
  if (s.loaded) return;
  s.loaded = true;
  s.path.clear();
  s.store = Store{};
  s.index_fresh = false;
}

void ensure_index(StoreState& s) {
  if (s.index_fresh) return;
  s.index.rebuild(s.store);
  s.index_fresh = true;
}

std::string sys_error(int e) { return std::strerror(e); }

// A damaged file is never replaced: it goes aside first, or the write fails.
Status save_held(StoreState& s) {
  if (s.aside && !s.path.empty()) {
    auto moved = util::move_aside(*s.aside);
    if (!moved) {
      if (std::error_code ec; fs::exists(*s.aside, ec)) return Err("save knowledge: {}", moved.error());
    } else {
      util::log("knowledge", "moved the unreadable store file to {}", moved->string());
    }
    s.aside.reset();
  }
  return save(s.path, s.store);
}

// Names an unreadable file's problem without quoting much of the user's text.
std::string short_problem(std::string_view p) {
  if (auto cut = p.find("; last read:"); cut != std::string_view::npos) p = p.substr(0, cut);  // file content
  std::string t = util::escape_control(p);
  if (util::char_count(t) > 160) {
    auto u = util::decode_utf8(t);
    t = util::encode_utf8(std::u32string_view(u).substr(0, 160)) + "…";
  }
  return t;
}

// Every change: index stale, generation moved, dirty flag cleared, whole
// file written. A failed write leaves the store dirty so a flush retries.
Status change(const std::function<void(Store&, const detail::Index&)>& indexed,
              const std::function<void(Store&)>& plain) {
  Status result;
  {
    auto& s = S();
    std::lock_guard lk(s.m);
    ensure_loaded(s);
    if (indexed) ensure_index(s);
    s.index_fresh = false;
    GENERATION.fetch_add(1);
    try {
      if (indexed) indexed(s.store, s.index);
      else plain(s.store);
      DIRTY.store(false);
      result = save_held(s);
    } catch (const std::exception& e) {
      // The lock is released as usual and the store stays usable; whatever
      // the change did before it failed is written by the next flush.
      result = Err(e.what());
    }
    if (!result) DIRTY.store(true);
  }
  if (!result) detail::start_flusher();
  return result;
}

}  // namespace

uint64_t now() { return static_cast<uint64_t>(util::unix_now()); }

std::string new_id() {
  static std::atomic<uint64_t> N{0};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  uint64_t t = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  return fmt::format("{:x}{:x}", t, N.fetch_add(1));
}

namespace detail {

bool eq_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::expected<void, WriteError> write_replace(const fs::path& tmp, const fs::path& path, std::string_view bytes) {
  auto fail = [](bool renaming, int e) { return std::unexpected(WriteError{renaming, sys_error(e)}); };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(false, errno);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(false, e);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(false, e);
  }
  if (::close(fd) != 0) return fail(false, errno);
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  auto sync_dir = [&] {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    ::fsync(dfd);
    ::close(dfd);
  };
  sync_dir();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(true, errno);
  sync_dir();
  return {};
}

void with_store(const std::function<void(const Store&)>& fn) {
  auto& s = S();
  std::lock_guard lk(s.m);
  ensure_loaded(s);
  fn(s.store);
}

Status with_store_mut(const std::function<void(Store&)>& fn) {
  return change(nullptr, fn);
}

void with_indexed(const std::function<void(const Store&, const Index&)>& fn) {
  auto& s = S();
  std::lock_guard lk(s.m);
  ensure_loaded(s);
  ensure_index(s);
  fn(s.store, s.index);
}

Status with_indexed_mut(const std::function<void(Store&, const Index&)>& fn) {
  return change(fn, nullptr);
}

void count_uses(const std::vector<std::string>& term_ids, const std::vector<std::string>& tm_ids) {
  {
    auto& s = S();
    std::lock_guard lk(s.m);
    ensure_loaded(s);
    ensure_index(s);
    for (const auto& id : term_ids)
      for (uint32_t i : s.index.terms_with_id(s.store, id)) ++s.store.terms[i].hits;
    for (const auto& id : tm_ids)
      for (uint32_t i : s.index.tm_with_id(s.store, id)) ++s.store.tm[i].hits;
  }
  DIRTY.store(true);
  start_flusher();
}

void start_flusher() {
  try {
    std::call_once(FLUSHER, [] {
      std::thread([] {
        for (;;) {
          std::this_thread::sleep_for(std::chrono::seconds(10));
          flush();
        }
      }).detach();
      FLUSHER_STARTED.store(true);
    });
  } catch (const std::exception& e) {
    // call_once stays unset, so the next counting lookup tries again.
    util::log("knowledge", "cannot start the flusher: {}", e.what());
  }
}

bool flusher_started() { return FLUSHER_STARTED.load(); }
bool dirty() { return DIRTY.load(); }
uint64_t store_generation() { return GENERATION.load(); }

}  // namespace detail

Status save(const fs::path& path, const Store& store) {
  if (path.empty()) return Ok();
  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  auto w = detail::write_replace(tmp, path, store_file_text(store));
  if (!w) return Err("{} knowledge: {}", w.error().renaming ? "save" : "write", w.error().message);
  return Ok();
}

void init(const fs::path& path) {
  StoreRead read;
  std::optional<fs::path> aside;
  if (!path.empty()) {
    auto bytes = util::read_file(path);
    if (bytes) {
      read = read_store_file(*bytes);
    } else if (std::error_code ec; fs::exists(path, ec) || fs::is_symlink(path, ec)) {
      read.problem = bytes.error();
    }
    if (!read.problem.empty()) {
      const Store& st = read.store;
      size_t kept = st.memories.size() + st.terms.size() + st.tm.size() + st.mistakes.size() + st.domains.size();
      auto moved = util::move_aside(path);
      if (moved) {
        util::log("knowledge", "{} could not be read ({}); kept {} records, dropped {}; the file was moved to {}",
                  path.string(), short_problem(read.problem), kept, read.dropped, moved->string());
      } else {
        aside = path;
        util::log("knowledge", "{} could not be read ({}); kept {} records, dropped {}; it could not be moved aside: {}",
                  path.string(), short_problem(read.problem), kept, read.dropped, moved.error());
      }
    }
  }

  fs::path vectors = path.empty() ? fs::path() : path.parent_path() / "knowledge_vectors.bin";
  detail::load_vectors(vectors);

  bool rewrite = !read.problem.empty();
  auto& s = S();
  std::lock_guard lk(s.m);
  s.loaded = true;
  s.path = path;
  s.store = std::move(read.store);
  s.index_fresh = false;
  s.aside = std::move(aside);
  GENERATION.fetch_add(1);
  // What could be read of a damaged file goes back to disk at once, so a
  // crash before the first edit cannot lose it.
  if (rewrite) {
    if (auto w = save_held(s); !w) {
      util::log_raw("[knowledge] " + w.error());
      DIRTY.store(true);
    }
  }
}

void flush() {
  if (DIRTY.exchange(false)) {
    auto& s = S();
    std::lock_guard lk(s.m);
    if (s.loaded) {
      if (auto r = save_held(s); !r) {
        util::log_raw("[knowledge] " + r.error());
        DIRTY.store(true);
      }
    }
  }
  save_vectors();
}

}  // namespace knowledge

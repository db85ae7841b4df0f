#include "knowledge/store.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "knowledge/internal.h"
#include "knowledge/vectors.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/tasks.h"
#include "util/text.h"

namespace knowledge {

namespace fs = std::filesystem;

namespace {

using Hits = std::unordered_map<std::string, uint64_t>;  // record id -> its use count

struct StoreState {
  std::mutex m;
  std::condition_variable cv;     // signalled when a background load ends
  bool loading = false;           // a background load runs: every access waits for it
  bool loaded = false;
  fs::path path;                 // empty: no file, writes succeed and store nothing
  Store store;
  detail::Index index;
  bool index_fresh = false;
  std::optional<fs::path> aside;  // a damaged file still to move aside before the first write
  size_t aside_kept = 0;          // the records read from it
  // The store is a link whose target is not there yet (a synced folder not
  // mounted) or cannot be read yet (a sync writing it): read again once it
  // is there or has changed, edits refused until then.
  bool link_waiting = false;
  std::string link_problem;                      // why the target could not be read; empty: not there
  std::optional<std::array<int64_t, 4>> link_seen;  // the unreadable target as it was then

  // Use counters changed since the store file was last written whole: the
  // flusher writes only these, to the counters file beside the store.
  Hits term_hits, tm_hits;
  bool whole_due = false;         // a whole write failed: the next flush writes the whole store
  uint64_t save_seq = 0;          // numbers the whole-store texts in the order they were taken
};

// Lives from before main to after the flusher that uses it has been joined.
StoreState STORE;
StoreState& S() { return STORE; }

// Writes of the store's files, one at a time, and the newest whole text on disk.
struct Saver {
  std::mutex m;
  uint64_t written_seq = 0;
};
Saver& SAVER() {
  static Saver v;
  return v;
}

std::atomic<bool> DIRTY{false};
std::atomic<uint64_t> GENERATION{0};
std::atomic<bool> FLUSHER_STARTED{false};

// Counters beyond this many (or an eighth of the records) are cheaper in a
// whole write, which also empties the counters file.
constexpr size_t kMaxCounterEntries = 4096;

fs::path hits_path_of(const fs::path& store_path) {
  return store_path.empty() ? fs::path() : store_path.parent_path() / "knowledge_hits.json";
}

void wait_loaded(StoreState& s, std::unique_lock<std::mutex>& lk) {
  s.cv.wait(lk, [&] { return !s.loading; });
}

void ensure_loaded(StoreState& s) {
  if (s.loaded) return;
  s.loaded = true;
  s.path.clear();
  s.store = Store{};
  s.index_fresh = false;
}

// A link to a file that is not there (its folder not mounted yet); the
// target it names, when it is one.
// Where the link `path` points, as it names it (relative to its folder).
fs::path link_target(const fs::path& path) {
  std::error_code ec;
  auto to = fs::read_symlink(path, ec);
  if (ec) return {};
  return to.is_absolute() ? to : path.parent_path() / to;
}

std::optional<fs::path> missing_link_target(const fs::path& path) {
  std::error_code ec;
  if (path.empty() || !fs::is_symlink(path, ec) || fs::exists(path, ec)) return std::nullopt;
  auto to = link_target(path);
  if (to.empty()) return std::nullopt;
  return to;
}

// What tells a file's content changed: device, inode, size, change time.
std::optional<std::array<int64_t, 4>> file_mark(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::array<int64_t, 4>{int64_t(st.st_dev), int64_t(st.st_ino), int64_t(st.st_size),
                                int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

void load(const fs::path& path);

// Waits for a background load, and reads a store whose link has found its
// target, or a target that has changed, since (every access but the flush
// comes through here).
void ready(StoreState& s, std::unique_lock<std::mutex>& lk) {
  wait_loaded(s, lk);
  if (s.link_waiting && !missing_link_target(s.path) && file_mark(s.path) != s.link_seen) {
    s.link_waiting = false;
    s.loading = true;
    const fs::path path = s.path;
    lk.unlock();
    try {
      load(path);
    } catch (const std::exception& e) {
      util::log("knowledge", "loading {} failed: {}", path.string(), e.what());
      std::lock_guard relk(s.m);
      s.loading = false;
      s.cv.notify_all();
    }
    lk.lock();
    wait_loaded(s, lk);
  }
  ensure_loaded(s);
}

void ensure_index(StoreState& s) {
  if (s.index_fresh) return;
  s.index.rebuild(s.store);
  s.index_fresh = true;
}

// A link the user made (a store kept in a synced folder) is written
// through; a pipe or a device in the store's place is refused.
Status write_store_bytes(const fs::path& path, std::string_view bytes) {
  if (path.empty()) return Ok();
  if (auto w = util::write_atomic(path, bytes, 0666); !w) return Err("write knowledge: {}", w.error());
  return Ok();
}

size_t record_count(const Store& st) {
  return st.memories.size() + st.terms.size() + st.tm.size() + st.mistakes.size() + st.domains.size();
}

std::mutex SET_ASIDE_M;
std::function<void(const fs::path&, size_t)> SET_ASIDE_FN;

void tell_set_aside(const fs::path& kept_as, size_t recovered) {
  std::function<void(const fs::path&, size_t)> fn;
  {
    std::lock_guard lk(SET_ASIDE_M);
    fn = SET_ASIDE_FN;
  }
  if (fn) fn(kept_as, recovered);
}

// A damaged file is never replaced: it goes aside first, or the write fails.
Status move_damaged_aside(StoreState& s) {
  if (s.aside && !s.path.empty()) {
    auto moved = util::move_aside(*s.aside);
    if (!moved) {
      if (std::error_code ec; fs::exists(*s.aside, ec)) return Err("write knowledge: {}", moved.error());
    } else {
      util::log("knowledge", "moved the unreadable store file to {}", moved->string());
      tell_set_aside(*moved, s.aside_kept);
    }
    s.aside.reset();
  }
  return Ok();
}

// A whole-store text taken under the store lock, written after it is
// released: readers and lookups never wait for the disk.
struct WholeText {
  fs::path path;
  std::string bytes;
  uint64_t seq = 0;
  Hits term_hits, tm_hits;  // the counters it carries, given back if the write fails
};

// Under the store lock. None for a store without a file.
Result<std::optional<WholeText>> take_whole(StoreState& s) {
  TRY_STATUS(move_damaged_aside(s));
  if (s.path.empty()) return std::optional<WholeText>();
  WholeText w{s.path, store_file_text(s.store), ++s.save_seq, std::move(s.term_hits), std::move(s.tm_hits)};
  s.term_hits.clear();
  s.tm_hits.clear();
  s.whole_due = false;
  return std::optional<WholeText>(std::move(w));
}

// Without the store lock. A text older than one already written is not
// written again: the newer one holds its change too.
Status write_whole(const WholeText& w) {
  auto& v = SAVER();
  std::lock_guard lk(v.m);
  if (v.written_seq >= w.seq) return Ok();
  TRY_STATUS(write_store_bytes(w.path, w.bytes));
  v.written_seq = w.seq;
  // The store file now holds every counter; the counters file is spent.
  std::error_code ec;
  fs::remove(hits_path_of(w.path), ec);
  return Ok();
}

// After a failed whole write: the counters go back, and the next flush
// writes the whole store.
void whole_failed(WholeText& w) {
  auto& s = S();
  {
    std::lock_guard lk(s.m);
    s.term_hits.merge(w.term_hits);
    s.tm_hits.merge(w.tm_hits);
    s.whole_due = true;
  }
  DIRTY.store(true);
}

Status save_whole_now(StoreState& s, std::unique_lock<std::mutex>& lk) {
  auto taken = take_whole(s);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return Ok();
  lk.unlock();
  Status w = write_whole(**taken);
  if (!w) whole_failed(**taken);
  return w;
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

// Every change that changed something: index stale, generation moved, dirty
// flag cleared, whole file written. A failed write leaves the store dirty so
// a flush retries. A change that changed nothing writes nothing.
Status change(const std::function<bool(Store&, const detail::Index&)>& indexed,
              const std::function<bool(Store&)>& plain) {
  Status result;
  auto& s = S();
  std::unique_lock lk(s.m);
  ready(s, lk);
  if (s.link_waiting) {
    if (!s.link_problem.empty())
      return Err("write knowledge: {} is a link to {}, which cannot be read yet ({})", s.path.string(),
                 link_target(s.path).string(), s.link_problem);
    auto to = missing_link_target(s.path);
    return Err("write knowledge: {} is a link to {}, which is not there", s.path.string(),
               to ? to->string() : std::string("a missing file"));
  }
  if (indexed) ensure_index(s);
  try {
    bool changed = indexed ? indexed(s.store, s.index) : plain(s.store);
    if (!changed) return Ok();
    s.index_fresh = false;
    GENERATION.fetch_add(1);
    DIRTY.store(false);
    result = save_whole_now(s, lk);
  } catch (const std::exception& e) {
    // The lock is released as usual and the store stays usable; whatever
    // the change did before it failed is written by the next flush.
    s.index_fresh = false;
    GENERATION.fetch_add(1);
    s.whole_due = true;
    result = Err(e.what());
  }
  if (lk.owns_lock()) lk.unlock();
  if (!result) {
    DIRTY.store(true);
    detail::start_flusher();
  }
  return result;
}

// The counters file: {"terms":{id:hits},"tm":{id:hits}}.
std::string hits_text(const Hits& terms, const Hits& tm) {
  util::Json j = util::Json::object();
  for (auto [key, map] : {std::pair{"terms", &terms}, std::pair{"tm", &tm}}) {
    util::Json o = util::Json::object();
    for (const auto& [id, n] : *map) o[id] = n;
    j[key] = std::move(o);
  }
  return util::dump_json(j);
}

// Raises each record's count to what the counters file holds (counts only
// grow, so a file older than the store changes nothing); answers the
// counters taken, which stay due for the next write.
std::pair<Hits, Hits> apply_hits_file(const fs::path& hits_path, Store& store) {
  std::pair<Hits, Hits> applied;
  if (hits_path.empty()) return applied;
  std::error_code ec;
  if (!fs::exists(hits_path, ec) && !fs::is_symlink(hits_path, ec)) return applied;
  std::string problem;
  Result<util::Json> j = Err("");
  if (auto bytes = util::read_file(hits_path); !bytes) problem = bytes.error();
  else if (j = util::parse_json(*bytes); !j) problem = j.error();
  else if (!j->is_object()) problem = "not an object";
  if (!problem.empty()) {
    auto moved = util::move_aside(hits_path);
    util::log("knowledge", "{} could not be read ({}); the counts in it are lost{}", hits_path.string(), problem,
              moved ? "; the file was moved to " + moved->string() : "");
    return applied;
  }
  auto apply = [&](const char* key, auto& records, Hits& taken) {
    auto it = j->find(key);
    if (it == j->end() || !it->is_object() || it->empty()) return;
    std::unordered_map<std::string_view, size_t> at;
    at.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) at.emplace(records[i].id, i);
    for (const auto& [id, n] : it->items()) {
      if (!n.is_number_unsigned()) continue;
      auto r = at.find(id);
      if (r == at.end()) continue;
      auto& hits = records[r->second].hits;
      hits = std::max(hits, n.template get<uint64_t>());
      taken[id] = hits;
    }
  };
  apply("terms", store.terms, applied.first);
  apply("tm", store.tm, applied.second);
  return applied;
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

void with_store(const std::function<void(const Store&)>& fn) {
  auto& s = S();
  std::unique_lock lk(s.m);
  ready(s, lk);
  fn(s.store);
}

Status with_store_mut(const std::function<void(Store&)>& fn) {
  return change(nullptr, [&](Store& st) {
    fn(st);
    return true;
  });
}

Status with_store_mut_if(const std::function<bool(Store&)>& fn) { return change(nullptr, fn); }

void with_indexed(const std::function<void(const Store&, const Index&)>& fn) {
  auto& s = S();
  std::unique_lock lk(s.m);
  ready(s, lk);
  ensure_index(s);
  fn(s.store, s.index);
}

Status with_indexed_mut(const std::function<void(Store&, const Index&)>& fn) {
  return change(
      [&](Store& st, const Index& ix) {
        fn(st, ix);
        return true;
      },
      nullptr);
}

void count_uses(const std::vector<std::string>& term_ids, const std::vector<std::string>& tm_ids) {
  {
    auto& s = S();
    std::unique_lock lk(s.m);
    ready(s, lk);
    ensure_index(s);
    for (const auto& id : term_ids)
      for (uint32_t i : s.index.terms_with_id(s.store, id)) s.term_hits[id] = ++s.store.terms[i].hits;
    for (const auto& id : tm_ids)
      for (uint32_t i : s.index.tm_with_id(s.store, id)) s.tm_hits[id] = ++s.store.tm[i].hits;
  }
  DIRTY.store(true);
  start_flusher();
}

void start_flusher() {
  // Made at the first start, so it is stopped and joined before the store goes.
  static struct Flusher {
    std::mutex m;
    util::Worker worker;
  } f;
  std::lock_guard lk(f.m);
  if (FLUSHER_STARTED.load()) return;
  auto started = f.worker.start("knowledge-flush", [](std::stop_token stop) {
    while (util::sleep_for(stop, std::chrono::seconds(10))) flush();
  });
  // Unstarted, the next counting lookup tries again.
  if (!started) util::log("knowledge", "cannot start the flusher: {}", started.error());
  else FLUSHER_STARTED.store(true);
}

bool flusher_started() { return FLUSHER_STARTED.load(); }
bool dirty() { return DIRTY.load(); }
uint64_t store_generation() { return GENERATION.load(); }

}  // namespace detail

Status save(const fs::path& path, const Store& store) { return write_store_bytes(path, store_file_text(store)); }

namespace {

// Reads the files and installs them (ending a background load).
void load(const fs::path& path) {
  StoreRead read;
  std::optional<fs::path> aside;
  std::optional<std::pair<fs::path, size_t>> set_aside;
  const auto missing_target = missing_link_target(path);
  std::string link_problem;
  std::optional<std::array<int64_t, 4>> link_seen;
  if (missing_target) {
    // "Not there yet", not damaged: the link stays, and so does whatever
    // the target holds once it is back.
    util::log("knowledge", "{} is a link to {}, which is not there; the store is read once it is, and edits wait for it",
              path.string(), missing_target->string());
  } else if (!path.empty()) {
    // What a killed write left beside the store (in a synced folder, the
    // link's target's folder) is no one's.
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (!ec) util::remove_stale_temps(real.parent_path(), real.filename().string());
    const auto mark = file_mark(path);
    auto bytes = util::read_file(path);
    if (bytes) {
      read = read_store_file(*bytes);
    } else if (std::error_code ec; fs::exists(path, ec) || fs::is_symlink(path, ec)) {
      read.problem = bytes.error();
    }
    if (std::error_code lec; !read.problem.empty() && fs::is_symlink(path, lec)) {
      // A link's target that does not read (a sync still writing it) is the
      // user's file, not ours to set aside: the link stays, edits wait, and
      // it is read again once it has changed.
      link_problem = short_problem(read.problem);
      link_seen = mark;
      util::log("knowledge", "{} is a link to {}, which cannot be read yet ({}); it is read again once it changes, and "
                "edits wait for it", path.string(), link_target(path).string(), link_problem);
      read = StoreRead{};
    } else if (!read.problem.empty()) {
      const size_t kept = record_count(read.store);
      auto moved = util::move_aside(path);
      if (moved) {
        set_aside.emplace(*moved, kept);
        util::log("knowledge", "{} could not be read ({}); kept {} records, dropped {}; the file was moved to {}",
                  path.string(), short_problem(read.problem), kept, read.dropped, moved->string());
      } else {
        aside = path;
        util::log("knowledge", "{} could not be read ({}); kept {} records, dropped {}; it could not be moved aside: {}",
                  path.string(), short_problem(read.problem), kept, read.dropped, moved.error());
      }
    }
  }
  auto [term_hits, tm_hits] = apply_hits_file(hits_path_of(path), read.store);

  fs::path vectors = path.empty() ? fs::path() : path.parent_path() / "knowledge_vectors.bin";
  detail::load_vectors(vectors);

  bool rewrite = !read.problem.empty();
  auto& s = S();
  std::unique_lock lk(s.m);
  s.loaded = true;
  s.loading = false;
  s.path = path;
  s.aside_kept = record_count(read.store);
  s.store = std::move(read.store);
  s.index_fresh = false;
  s.aside = std::move(aside);
  s.link_waiting = missing_target.has_value() || !link_problem.empty();
  s.link_problem = std::move(link_problem);
  s.link_seen = link_seen;
  s.term_hits = std::move(term_hits);
  s.tm_hits = std::move(tm_hits);
  s.whole_due = false;
  GENERATION.fetch_add(1);
  s.cv.notify_all();
  // What could be read of a damaged file goes back to disk at once, so a
  // crash before the first edit cannot lose it.
  if (rewrite) {
    if (auto w = save_whole_now(s, lk); !w) util::log_raw("[knowledge] " + w.error());
  }
  if (set_aside) {
    if (lk.owns_lock()) lk.unlock();
    tell_set_aside(set_aside->first, set_aside->second);
  }
}

}  // namespace

void init(const fs::path& path) { load(path); }

void on_set_aside(std::function<void(const fs::path&, size_t)> fn) {
  std::lock_guard lk(SET_ASIDE_M);
  SET_ASIDE_FN = std::move(fn);
}

void init_in_background(const fs::path& path) {
  {
    auto& s = S();
    std::lock_guard lk(s.m);
    s.loading = true;
  }
  util::blocking_pool().post([path] {
    util::set_thread_name("knowledge-load");
    try {
      load(path);
      // The first lookup would otherwise build the index.
      detail::with_indexed([](const Store&, const detail::Index&) {});
    } catch (const std::exception& e) {
      util::log("knowledge", "loading {} failed: {}", path.string(), e.what());
      auto& s = S();
      std::lock_guard lk(s.m);
      s.loading = false;
      s.cv.notify_all();
    }
  });
}

void flush() {
  if (DIRTY.exchange(false)) {
    auto& s = S();
    std::unique_lock lk(s.m);
    wait_loaded(s, lk);
    if (s.loaded && !s.path.empty()) {
      const size_t records = s.store.terms.size() + s.store.tm.size();
      const size_t counters = s.term_hits.size() + s.tm_hits.size();
      Status r;
      if (s.whole_due || s.aside || counters > std::max(kMaxCounterEntries, records / 8)) {
        r = save_whole_now(s, lk);
      } else if (counters > 0) {
        // Only the counters that moved since the last whole write.
        fs::path hits_path = hits_path_of(s.path);
        std::string text = hits_text(s.term_hits, s.tm_hits);
        lk.unlock();
        std::lock_guard save_lk(SAVER().m);
        if (auto w = util::write_atomic(hits_path, text, 0666); !w) r = Err("write knowledge: {}", w.error());
      }
      if (!r) {
        util::log_raw("[knowledge] " + r.error());
        DIRTY.store(true);
      }
    }
  }
  save_vectors();
}

}  // namespace knowledge

#include "knowledge/vectors.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "knowledge/internal.h"
#include "knowledge/store.h"
#include "runtimes/embedder.h"
#include "util/files.h"
#include "util/log.h"
#include "util/tasks.h"
#include "util/text.h"

namespace knowledge {

namespace fs = std::filesystem;

namespace {

struct Vectors {
  std::mutex m;
  fs::path path;  // empty: never written
  std::unordered_map<std::string, std::vector<float>> map;
  uint64_t changes = 0;       // moves when a vector is added or removed
  uint64_t saved = 0;         // `changes` as last written (or loaded)
  uint64_t pruned_store = ~0ull;  // store generation at the last pruning
  uint64_t pruned_changes = ~0ull;
};

// The module's state lives from before main to after the workers that use
// it have been joined (they are made later, so they go first).
Vectors VECTORS;
Vectors& VECS() { return VECTORS; }

// One writer of the vectors file at a time (flusher, indexer, exit).
std::mutex SAVE_MUTEX;
std::mutex& save_mutex() { return SAVE_MUTEX; }

struct Recent {
  std::mutex m;
  std::deque<std::pair<std::string, std::vector<float>>> items;  // oldest first, at most 4
};
Recent RECENT_ITEMS;
Recent& RECENT() { return RECENT_ITEMS; }

std::atomic<bool> INDEXING{false};

std::mutex embedder_mutex;
std::optional<util::Slot<embedder::Embedder>> EMBEDDER;

std::optional<util::Slot<embedder::Embedder>> embedder_slot() {
  std::lock_guard lk(embedder_mutex);
  return EMBEDDER;
}

Result<std::vector<float>> embed_with(embedder::Embedder& e, std::string_view text) {
  try {
    return e.embed(text);
  } catch (const std::exception& ex) {
    return Err(ex.what());
  }
}

uint32_t read_u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void put_u32(std::string& out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

struct VectorsRead {
  std::unordered_map<std::string, std::vector<float>> map;
  bool damaged = false;  // bytes left over that do not form a whole record
};

// Records are taken while they fit whole; all sizes are checked in 64-bit
// arithmetic so no length field can overflow or ask for more than the file.
VectorsRead parse_vectors(std::string_view b) {
  static_assert(std::endian::native == std::endian::little);
  VectorsRead out;
  uint64_t off = 0, size = b.size();
  while (off < size) {
    uint64_t rest = size - off;
    if (rest < 4) break;
    uint64_t klen = read_u32(b.data() + off);
    if (rest < 8 + klen) break;
    uint64_t n = read_u32(b.data() + off + 4 + klen);
    if (rest < 8 + klen + 4 * n) break;
    std::string_view key = b.substr(off + 4, klen);
    std::string k = util::valid_utf8(key) ? std::string(key) : util::encode_utf8(util::decode_utf8(key));
    std::vector<float> v(n);
    if (n) std::memcpy(v.data(), b.data() + off + 8 + klen, 4 * n);
    out.map.insert_or_assign(std::move(k), std::move(v));
    off += 8 + klen + 4 * n;
  }
  out.damaged = off != size;
  return out;
}

std::string serialise(const std::unordered_map<std::string, std::vector<float>>& map) {
  std::string out;
  out.reserve(map.size() * 4136);
  for (const auto& [k, v] : map) {
    put_u32(out, static_cast<uint32_t>(k.size()));
    out.append(k);
    put_u32(out, static_cast<uint32_t>(v.size()));
    out.append(reinterpret_cast<const char*>(v.data()), v.size() * 4);
  }
  return out;
}

void run_indexer(const std::stop_token& stop) {
  std::vector<std::pair<std::string, std::string>> todo;  // (id, text)
  {
    auto& vs = VECS();
    std::lock_guard lk(vs.m);
    with([&](const Store& s) {
      for (const auto& e : s.tm)
        if (!vs.map.contains(e.id)) todo.emplace_back(e.id, e.source);
      for (const auto& m : s.memories)
        if (!vs.map.contains(m.id)) todo.emplace_back(m.id, m.text);
    });
  }
  size_t made = 0;
  for (const auto& [id, text] : todo) {
    if (stop.stop_requested()) break;
    auto slot = embedder_slot();
    if (!slot) break;
    std::optional<Result<std::vector<float>>> v;
    {
      auto guard = slot->lock();  // waits: other users take turns between items
      if (!guard || guard->empty()) break;
      v = embed_with(**guard, text);
    }
    if (!*v) continue;
    auto& vs = VECS();
    std::lock_guard lk(vs.m);
    // A record whose text changed while it was embedded gets its vector next time.
    bool current = false;
    detail::with_indexed([&](const Store& s, const detail::Index& ix) {
      for (uint32_t i : ix.tm_with_id(s, id)) current = current || s.tm[i].source == text;
      for (uint32_t i : ix.memories_with_id(s, id)) current = current || s.memories[i].text == text;
    });
    if (!current) continue;
    vs.map.insert_or_assign(id, std::move(**v));
    ++vs.changes;
    ++made;
  }
  if (made > 0) {
    util::log_raw(fmt::format("[knowledge] embedded {} corrections / memories", made));
    save_vectors();
  }
}

}  // namespace

namespace detail {

void load_vectors(const fs::path& path) {
  VectorsRead read;
  bool writable = true;
  if (!path.empty()) {
    auto bytes = util::read_file(path);
    std::string problem;
    if (bytes) {
      read = parse_vectors(*bytes);
      if (read.damaged) problem = "a record is cut off";
    } else if (std::error_code ec; fs::exists(path, ec) || fs::is_symlink(path, ec)) {
      problem = bytes.error();
      read.damaged = true;
    }
    if (read.damaged) {
      auto moved = util::move_aside(path);
      if (moved) {
        util::log("knowledge", "{} could not be read whole ({}); kept {} vectors; the file was moved to {}",
                  path.string(), problem, read.map.size(), moved->string());
      } else {
        // Never replaced while it is still there: this run keeps its vectors in memory.
        util::log("knowledge", "{} could not be read whole ({}); kept {} vectors; it could not be moved aside: {}",
                  path.string(), problem, read.map.size(), moved.error());
        writable = false;
      }
    }
  }
  auto& vs = VECS();
  std::lock_guard lk(vs.m);
  vs.path = writable ? path : fs::path();
  vs.map = std::move(read.map);
  vs.changes = read.damaged ? 1 : 0;  // a damaged file is rewritten with what was kept
  vs.saved = 0;
  vs.pruned_store = vs.pruned_changes = ~0ull;
}

bool indexing() { return INDEXING.load(); }

bool recent_has(std::string_view text) {
  auto& rc = RECENT();
  std::lock_guard lk(rc.m);
  for (const auto& item : rc.items)
    if (item.first == text) return true;
  return false;
}

void drop_vectors(const std::vector<std::string>& ids) {
  auto& vs = VECS();
  std::lock_guard lk(vs.m);
  for (const auto& id : ids)
    if (vs.map.erase(id)) ++vs.changes;
}

}  // namespace detail

void set_embedder(const util::Slot<embedder::Embedder>& slot) {
  std::lock_guard lk(embedder_mutex);
  if (!EMBEDDER) EMBEDDER = slot;
}

std::optional<std::vector<float>> embed_now(std::string_view text) {
  auto& rc = RECENT();
  {
    std::lock_guard lk(rc.m);
    for (const auto& [t, v] : rc.items)
      if (t == text) return v;
  }
  auto slot = embedder_slot();
  if (!slot) return std::nullopt;
  std::vector<float> v;
  {
    auto guard = slot->try_lock();
    if (!guard || guard->empty()) return std::nullopt;
    auto r = embed_with(**guard, text);
    if (!r) return std::nullopt;
    v = std::move(*r);
  }
  std::lock_guard lk(rc.m);
  if (rc.items.size() >= 4) rc.items.pop_front();
  rc.items.emplace_back(std::string(text), v);
  return v;
}

bool embedder_loaded() {
  auto slot = embedder_slot();
  if (!slot || slot->poisoned()) return false;
  auto guard = slot->try_lock();
  if (!guard) return true;  // in use
  return !guard->empty();
}

namespace {
// The indexer belongs to this module: made at its first start, so it is
// stopped and joined before the state it reads is destroyed.
struct Indexer {
  std::mutex m;
  util::Worker worker;
};
Indexer& indexer() {
  static Indexer i;
  return i;
}
}  // namespace

void index_in_background() {
  auto& ix = indexer();
  std::lock_guard lk(ix.m);
  if (INDEXING.exchange(true)) return;
  auto started = ix.worker.start("knowledge-index", [](std::stop_token stop) {
    try {
      run_indexer(stop);
    } catch (const std::exception& e) {
      util::log("knowledge", "indexing stopped: {}", e.what());
    }
    INDEXING.store(false);
  });
  if (!started) {
    util::log("knowledge", "cannot start indexing: {}", started.error());
    INDEXING.store(false);
  }
}

void save_vectors() {
  std::lock_guard save_lk(save_mutex());
  auto& vs = VECS();
  uint64_t gen = detail::store_generation();
  bool prune;
  {
    std::lock_guard lk(vs.m);
    prune = vs.pruned_store != gen || vs.pruned_changes != vs.changes;
  }
  if (prune) {
    std::unordered_set<std::string> live;
    with([&](const Store& s) {
      live.reserve(s.tm.size() + s.memories.size());
      for (const auto& e : s.tm) live.insert(e.id);
      for (const auto& m : s.memories) live.insert(m.id);
    });
    std::lock_guard lk(vs.m);
    for (auto it = vs.map.begin(); it != vs.map.end();) {
      if (live.contains(it->first)) {
        ++it;
      } else {
        it = vs.map.erase(it);
        ++vs.changes;
      }
    }
    vs.pruned_store = gen;
    vs.pruned_changes = vs.changes;
  }
  std::string bytes;
  fs::path path;
  uint64_t snapshot;
  {
    std::lock_guard lk(vs.m);
    if (vs.changes == vs.saved || vs.path.empty()) return;
    bytes = serialise(vs.map);
    path = vs.path;
    snapshot = vs.changes;
  }
  // Through a link the user made; a failure is said, and the next save tries again.
  if (auto w = util::write_atomic(path, bytes, 0666); !w) {
    util::log("knowledge", "save vectors: {}", w.error());
    return;
  }
  std::lock_guard lk(vs.m);
  if (vs.path == path) vs.saved = snapshot;
}

namespace detail {
// For the lookup and recall: reads the map under its lock.
void with_vectors(const std::function<void(const std::unordered_map<std::string, std::vector<float>>&)>& fn) {
  auto& vs = VECS();
  std::lock_guard lk(vs.m);
  fn(vs.map);
}
}  // namespace detail

}  // namespace knowledge

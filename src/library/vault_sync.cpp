#include "library/vault_sync.h"

#include <unicode/uchar.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/dispatcher.h"
#include "core/state.h"
#include "knowledge/edits.h"
#include "library/blocks.h"
#include "library/indexing.h"
#include "library/vault_git.h"
#include "library/vault_glossary.h"
#include "runtimes/embedder.h"
#include "translate/siphash.h"
#include "util/files.h"
#include "util/log.h"
#include "util/tasks.h"
#include "util/text.h"

namespace vault {

namespace {

std::atomic<bool> SYNCING{false};
// A connect met a running sync: the new vault's sync follows that one.
std::atomic<bool> RESYNC{false};

// Syncs running or posted to follow one, so that their end can be awaited.
struct Runs {
  std::mutex mu;
  std::condition_variable none;
  int n = 0;
  void add(int d) {
    std::lock_guard l(mu);
    if ((n += d) == 0) none.notify_all();
  }
} g_runs;

// The clone folders: a connect's first update and a sync's pull never run
// git in one folder at the same time.
std::mutex g_git_mu;

// Switching vaults and every step where a sync stores something take this
// lock, so a sync whose vault was switched away stores nothing from then on
// (and what it stored before was forgotten by the switch).
std::mutex g_store_mu;

constexpr size_t kMinLetters = 40;

void put_text(std::string& buf, std::string_view s) {
  buf += s;
  buf += '\xff';
}

void put_u64(std::string& buf, uint64_t v) {
  for (int i = 0; i < 8; ++i) buf += static_cast<char>((v >> (8 * i)) & 0xff);
}

size_t letters(std::string_view text) {
  size_t n = 0;
  for (char32_t c : util::decode_utf8(text)) n += u_isUAlphabetic(static_cast<UChar32>(c)) ? 1 : 0;
  return n;
}

// The library sources of a vault folder begin with it and one '/'.
std::string source_prefix(const std::string& path) {
  std::string p = path;
  while (p.ends_with('/')) p.pop_back();
  return p + "/";
}

std::string missing_folder_message(const VaultConfig& c) {
  return c.source == "nas" ? fmt::format("The NAS share isn't mounted ({})", c.path)
                           : fmt::format("Folder not found: {}", c.path);
}

bool is_dir(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

VaultStatus reset_status(const std::string& path) {
  VaultStatus s;
  s.kind = kind_of(path);
  return s;
}

// Only the app's own clone folder of the address is ever updated (an update
// deletes a folder without `.git`) or deleted.
bool own_clone(const host::AppHandle& app, const VaultConfig& c) {
  auto dir = git_dir(app, c.git_url);
  return dir && !c.path.empty() && fs::path(c.path).lexically_normal() == dir->lexically_normal();
}

VaultStatus status_copy() { return lock()->status; }

bool is_current(const VaultConfig& config) {
  auto st = lock();
  return st->config && *st->config == config;
}

// Runs `store` only while `config` is still the connected vault's.
bool while_current(const VaultConfig& config, const std::function<void()>& store) {
  std::lock_guard g(g_store_mu);
  if (!is_current(config)) return false;
  store();
  return true;
}

// A share that dropped can leave its mount point behind as an empty folder
// (or one holding only a hidden folder, ".Trash-0"); syncing it would remove
// every note. The sync takes a share with no note on it as not mounted, and
// a folder it cannot list as unreachable, never as empty.
bool reachable(const VaultConfig& config) {
  if (!is_dir(config.path)) return false;
  std::error_code ec;
  fs::directory_iterator it(config.path, ec);
  if (ec) return false;
  return config.source != "nas" || it != fs::directory_iterator();
}

// Why a folder that is there can't be synced: it can't be listed.
std::optional<std::string> unlistable(const VaultConfig& config) {
  std::error_code ec;
  if (!is_dir(config.path)) return std::nullopt;
  fs::directory_iterator it(config.path, ec);
  if (!ec) return std::nullopt;
  return fmt::format("The vault's folder {} can't be read: {}", config.path, ec.message());
}

// The library lost this document's index: indexing was cut short, or its
// chunks were found missing.
bool lost_index(const library::LibDoc& d) {
  return d.status == "error" && (d.error == "interrupted" || d.error == "damaged");
}

}  // namespace

uint64_t fingerprint(const std::vector<NoteFile>& notes, const VaultConfig& config, const std::vector<Unlisted>& unlisted) {
  std::string buf;
  for (const auto& n : notes) {
    put_text(buf, n.rel);
    put_u64(buf, n.mtime);
    put_u64(buf, n.size);
  }
  for (const auto& u : unlisted) put_text(buf, u.error);
  put_text(buf, config.domain);
  put_text(buf, config.source_lang);
  put_text(buf, config.target_lang);
  return siphash::siphash13(0, 0, buf);
}

Status ensure_embedder(const host::AppHandle& app) {
  auto& st = app.state<state::AppState>();
  {
    auto guard = st.embedder.lock_even_poisoned();
    if (!guard.empty()) return Ok();
  }
  fs::path dir = TRY(embedder::model_dir(app));
  auto exists = embedder::embedder_exists(app);
  if (!exists || !*exists) return Err("The search model (bge-m3) isn't downloaded yet.");
  auto loaded = TRY(embedder::Embedder::load(dir));
  st.embedder.lock_even_poisoned().put(std::move(loaded));
  return Ok();
}

Result<VaultStatus> sync_inner(const host::AppHandle& app, const VaultConfig& config, bool force) {
  // The vault was switched away while this sync ran: nothing more is stored.
  auto switched = [] { return status_copy(); };

  // 1. A git vault is pulled first; a failure does not stop the sync.
  std::optional<std::string> git_error;
  if (config.source == "git") {
    Result<std::string> head = Err("");
    if (own_clone(app, config)) {
      std::lock_guard g(g_git_mu);
      head = git_update(config.git_url, config.git_branch, config.path);
    } else {
      head = Err("The vault's folder is not this app's clone of {}", util::trim(config.git_url));
    }
    if (head) {
      if (!while_current(config, [&] {
            auto st = lock();
            st->status.git_head = *head;
            st->status.last_pull = now_secs();
          }))
        return switched();
    } else {
      git_error = head.error();
    }
  }

  // 2. The folder must be there (a share: with something in it).
  if (!reachable(config)) {
    if (!while_current(config, [&] { update_and_emit(app, [](State& s) { s.status.mounted = false; }); }))
      return switched();
    return Err(git_error.value_or(unlistable(config).value_or(missing_folder_message(config))));
  }

  // 3-4. Nothing changed since the last clean full sync: nothing to do. A
  // folder that can't be listed keeps everything the last sync stored.
  std::vector<Unlisted> unlisted;  // kept as the last sync left them
  std::vector<NoteFile> notes = TRY(walk(config.path, &unlisted));
  if (notes.empty() && (config.source == "nas" || !reachable(config))) {  // the share dropped
    if (!while_current(config, [&] { update_and_emit(app, [](State& s) { s.status.mounted = false; }); }))
      return switched();
    return Err(missing_folder_message(config));
  }
  uint64_t fp = fingerprint(notes, config, unlisted);
  if (!force) {
    bool same = lock()->fingerprint == fp;
    if (same) {
      if (git_error) {
        std::optional<VaultStatus> s;
        if (!while_current(config, [&] { s = update_and_emit(app, [&](State& st) { st.status.error = git_error; }); }))
          return switched();
        return *s;
      }
      return status_copy();
    }
  }

  // 5.
  if (!while_current(config, [&] { update_and_emit(app, [](State& s) { s.status.syncing = true; }); }))
    return switched();

  // 6. Glossary notes become terms; the others with enough text documents.
  std::map<std::string, uint64_t> mtimes;
  for (const auto& n : notes) mtimes[n.path.string()] = n.mtime;
  std::map<std::string, std::pair<uint64_t, uint64_t>> note_map;  // source -> (own time, newest embed time)
  std::map<std::string, std::string> paths;  // source -> the note's path as the system has it
  std::vector<knowledge::Term> terms;
  knowledge::Store known = knowledge::snapshot();
  std::vector<knowledge::Domain> domains = std::move(known.domains);
  // The sources and term origins under each folder that can't be listed.
  std::vector<std::string> kept_under, kept_origins;
  for (const auto& u : unlisted) {
    kept_under.push_back(library::source_of(u.dir.string()) + "/");
    kept_origins.push_back("vault:" + util::lossy_utf8(u.dir.lexically_relative(config.path).generic_string()) + "/");
  }
  auto under = [](const std::string& s, const std::vector<std::string>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return s.starts_with(p); });
  };
  for (auto& t : known.terms)
    if (under(t.origin, kept_origins)) terms.push_back(std::move(t));
  SyncCounts counts;
  // Notes that could not be read (too large, too slow, not UTF-8): named in
  // the status, and what the library holds of them stays.
  std::vector<std::string> passed_over;
  std::set<std::string> kept;
  for (const auto& n : notes) {
    auto text = read_note(n.path);
    if (!text) {
      passed_over.push_back(fmt::format("{} ({})", n.rel, text.error()));
      kept.insert(library::source_of(n.path.string()));
      continue;
    }
    if (!util::valid_utf8(*text)) continue;
    auto props = properties(*text);
    if (is_glossary(*text, n.rel, props)) {
      ++counts.glossary_notes;
      auto more = parse_glossary(*text, n.rel, config, domains);
      terms.insert(terms.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      continue;
    }
    auto cleaned = docs::clean_note(expand_embeds(n.path, *text));
    if (letters(cleaned.body) < kMinLetters) continue;
    uint64_t newest = 0;
    for (const auto& e : embeds_of(n.path, *text))
      if (auto it = mtimes.find(e.string()); it != mtimes.end()) newest = std::max(newest, it->second);
    std::string source = library::source_of(n.path.string());
    note_map[source] = {n.mtime, newest};
    paths[source] = n.path.string();
  }

  // 7. The notes' terms replace the vault's terms.
  Result<std::pair<uint64_t, uint64_t>> synced = Err("");
  if (!while_current(config, [&] { synced = knowledge::sync_terms("vault:", std::move(terms)); })) return switched();
  if (!synced) return std::unexpected(synced.error());
  counts.terms = synced->first;
  counts.skipped_terms = synced->second;
  (void)app.emit("knowledge-changed", nullptr);

  // 8-10. Documents of notes that are gone leave the library.
  const std::string prefix = source_prefix(config.path);
  auto existing = TRY(library::sources_under(app, config.domain, prefix));
  std::set<std::string> gone;
  for (const auto& [source, doc] : existing)
    if (!note_map.contains(source) && !kept.contains(source) && !under(source, kept_under)) gone.insert(source);
  if (!gone.empty()) {
    Result<size_t> removed = 0;
    if (!while_current(config, [&] { removed = library::remove_sources(app, config.domain, gone); }))
      return switched();
    counts.removed = TRY(removed);
  }

  // 11-12. New and changed notes, notes whose embedded notes changed, and
  // notes whose index the library lost.
  std::vector<std::string> to_queue;
  std::set<std::string> stale;  // unchanged themselves: their document goes first
  for (const auto& [source, times] : note_map) {
    auto it = existing.find(source);
    if (existing.empty() || it == existing.end() || it->second.mtime != times.first || lost_index(it->second)) {
      to_queue.push_back(paths[source]);
    } else if (it->second.added < times.second) {
      to_queue.push_back(paths[source]);
      stale.insert(source);
    }
  }

  // 13.
  std::optional<std::string> embedder_error;
  if (!to_queue.empty()) {
    if (auto e = ensure_embedder(app); !e) embedder_error = e.error();
  }
  if (!to_queue.empty() && !embedder_error) {
    Status queued = Ok();
    if (!while_current(config, [&] {
          if (!stale.empty())
            if (auto r = library::remove_sources(app, config.domain, stale); !r) {
              queued = std::unexpected(r.error());
              return;
            }
          auto added = library::library_add(app, config.domain, to_queue, {});
          if (!added) queued = std::unexpected(added.error());
          else counts.queued = added->queued.size();
        }))
      return switched();
    TRY_STATUS(queued);
  } else if (!stale.empty()) {
    Result<size_t> r = 0;
    if (!while_current(config, [&] { r = library::remove_sources(app, config.domain, stale); })) return switched();
    TRY(r);
  }

  // 14.
  auto after = TRY(library::sources_under(app, config.domain, prefix));
  for (const auto& [source, doc] : after) counts.indexed += doc.status == "ready";

  util::log("vault", "{} notes ({} queued, {} removed), {} glossary notes \u2192 {} terms ({} skipped)", note_map.size(),
            counts.queued, counts.removed, counts.glossary_notes, counts.terms, counts.skipped_terms);

  std::optional<std::string> passed_error;
  if (!passed_over.empty()) {
    passed_error = fmt::format("Notes passed over: {}", util::join(std::span<const std::string>(passed_over).first(
                                                                       std::min<size_t>(passed_over.size(), 5)), ", "));
    if (passed_over.size() > 5) *passed_error += fmt::format(" and {} more", passed_over.size() - 5);
    util::log("vault", "{}", *passed_error);
  }

  for (const auto& u : unlisted) {
    util::log("vault", "{}", u.error);
    passed_error = passed_error ? *passed_error + "; " + u.error : u.error;
  }

  // 15. Without an embedder the next sync runs in full. 17.
  std::optional<VaultStatus> published;
  if (!while_current(config, [&] {
        std::string head;
        uint64_t pulled = 0;
        {
          auto st = lock();
          if (!embedder_error) st->fingerprint = fp;
          head = st->status.git_head;
          pulled = st->status.last_pull;
        }
        std::optional<std::string> error = embedder_error ? embedder_error : git_error;
        if (passed_error) error = error ? *error + (error->ends_with('.') ? " " : "; ") + *passed_error : *passed_error;
        published = publish(app, head, pulled, config.path, note_map.size(), counts, std::move(error));
      }))
    return switched();
  return *published;
}

namespace {

// Clones of vaults switched away while git ran in them: deleted when the
// sync that ran it ends.
std::mutex g_gone_mu;
std::vector<std::string> g_gone_clones;

void delete_clone(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) util::log("vault", "could not delete the clone {}: {}", path, ec.message());
}

// Deletes the app's own clone of a git vault (never a folder elsewhere), at
// once unless git is working in the clone folders.
void remove_clone(const host::AppHandle& app, const VaultConfig& config) {
  if (config.source != "git" || !own_clone(app, config) || config.path.find("/vaults/git-") == std::string::npos) return;
  std::unique_lock g(g_git_mu, std::try_to_lock);
  if (!g) {
    std::lock_guard l(g_gone_mu);
    g_gone_clones.push_back(config.path);
    return;
  }
  delete_clone(config.path);
}

void remove_gone_clones() {
  std::vector<std::string> gone;
  {
    std::lock_guard l(g_gone_mu);
    gone.swap(g_gone_clones);
  }
  if (gone.empty()) return;
  std::lock_guard g(g_git_mu);
  std::optional<VaultConfig> current = lock()->config;
  for (const auto& path : gone)
    if (!current || current->path != path) delete_clone(path);
}

// One sync of the connected vault; none when another sync is running.
std::optional<Result<VaultStatus>> try_sync(const host::AppHandle& app, bool force) {
  if (SYNCING.exchange(true)) return std::nullopt;
  g_runs.add(1);
  // Read after the flag is taken: a connect that switched the vault before
  // this point is synced here, one after it finds the flag taken.
  RESYNC = false;
  struct Done {
    host::AppHandle app;
    ~Done() {
      remove_gone_clones();
      SYNCING = false;
      if (RESYNC.exchange(false)) {
        g_runs.add(1);  // before this run's end: the count never reads none in between
        util::blocking_pool().post([app = app] {
          struct Ended {
            ~Ended() { g_runs.add(-1); }
          } ended;
          (void)sync(app, true);
        });
      }
      g_runs.add(-1);
    }
  } done{app};
  std::optional<VaultConfig> config = lock()->config;
  if (!config) return Result<VaultStatus>(Err("No notes vault is connected"));
  Result<VaultStatus> r = Err("");
  try {
    r = sync_inner(app, *config, force);
  } catch (const std::exception& e) {
    r = Err("Task: {}", e.what());
  }
  if (r) return r;
  util::log("vault", "{}", r.error());
  std::optional<VaultStatus> failed;
  if (!while_current(*config, [&] {
        failed = update_and_emit(app, [&](State& s) {
          s.status.syncing = false;
          s.status.error = r.error();
        });
      }))
    return status_copy();
  return *failed;
}

}  // namespace

void wait_for_syncs() {
  std::unique_lock l(g_runs.mu);
  g_runs.none.wait(l, [] { return g_runs.n == 0; });
}

Result<VaultStatus> sync(const host::AppHandle& app, bool force) {
  if (!lock()->config) return Err("No notes vault is connected");
  if (auto r = try_sync(app, force)) return std::move(*r);
  return status_copy();
}

Status forget(const host::AppHandle& app, const VaultConfig& config, bool keep_notes) {
  TRY(knowledge::sync_terms("vault:", {}));
  (void)app.emit("knowledge-changed", nullptr);
  if (keep_notes) return Ok();
  auto docs = TRY(library::sources_under(app, config.domain, source_prefix(config.path)));
  std::set<std::string> sources;
  for (const auto& [source, doc] : docs) sources.insert(source);
  if (!sources.empty()) TRY(library::remove_sources(app, config.domain, sources));
  return Ok();
}

Result<VaultStatus> connect(const host::AppHandle& app, VaultConfig config) {
  if (config.domain.empty()) config.domain = "general";
  if (config.source == "git") {
    if (util::trim(config.git_url).empty()) return Err("Enter the repository's address");
    fs::path dir = TRY(git_dir(app, config.git_url));
    TRY(util::run_blocking([&] {
      std::lock_guard g(g_git_mu);
      return git_update(config.git_url, config.git_branch, dir);
    }));
    config.path = dir.string();
  } else if (config.source.empty()) {
    config.source = "folder";
  }
  if (!is_dir(config.path)) {
    if (config.source == "nas") return Err("The NAS share isn't mounted ({})", config.path);
    return Err("Folder not found: {}", config.path);
  }
  return util::run_blocking([&]() -> Result<VaultStatus> {
    std::unique_lock switching(g_store_mu);
    std::optional<VaultConfig> old = lock()->config;
    bool forgot = false;
    if (old && (old->path != config.path || old->domain != config.domain)) {
      TRY_STATUS(forget(app, *old, false));
      forgot = true;
    }
    if (auto saved = save_config(app, config); !saved) {
      // The old vault stays connected without its terms and notes: its next
      // sync, forced or not, must bring them back.
      if (forgot) lock()->fingerprint = 0;
      return std::unexpected(saved.error());
    }
    {
      auto st = lock();
      st->config = config;
      st->fingerprint = 0;
      st->status = reset_status(config.path);
    }
    switching.unlock();
    if (old && old->path != config.path) remove_clone(app, *old);
    // A sync of the old vault still running stores nothing more; the new
    // vault's first sync follows it.
    RESYNC = true;
    if (auto r = try_sync(app, true)) return std::move(*r);
    return current_status();
  });
}

Status disconnect(const host::AppHandle& app, bool keep_notes) {
  return util::run_blocking([&]() -> Status {
    std::lock_guard switching(g_store_mu);
    std::optional<VaultConfig> config;
    {
      auto st = lock();
      config = std::move(st->config);
      st->config.reset();
    }
    if (config) {
      TRY_STATUS(forget(app, *config, keep_notes));
      if (!keep_notes) remove_clone(app, *config);
    }
    TRY_STATUS(save_config(app, std::nullopt));
    auto st = lock();
    st->status = VaultStatus{};
    st->fingerprint = 0;
    return Ok();
  });
}

Result<VaultStatus> mount(const host::AppHandle& app) {
  std::string share;
  {
    auto st = lock();
    if (st->config) share = st->config->nas_url;
  }
  return util::run_blocking([&]() -> Result<VaultStatus> {
    TRY_STATUS(mount_share(share));
    // The share shows up some time after the mounter returns.
    for (int i = 0; i < 20; ++i) {
      std::optional<std::string> path;
      {
        auto st = lock();
        if (st->config) path = st->config->path;
      }
      if (path && is_dir(*path)) break;
      if (i < 19) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return sync(app, true);
  });
}

VaultStatus current_status() {
  auto st = lock();
  VaultStatus s = st->status;
  s.config = st->config;
  return s;
}

void start_with(const host::AppHandle& app, std::chrono::milliseconds first, std::chrono::milliseconds every,
                std::function<void()> after_pass) {
  (void)lock();  // made before the syncer below, so it outlives it
  if (auto config = load_config(app)) {
    auto st = lock();
    st->status.kind = kind_of(config->path);
    st->config = std::move(config);
  }
  // The module's one syncer, made after the state it uses so that it is
  // stopped and joined at exit before that state goes.
  static util::Worker syncer;
  auto started = syncer.start("vault-sync", [app, first, every, after_pass](std::stop_token stop) {
    if (!util::sleep_for(stop, first)) return;
    do {
      bool connected = lock()->config.has_value();
      if (connected) (void)sync(app, false);
      if (after_pass) after_pass();
    } while (util::sleep_for(stop, every));
  });
  if (!started) util::log("vault", "the sync could not start: {}", started.error());
}

void start(const host::AppHandle& app) { start_with(app, std::chrono::seconds(20), std::chrono::seconds(60)); }

void register_commands(dispatch::Dispatcher& d) {
  using dispatch::Ctx;
  d.on("vault_status", [](Ctx&) -> Result<VaultStatus> { return current_status(); });
  d.on("vault_connect", [](Ctx& c, VaultConfig config) -> Result<VaultStatus> { return connect(c.app, std::move(config)); });
  d.on("vault_disconnect", [](Ctx& c, bool keep_notes) -> Status { return disconnect(c.app, keep_notes); });
  d.on("vault_sync", [](Ctx& c) -> Result<VaultStatus> {
    return util::run_blocking([app = c.app] { return sync(app, true); });
  });
  d.on("vault_mount", [](Ctx& c) -> Result<VaultStatus> { return mount(c.app); });
}

}  // namespace vault

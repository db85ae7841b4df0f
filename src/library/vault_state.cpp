/*
 * Keeps the vault's one shared state behind a mutex, stores its configuration as JSON, and tells
 * the app about status changes. lock() is the way to the state. publish() and update_and_emit()
 * change it under the lock, take a copy, let go, and only then emit "vault-status" with the copy,
 * so a listener that calls lock() can't deadlock. The configuration lives beside the status and is
 * copied into it before each such event.
 */
#include "library/vault_state.h"

#include <chrono>

#include "util/files.h"
#include "util/record.h"

namespace vault {

namespace {

using util::Json;

// Used for both reading and writing, so renaming a key here also changes what is expected of a
// vault.json saved earlier.
constexpr util::Field<VaultConfig> kConfigFields[] = {
    util::field<&VaultConfig::path>("path"),
    util::field<&VaultConfig::source>("source"),
    util::field<&VaultConfig::git_url>("gitUrl"),
    util::field<&VaultConfig::git_branch>("gitBranch"),
    util::field<&VaultConfig::nas_url>("nasUrl"),
    util::field<&VaultConfig::domain>("domain"),
    util::field<&VaultConfig::source_lang>("sourceLang"),
    util::field<&VaultConfig::target_lang>("targetLang"),
};

constexpr util::Field<VaultStatus> kStatusFields[] = {
    util::field<&VaultStatus::config>("config"),
    util::field<&VaultStatus::kind>("kind"),
    util::field<&VaultStatus::notes>("notes"),
    util::field<&VaultStatus::glossary_notes>("glossaryNotes"),
    util::field<&VaultStatus::terms>("terms"),
    util::field<&VaultStatus::skipped_terms>("skippedTerms"),
    util::field<&VaultStatus::queued>("queued"),
    util::field<&VaultStatus::removed>("removed"),
    util::field<&VaultStatus::indexed>("indexed"),
    util::field<&VaultStatus::last_sync>("lastSync"),
    util::field<&VaultStatus::syncing>("syncing"),
    util::field<&VaultStatus::error>("error"),
    util::field<&VaultStatus::git_head>("gitHead"),
    util::field<&VaultStatus::last_pull>("lastPull"),
    util::field<&VaultStatus::mounted>("mounted"),
};

// Whether `inner` is `outer` or lies below it, by whole components.
bool within(const fs::path& outer, const fs::path& inner) {
  // Compares text only: ".." is folded, symbolic links aren't followed. "/a/vault" holds
  // "/a/vault/n.md" but not "/a/vault2/n.md", as a plain prefix test would say. An empty outer
  // path would hold everything, so connected_root_of() rules it out first.
  fs::path o = outer.lexically_normal(), i = inner.lexically_normal();
  auto oi = o.begin(), ii = i.begin();
  for (; oi != o.end(); ++oi, ++ii) {
    if (oi->empty() && std::next(oi) == o.end()) break;  // a trailing '/'
    if (ii == i.end() || *oi != *ii) return false;
  }
  return true;
}

}  // namespace

Result<VaultConfig> VaultConfig::from_json(const Json& j) {
  return util::read_record(j, kConfigFields, {"struct VaultConfig"});
}

Json to_json(const VaultConfig& c) { return util::write_record(c, kConfigFields); }
Json to_json(const VaultStatus& s) { return util::write_record(s, kStatusFields); }

// The guard holds the lock while it lives. The mutex isn't recursive, so a thread must not call
// this again, directly or through publish() and the like, before its guard is gone.
StateGuard lock() {
  static std::mutex mu;
  static State state;
  return StateGuard(std::unique_lock(mu), state);
}

std::string kind_of(const fs::path& folder) {
  std::error_code ec;
  // An empty path is ruled out first, or ".obsidian" would be looked up in the working directory.
  // With the error code, an unreadable folder counts as "folder" instead of throwing.
  return !folder.empty() && fs::is_directory(folder / ".obsidian", ec) ? "obsidian" : "folder";
}

Result<fs::path> config_path(const host::AppHandle& app) {
  fs::path dir = TRY(app.app_local_data_dir());
  return dir / "vault.json";
}

Status save_config(const host::AppHandle& app, const std::optional<VaultConfig>& config) {
  fs::path file = TRY(config_path(app));
  // No configuration means disconnected: the file is removed, and one already missing is no error.
  if (!config) {
    std::error_code ec;
    fs::remove(file, ec);
    return Ok();
  }
  // Mode 0600 leaves the file to its owner alone.
  return util::write_atomic(file, to_json(*config).dump(2), 0600);
}

// A missing file, malformed JSON and a record that can't be read all give the same empty answer.
std::optional<VaultConfig> load_config(const host::AppHandle& app) {
  auto file = config_path(app);
  if (!file) return std::nullopt;
  auto text = util::read_file(*file);
  if (!text) return std::nullopt;
  auto j = util::parse_json(*text);
  if (!j) return std::nullopt;
  auto c = VaultConfig::from_json(*j);
  if (!c) return std::nullopt;
  return *c;
}

uint64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

// Records the end of a sync: the counts are replaced, not added to, and an empty error clears the
// previous one.
VaultStatus publish(const host::AppHandle& app, const std::string& git_head, uint64_t last_pull, const fs::path& folder,
                    uint64_t notes, const SyncCounts& counts, std::optional<std::string> error) {
  VaultStatus copy;
  {
    auto st = lock();
    VaultStatus& s = st->status;
    s.kind = kind_of(folder);
    s.git_head = git_head;
    s.last_pull = last_pull;
    s.notes = notes;
    s.glossary_notes = counts.glossary_notes;
    s.terms = counts.terms;
    s.skipped_terms = counts.skipped_terms;
    s.queued = counts.queued;
    s.removed = counts.removed;
    s.indexed = counts.indexed;
    s.error = std::move(error);
    s.last_sync = now_secs();
    s.syncing = false;
    s.mounted = true;
    s.config = st->config;
    copy = s;
  }
  (void)app.emit("vault-status", to_json(copy));
  return copy;
}

VaultStatus update_and_emit(const host::AppHandle& app, const std::function<void(State&)>& change) {
  VaultStatus copy;
  {
    auto st = lock();
    // Runs under the lock, so the callback must not call lock(). It should change the
    // configuration in State itself, since the status's copy is overwritten next.
    change(*st);
    st->status.config = st->config;
    copy = st->status;
  }
  (void)app.emit("vault-status", to_json(copy));
  return copy;
}

// Answers the root as configured, not normalised; the root itself also counts as inside.
std::optional<fs::path> connected_root_of(const fs::path& note) {
  auto st = lock();
  if (!st->config || st->config->path.empty()) return std::nullopt;
  fs::path root = st->config->path;
  if (!within(root, note)) return std::nullopt;
  return root;
}

}  // namespace vault

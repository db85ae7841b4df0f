#include "library/vault_state.h"

#include <chrono>

#include "util/files.h"

namespace vault {

namespace {

using util::Json;

struct ConfigField {
  std::string_view key;
  std::string VaultConfig::*member;
};
constexpr ConfigField kConfigFields[] = {
    {"path", &VaultConfig::path},           {"source", &VaultConfig::source},
    {"gitUrl", &VaultConfig::git_url},      {"gitBranch", &VaultConfig::git_branch},
    {"nasUrl", &VaultConfig::nas_url},      {"domain", &VaultConfig::domain},
    {"sourceLang", &VaultConfig::source_lang}, {"targetLang", &VaultConfig::target_lang},
};

// Whether `inner` is `outer` or lies below it, by whole components.
bool within(const fs::path& outer, const fs::path& inner) {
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
  if (!j.is_object()) return Err(util::invalid_type(j, "struct VaultConfig"));
  VaultConfig c;
  for (const auto& f : kConfigFields) TRY_STATUS(util::read_member(j, f.key, c.*f.member));
  return c;
}

Json to_json(const VaultConfig& c) {
  Json j = Json::object();
  for (const auto& f : kConfigFields) j[std::string(f.key)] = c.*f.member;
  return j;
}

Json to_json(const VaultStatus& s) {
  Json j = Json::object();
  j["config"] = s.config ? to_json(*s.config) : Json(nullptr);
  j["kind"] = s.kind;
  j["notes"] = s.notes;
  j["glossaryNotes"] = s.glossary_notes;
  j["terms"] = s.terms;
  j["skippedTerms"] = s.skipped_terms;
  j["queued"] = s.queued;
  j["removed"] = s.removed;
  j["indexed"] = s.indexed;
  j["lastSync"] = s.last_sync;
  j["syncing"] = s.syncing;
  j["error"] = s.error ? Json(*s.error) : Json(nullptr);
  j["gitHead"] = s.git_head;
  j["lastPull"] = s.last_pull;
  j["mounted"] = s.mounted;
  return j;
}

StateGuard lock() {
  static std::mutex mu;
  static State state;
  return StateGuard(std::unique_lock(mu), state);
}

std::string kind_of(const fs::path& folder) {
  std::error_code ec;
  return !folder.empty() && fs::is_directory(folder / ".obsidian", ec) ? "obsidian" : "folder";
}

Result<fs::path> config_path(const host::AppHandle& app) {
  fs::path dir = TRY(app.app_local_data_dir());
  return dir / "vault.json";
}

Status save_config(const host::AppHandle& app, const std::optional<VaultConfig>& config) {
  fs::path file = TRY(config_path(app));
  if (!config) {
    std::error_code ec;
    fs::remove(file, ec);
    return Ok();
  }
  return util::write_atomic(file, to_json(*config).dump(2), 0600);
}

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
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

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
    change(*st);
    st->status.config = st->config;
    copy = st->status;
  }
  (void)app.emit("vault-status", to_json(copy));
  return copy;
}

std::optional<fs::path> connected_root_of(const fs::path& note) {
  auto st = lock();
  if (!st->config || st->config->path.empty()) return std::nullopt;
  fs::path root = st->config->path;
  if (!within(root, note)) return std::nullopt;
  return root;
}

}  // namespace vault

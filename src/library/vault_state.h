// The notes vault's shared state: the saved configuration ("vault.json"),
// the status the front end shows, and the one process-wide lock around both.
// The lock is held only to copy values in or out, never while a process
// runs, a file is read or written, or an event is sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/app_handle.h"
#include "util/json.h"
#include "util/result.h"

namespace vault {

namespace fs = std::filesystem;

struct VaultConfig {
  std::string path;         // vault folder; for git the app's clone folder
  std::string source;       // "folder", "git" or "nas" (empty counts as "folder")
  std::string git_url;      // repository address (git)
  std::string git_branch;   // empty: the remote's default branch
  std::string nas_url;      // share address handed to the mounter (nas)
  std::string domain;       // library domain of the notes
  std::string source_lang;  // default source language of glossary notes
  std::string target_lang;  // default target language of glossary notes

  // Every key optional, unknown keys ignored, a non-string value fails.
  static Result<VaultConfig> from_json(const util::Json& j);
  static constexpr std::string_view json_type = "record:vault::VaultConfig";
  bool operator==(const VaultConfig&) const = default;
};
util::Json to_json(const VaultConfig& c);

struct VaultStatus {
  std::optional<VaultConfig> config;  // configuration this status belongs to
  std::string kind;                   // "obsidian", "folder", or empty without a vault
  uint64_t notes = 0;                 // notes kept as library documents
  uint64_t glossary_notes = 0;
  uint64_t terms = 0;                 // glossary terms taken into the store
  uint64_t skipped_terms = 0;         // terms the glossary already had
  uint64_t queued = 0;                // notes handed to indexing by the last sync
  uint64_t removed = 0;               // documents removed because their notes went
  uint64_t indexed = 0;               // vault documents ready when the sync ended
  uint64_t last_sync = 0;             // Unix seconds of the last full sync, 0: never
  bool syncing = false;
  std::optional<std::string> error;
  std::string git_head;               // short hash after the last git update
  uint64_t last_pull = 0;             // Unix seconds of that update
  bool mounted = false;               // the last full sync found the folder
  bool operator==(const VaultStatus&) const = default;
};
util::Json to_json(const VaultStatus& s);

struct State {
  VaultStatus status;
  std::optional<VaultConfig> config;  // none: no vault connected
  uint64_t fingerprint = 0;           // notes and settings at the last clean full sync, 0: none
};

// The state under its lock; movable, released when it goes.
class StateGuard {
 public:
  StateGuard(std::unique_lock<std::mutex> lk, State& s) : lk_(std::move(lk)), s_(&s) {}
  State* operator->() const { return s_; }
  State& operator*() const { return *s_; }

 private:
  std::unique_lock<std::mutex> lk_;
  State* s_;
};
StateGuard lock();

// "obsidian" when the folder holds a `.obsidian` folder, else "folder".
std::string kind_of(const fs::path& folder);

// The application's local data folder joined with "vault.json".
Result<fs::path> config_path(const host::AppHandle& app);
// With a configuration: written whole (pretty, every key) through a
// temporary file and a rename; the folder is not created. Without one: the
// file is deleted, failures ignored.
Status save_config(const host::AppHandle& app, const std::optional<VaultConfig>& config);
// The saved configuration; none when there is no readable, valid file.
std::optional<VaultConfig> load_config(const host::AppHandle& app);

// The counters of one full sync.
struct SyncCounts {
  uint64_t glossary_notes = 0, terms = 0, skipped_terms = 0, queued = 0, removed = 0, indexed = 0;
};

// Records the end of a full sync and sends "vault-status"; answers the
// status sent.
VaultStatus publish(const host::AppHandle& app, const std::string& git_head, uint64_t last_pull, const fs::path& folder,
                    uint64_t notes, const SyncCounts& counts, std::optional<std::string> error);

// Under the lock applies `change` and sets the status's `config` to the
// current configuration; then, unlocked, sends "vault-status" with a copy
// and answers it.
VaultStatus update_and_emit(const host::AppHandle& app, const std::function<void(State&)>& change);

// The connected vault's folder when `note` lies inside it (whole path
// components compared), else none.
std::optional<fs::path> connected_root_of(const fs::path& note);

// Whole Unix seconds, 0 before 1970.
uint64_t now_secs();

}  // namespace vault

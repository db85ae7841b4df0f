// Project journals: the followed git folders ("projects.json") and one
// journal of commits, notes and meetings per project
// ("projects/<id>/journal.jsonl"). Every operation reads the files afresh
// and writes them back whole; LOCK serialises read-change-write sequences
// and is never held while git runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.h"
#include "util/json.h"
#include "util/result.h"

namespace journal {

namespace fs = std::filesystem;

struct Project {
  std::string id;                          // slug of the folder name, "-", six hex digits of the path hash
  std::string name;                        // last component of the repository root
  std::string path;                        // repository root as git reports it
  uint64_t added = 0;                      // Unix seconds when added
  std::optional<std::string> last_commit;  // HEAD at the last completed import
  std::string status;                      // "ok", "missing", "no-git", "not-git", "error"
  std::string status_detail;               // git's error text for the statuses that carry one
  uint64_t last_sync = 0;                  // Unix seconds when the status was last set
  uint64_t entries = 0;                    // number of journal entries
  std::vector<std::string> hidden;         // hashes of commits the user deleted

  static Result<Project> from_json(const util::Json& j);
  static constexpr std::string_view json_type = "record:journal::Project";
};
util::Json to_json(const Project& p);

struct Entry {
  std::string id;     // "c-<10 hex>" for commits, new_id() for notes and meetings
  uint64_t ts = 0;    // author time of a commit, creation time of a note or meeting
  std::string kind;   // "commit", "note", "meeting"
  std::string title;  // one line
  std::string body;
  util::Json meta;    // per kind; objects written with sorted keys

  static Result<Entry> from_json(const util::Json& j);
  static constexpr std::string_view json_type = "record:journal::Entry";
};
util::Json to_json(const Entry& e);

// Serialises read-change-write sequences on the journal files.
extern std::mutex LOCK;

// Whole Unix seconds; 0 before 1970.
uint64_t now();

// The application's local data directory; creates nothing.
Result<fs::path> data_root(const host::AppHandle& app);

// A project id usable as one path component.
bool valid_id(std::string_view id);

fs::path journal_path(const fs::path& root, std::string_view id);
fs::path project_dir(const fs::path& root, std::string_view id);

// Never fail: a missing or unreadable file reads as empty.
std::vector<Project> load_projects(const fs::path& root);
std::vector<Entry> load_journal(const fs::path& root, std::string_view id);

Status save_projects(const fs::path& root, const std::vector<Project>& list);
Status save_journal(const fs::path& root, std::string_view id, std::vector<Entry> entries);

// "Project not found" for an unknown id.
Result<Project> get_project(const fs::path& root, std::string_view id);
// Takes LOCK itself; a missing project or a failed save is ignored.
void set_status(const fs::path& root, std::string_view id, std::string_view status, std::string_view detail);
Result<Entry> add_entry(const fs::path& root, std::string_view id, Entry entry);
Status delete_entry(const fs::path& root, std::string_view id, std::string_view entry_id);

// util::write_atomic after creating the missing parent folders; a failure
// reads "save {path}: {error}" unless the error names the path itself.
Status write_atomic(const fs::path& path, std::string_view bytes);

// "<prefix>-<ms hex><counter hex>".
std::string new_id(char prefix);

// ---- git history ----

struct FileStat {
  std::string path;
  uint64_t insertions = 0;
  uint64_t deletions = 0;
};

// A failed git run: no text when git is not available, else git's error text.
struct GitError {
  std::optional<std::string> text;
  bool timed_out = false;  // killed at the time limit; `text` says so
};

// Runs git in `folder` with path quoting, colours and the pager off, the
// settings that shape log output pinned, no prompts, no optional locks and
// an empty standard input; answers standard output.
std::expected<std::string, GitError> git(const fs::path& folder, const std::vector<std::string>& args);

// Replaces the git program (none: git is not installed), for tests.
void set_git_program(std::optional<fs::path> program);
// The time limit of one git run (60 s; ten times that for history reads).
void set_git_limit(std::chrono::seconds limit);
// How long a git run may go without output before it is stopped (60 s).
void set_git_stall_limit(std::chrono::seconds limit);
// The options of `log` and `diff-tree` that make their diffs the same
// whatever the user's configuration (colour, external diff and textconv,
// submodule format, order, algorithm, prefixes, signatures, encoding).
std::vector<std::string> pinned_diff_options();

// "<slug>-<6 hex>" from the display name and the root path.
std::string make_project_id(std::string_view name, std::string_view root);

Result<Project> add_project(const fs::path& root, const fs::path& path);
Result<uint64_t> sync_project(const fs::path& root, std::string_view id);
Status remove_project(const fs::path& root, std::string_view id);

// Blocking bodies of project_add and project_sync; they emit "journal-updated".
Result<Project> project_add(const host::AppHandle& app, const fs::path& root, const fs::path& path);
Result<Project> project_sync(const host::AppHandle& app, const fs::path& root, std::string_view id);

// The "journal-poll" thread: every project synced, each on a blocking-pool
// worker of its own so a hung git holds only its project, then 60 s of
// sleep; a project whose sync is still under way is left for the next round.
void start_poller(const host::AppHandle& app);

// ---- entries typed by the user ----

Result<Entry> note_entry(std::string_view text);
Result<Entry> meeting_entry(std::string_view title, const std::vector<std::string>& lines);

// Newest first; with `before`, entries older than that second, or, with
// `before_id` too, the entries after that one in this order.
std::vector<Entry> list_page(std::vector<Entry> stored, std::optional<uint64_t> limit, std::optional<uint64_t> before,
                             const std::optional<std::string>& before_id);

}  // namespace journal

namespace dispatch {
class Dispatcher;
}

namespace journal {
void register_commands(dispatch::Dispatcher& d);
}

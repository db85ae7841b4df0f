// The git program: finding it once, running it without prompts, and the
// project operations built on it (add, sync, remove, the poller).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_set>

#include "projects/import.h"
#include "projects/journal.h"
#include "util/git_env.h"
#include "util/log.h"
#include "util/process.h"
#include "util/tasks.h"
#include "util/text.h"

namespace journal {

namespace {

// The program is looked up once per process; a git installed later is seen
// after a restart.
struct GitBin {
  std::mutex m;
  bool looked_up = false;
  std::optional<fs::path> path;
};
GitBin& bin() {
  static GitBin b;
  return b;
}

bool executable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The search path first, then the usual place (desktop sessions may start
// us with a short PATH).
std::optional<fs::path> find_git() {
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (!dir.empty() && dir.front() == '/' && executable(fs::path(dir) / "git")) return fs::path(dir) / "git";
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (executable("/usr/bin/git")) return fs::path("/usr/bin/git");
  return std::nullopt;
}

std::optional<fs::path> git_program() {
  auto& b = bin();
  std::lock_guard lk(b.m);
  if (!b.looked_up) {
    b.path = find_git();
    b.looked_up = true;
  }
  return b.path;
}

std::string sys_error(int err) { return std::strerror(err); }

using util::trimmed;

}  // namespace

void set_git_program(std::optional<fs::path> program) {
  auto& b = bin();
  std::lock_guard lk(b.m);
  b.path = std::move(program);
  b.looked_up = true;
}

namespace {
std::atomic<int64_t> g_limit_secs{60};
std::atomic<int64_t> g_stall_secs{60};

// Git on a stalled network mount can hang for good; every run has a time
// limit, the history reads a longer one. A history read that goes silent
// (a promisor remote that accepts and never answers) ends at the stall
// limit instead of waiting out its whole allowance.
std::chrono::seconds run_limit(bool history) {
  return std::chrono::seconds(g_limit_secs.load() * (history ? 10 : 1));
}

std::expected<std::string, GitError> run_git(const fs::path& folder, const std::vector<std::string>& args,
                                             std::chrono::seconds limit,
                                             std::function<void(std::string_view)> on_out = {},
                                             std::shared_ptr<util::InputFeed> in = {}) {
  auto program = git_program();
  if (!program) return std::unexpected(GitError{});
  // The user's configuration must not change what the records read: these
  // pin what no command-line option of log and diff-tree covers.
  std::vector<std::string> argv = {"--no-pager", "-C", folder.string(),
                                   "-c", "core.quotepath=off", "-c", "color.ui=never",
                                   "-c", "credential.helper=", "-c", "core.attributesFile=/dev/null",
                                   "-c", "core.abbrev=auto", "-c", "diff.renames=true",
                                   "-c", "diff.renameLimit=1000", "-c", "diff.suppressBlankEmpty=false",
                                   "-c", "diff.noprefix=false", "-c", "diff.mnemonicPrefix=false",
                                   "-c", "log.showRoot=true", "-c", "log.showSignature=false",
                                   "-c", "i18n.logOutputEncoding=UTF-8",
                                   "-c", "core.bigFileThreshold=512m"};  // above it a file has no lines
  argv.insert(argv.end(), args.begin(), args.end());
  util::ProcessOptions opt;
  // Only the repository's own configuration is read besides the pins: a
  // setting the pins do not name (a diff driver's, one git adds later) is
  // off, whatever the user's and the system's files say; the folder alone
  // says which repository is read. What ssh needs for a promisor's fetch
  // (its agent, HOME) stays.
  util::isolate_git(opt);
  opt.env.insert(opt.env.end(), {{"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_ASKPASS", "/bin/false"},
                                 {"SSH_ASKPASS", "/bin/false"}, {"GIT_SSH_COMMAND", "ssh -o BatchMode=yes"},
                                 {"GIT_DIFF_OPTS", ""}});
  opt.timeout = limit;
  std::chrono::seconds stall(g_stall_secs.load());
  if (stall < limit) opt.idle_timeout = stall;
  opt.on_out = std::move(on_out);
  opt.in = std::move(in);
  auto run = util::run_process(program->string(), argv, opt);
  if (!run) {
    if (run.error() == ENOENT) return std::unexpected(GitError{});
    return std::unexpected(GitError{sys_error(run.error())});
  }
  if (run->timed_out) {
    std::string what = args.empty() ? "" : " " + args.front();
    if (run->stalled)
      return std::unexpected(GitError{fmt::format("git{} gave no output for {} s", what, stall.count()), true});
    return std::unexpected(GitError{fmt::format("git{} did not finish within {} s", what, limit.count()), true});
  }
  if (run->status != 0) return std::unexpected(GitError{cut_chars(trimmed(utf8_lossy(run->err)), 300)});
  return utf8_lossy(std::move(run->out));
}

bool history_run(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "log" || args[0] == "show" || args[0] == "rev-list");
}
}  // namespace

void set_git_limit(std::chrono::seconds limit) { g_limit_secs = limit.count(); }
void set_git_stall_limit(std::chrono::seconds limit) { g_stall_secs = limit.count(); }

std::vector<std::string> pinned_diff_options() {
  return {"--no-color",     "--no-ext-diff",           "--no-textconv",      "--submodule=short",
          "--no-relative",  "--ignore-submodules=none", "--diff-algorithm=myers", "--indent-heuristic",
          "--inter-hunk-context=0", "-O/dev/null",     "--no-notes",         "--no-show-signature",
          "--encoding=UTF-8",        "--src-prefix=a/",    "--dst-prefix=b/"};
}

std::expected<std::string, GitError> git(const fs::path& folder, const std::vector<std::string>& args) {
  return run_git(folder, args, run_limit(history_run(args)));
}

std::string make_project_id(std::string_view name, std::string_view root) {
  std::string dashed;
  for (char32_t c : util::decode_utf8(util::to_lower(name))) {
    bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    dashed += ascii_alnum ? static_cast<char>(c) : '-';
  }
  std::string slug;
  size_t pos = 0;
  while (pos <= dashed.size()) {
    size_t dash = dashed.find('-', pos);
    if (dash == std::string::npos) dash = dashed.size();
    if (dash > pos) {
      if (!slug.empty()) slug += '-';
      slug.append(dashed, pos, dash - pos);
    }
    pos = dash + 1;
  }
  if (slug.size() > 32) slug.resize(32);
  if (slug.empty()) slug = "project";
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : root) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return fmt::format("{}-{:06x}", slug, h & 0xffffff);
}

Result<Project> add_project(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  fs::path folder = path;
  if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) folder = folder.parent_path();
  if (folder.empty() || !fs::is_directory(folder, ec)) return Err("not-found");
  auto top = git(folder, {"rev-parse", "--show-toplevel"});
  if (!top) return Err(top.error().text ? "not-git" : "no-git");
  // Only git's line feed goes: a folder name may end in white space.
  std::string repo = *top;
  if (repo.ends_with('\n')) repo.pop_back();

  std::lock_guard lk(LOCK);
  auto list = load_projects(root);
  for (const auto& p : list)
    if (p.path == repo) return p;
  std::string name = utf8_lossy(fs::path(repo).filename().string());
  if (name.empty()) name = repo;
  Project p;
  p.id = make_project_id(name, repo);
  p.name = name;
  p.path = repo;
  p.added = now();
  p.status = "ok";
  list.push_back(p);
  TRY_STATUS(save_projects(root, list));
  return p;
}

namespace {
// What git printed for a failed lookup that needs no second run to explain.
bool settled(const GitError& e) { return !e.text || e.timed_out; }

void set_git_failure(const fs::path& root, std::string_view id, const GitError& e) {
  if (!e.text) set_status(root, id, "no-git", "");
  else set_status(root, id, "error", *e.text);
}

std::vector<std::string> lines_in(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    if (nl > pos) out.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Stores the import under the lock, unless the project went meanwhile
// (removed during the git runs: nothing of it may come back).
Result<uint64_t> store_import(const fs::path& root, std::string_view id, const std::string& head,
                              std::vector<Entry> fresh) {
  std::string failure;
  {
    std::lock_guard lk(LOCK);
    auto list = load_projects(root);
    auto p = std::find_if(list.begin(), list.end(), [&](const Project& x) { return x.id == id; });
    if (p == list.end()) return Err("Project not found");
    auto journal = load_journal(root, id);
    // Another import may have stored some of these since the set was built.
    auto stored = known_hashes(journal);
    size_t before = journal.size();
    for (auto& e : fresh) {
      const std::string& h = e.meta["hash"].get_ref<const std::string&>();
      if (stored.insert(h).second) journal.push_back(std::move(e));
    }
    uint64_t added = journal.size() - before;
    size_t count = journal.size();
    Status saved = added > 0 ? save_journal(root, id, std::move(journal)) : Ok();
    if (saved) {
      p->last_commit = head;
      p->status = "ok";
      p->status_detail.clear();
      p->last_sync = now();
      p->entries = count;
      TRY_STATUS(save_projects(root, list));
      return added;
    }
    failure = saved.error();
  }
  // The project must not look fine while its journal cannot be written.
  set_status(root, id, "error", cut_chars(failure, 300));
  return Err(failure);
}
}  // namespace

Result<uint64_t> sync_project(const fs::path& root, std::string_view id) {
  Project project;
  {
    std::lock_guard lk(LOCK);
    project = TRY(get_project(root, id));
  }
  std::error_code ec;
  if (!fs::is_directory(project.path, ec)) {
    set_status(root, id, "missing", "");
    return 0;
  }
  const fs::path folder = project.path;
  auto head_out = git(folder, {"rev-parse", "--verify", "-q", "HEAD"});
  if (!head_out) {
    if (settled(head_out.error())) {
      set_git_failure(root, id, head_out.error());
    } else if (git(folder, {"rev-parse", "--git-dir"})) {
      set_status(root, id, "ok", "");  // a repository without commits
    } else {
      set_status(root, id, "not-git", *head_out.error().text);
    }
    return 0;
  }
  std::string head = trimmed(*head_out);
  if (project.last_commit == head) {
    set_status(root, id, "ok", "");
    return 0;
  }

  std::unordered_set<std::string> known;
  {
    std::lock_guard lk(LOCK);
    known = known_hashes(load_journal(root, id));
  }
  known.insert(project.hidden.begin(), project.hidden.end());

  // From the last import when it is still in HEAD's history; else (first
  // import, rewritten history) the newest 300 again.
  std::string tip = hex_hash(head) ? head : std::string("HEAD");
  std::vector<std::string> range;
  const auto& last = project.last_commit;
  if (last && hex_hash(*last) && git(folder, {"merge-base", "--is-ancestor", "--end-of-options", *last, tip}))
    range = {"--end-of-options", *last + ".." + tip};
  else
    range = {"-n", "300", "--end-of-options", tip};
  range.push_back("--");

  // The commits the log may name: a record naming any other is not trusted.
  std::vector<std::string> list_args = {"rev-list", "--no-merges"};
  list_args.insert(list_args.end(), range.begin(), range.end());
  auto listed = git(folder, list_args);
  if (!listed) {
    set_git_failure(root, id, listed.error());
    return 0;
  }
  std::unordered_set<std::string> in_range;
  for (auto& h : lines_in(*listed)) in_range.insert(std::move(h));

  // Two runs side by side: the log's numstat gives every commit's counts,
  // and diff-tree diffs only the small commits the log names to it as they
  // go by, for their excerpts. No patch of a large commit is printed.
  std::string marker = new_log_marker();
  auto feed = std::make_shared<util::InputFeed>();
  ExcerptReader excerpts(marker);
  std::expected<std::string, GitError> shown = std::unexpected(GitError{});
  util::Worker differ;
  auto started = differ.start("journal-diffs", [&](std::stop_token) {
    shown = run_git(folder, excerpt_args(marker), run_limit(true), [&](std::string_view b) { excerpts.feed(b); }, feed);
  });
  if (!started) {
    set_status(root, id, "error", started.error());
    return 0;
  }
  // Whatever ends this scope, diff-tree is not left waiting for input.
  struct Cancel {
    util::InputFeed& f;
    ~Cancel() { f.cancel(); }
  } cancel{*feed};

  std::vector<std::string> args = {"log",        "--no-merges", "--no-decorate", "--date=short",
                                   log_format(marker), "--numstat", "--no-mailmap"};
  auto pinned = pinned_diff_options();
  args.insert(args.end(), pinned.begin(), pinned.end());
  args.insert(args.end(), range.begin(), range.end());
  LogReader reader(marker, known, &in_range, [&](const std::string& h) { feed->put(h + "\n"); });
  auto log = run_git(folder, args, run_limit(true), [&](std::string_view bytes) { reader.feed(bytes); });
  std::vector<Entry> fresh = reader.finish();
  if (!log) {
    feed->cancel();
    differ.stop();
    set_git_failure(root, id, log.error());
    return 0;
  }
  feed->close();
  differ.stop();
  // As for a failed `git show`: the commits it did not print have no excerpt.
  if (!shown) util::log("journal", "sync {}: excerpts: {}", id, shown.error().text.value_or("git is not available"));
  auto diffs = excerpts.finish(shown.has_value());
  for (auto& e : fresh)
    if (auto it = diffs.find(e.meta["hash"].get<std::string>()); it != diffs.end()) e.meta["diff"] = std::move(it->second);
  return store_import(root, id, head, std::move(fresh));
}

Status remove_project(const fs::path& root, std::string_view id) {
  std::lock_guard lk(LOCK);
  auto list = load_projects(root);
  std::erase_if(list, [&](const Project& p) { return p.id == id; });
  TRY_STATUS(save_projects(root, list));
  if (!valid_id(id)) return Ok();
  std::error_code ec;
  fs::path dir = project_dir(root, id);
  if (fs::exists(fs::symlink_status(dir, ec))) {
    fs::remove_all(dir, ec);
    if (ec) return Err(ec.message());
  }
  return Ok();
}

namespace {
void emit_updated(const host::AppHandle& app, std::string_view id, uint64_t added) {
  util::Json payload = util::Json::object();
  payload["added"] = added;
  payload["projectId"] = std::string(id);
  (void)app.emit("journal-updated", payload);
}
}  // namespace

Result<Project> project_add(const host::AppHandle& app, const fs::path& root, const fs::path& path) {
  Project p = TRY(add_project(root, path));
  uint64_t added = TRY(sync_project(root, p.id));
  emit_updated(app, p.id, added);
  return get_project(root, p.id);
}

Result<Project> project_sync(const host::AppHandle& app, const fs::path& root, std::string_view id) {
  uint64_t added = TRY(sync_project(root, id));
  if (added > 0) emit_updated(app, id, added);
  return get_project(root, id);
}

void start_poller(const host::AppHandle& app) {
  // The ids whose sync is under way: one project never waits for another's
  // git, and a hung one is not started twice.
  struct Busy {
    std::mutex m;
    std::unordered_set<std::string> ids;
  };
  auto busy = std::make_shared<Busy>();
  // The module's one poller, stopped and joined at exit.
  static util::Worker poller;
  (void)poller.start("journal-poll", [app, busy](std::stop_token stop) {
    do {
      if (auto root = data_root(app)) {
        for (const auto& p : load_projects(*root)) {
          if (stop.stop_requested()) return;
          {
            std::lock_guard lk(busy->m);
            if (!busy->ids.insert(p.id).second) continue;
          }
          util::blocking_pool().post([app, busy, root = *root, id = p.id] {
            try {
              auto added = sync_project(root, id);
              if (!added) util::log("journal", "sync {}: {}", id, added.error());
              else if (*added > 0) emit_updated(app, id, *added);
            } catch (const std::exception& e) {
              util::log("journal", "sync {}: {}", id, e.what());
            }
            std::lock_guard lk(busy->m);
            busy->ids.erase(id);
          });
        }
      }
    } while (util::sleep_for(stop, std::chrono::seconds(60)));
  });
}

}  // namespace journal

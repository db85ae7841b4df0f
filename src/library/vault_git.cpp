#include "library/vault_git.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "translate/siphash.h"
#include "util/git_env.h"
#include "util/process.h"
#include "util/text.h"

namespace vault {

namespace {

std::atomic<int64_t> g_limit_secs{90};

// Unicode white space, not only ASCII; malformed bytes as U+FFFD.
std::string trimmed(std::string_view s) { return util::lossy_utf8(util::trim(s)); }

// The schemes git is allowed to use, also handed to git itself so that no
// redirect or submodule reaches another transport.
std::vector<std::string> allowed_schemes() {
  std::vector<std::string> out = {"https", "ssh", "git"};
  if (const char* extra = std::getenv("PARLAVO_VAULT_GIT_PROTOCOLS")) {
    std::string_view rest(extra);
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view s = rest.substr(0, colon);
      if (!s.empty()) out.emplace_back(s);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return out;
}

// The line of git's complaint that says what failed. After a transport
// failure git closes with "Could not read from remote repository." and two
// lines of advice; the reason (ssh's own line) comes before them.
std::string complaint(std::string_view err) {
  std::string text = util::lossy_utf8(err);
  std::vector<std::string> lines;
  for (auto line : util::split_lines(text))
    if (std::string_view t = util::trim(line); !t.empty()) lines.emplace_back(t);
  if (lines.empty()) return "failed";
  for (size_t i = lines.size(); i-- > 1;)
    if (lines[i] == "fatal: Could not read from remote repository.") return lines[i - 1];
  return lines.back();
}

// A branch must be a branch name, never an option or a revision expression.
Status check_branch(std::string_view branch) {
  if (branch.empty()) return Ok();
  std::string b(branch);
  if (b.starts_with('-') || !git(std::nullopt, {"check-ref-format", "--branch", b}))
    return Err("Not a valid branch name: {}", b);
  return Ok();
}

// Killed in the first check after the limit has passed in whole seconds.
std::chrono::milliseconds outside_limit() { return std::chrono::seconds(g_limit_secs.load() + 1); }

// The user's settings for reaching a remote (credential helpers and user
// names, http proxies, certificates and headers, url rewrites) from the
// global and system files, as git itself reads them: with those files off,
// a private remote is still reached and signed in to the user's way. Every
// other setting of theirs stays off. Handed over in the environment, not on
// a command line another user can read.
std::vector<std::pair<std::string, std::string>> remote_settings() {
  util::ProcessOptions opt;
  opt.search_path = true;
  opt.env = {{"GIT_TERMINAL_PROMPT", "0"}};
  opt.unset = util::git_foreign_variables();
  // Local files only: a lookup that hangs must not hold the sync long.
  opt.timeout = std::min<std::chrono::milliseconds>(outside_limit(), std::chrono::seconds(10));
  auto run = util::run_process("git", {"config", "--show-scope", "-z", "--includes", "--get-regexp", "^(credential|http|url)\\."},
                               opt);
  std::vector<std::pair<std::string, std::string>> out;
  if (!run || run->timed_out || run->status != 0) return out;
  // "scope NUL key LF value NUL", a key without a value meaning true.
  std::string_view rest(run->out);
  while (!rest.empty()) {
    size_t a = rest.find('\0');
    if (a == std::string_view::npos) break;
    size_t b = rest.find('\0', a + 1);
    if (b == std::string_view::npos) break;
    std::string_view scope = rest.substr(0, a), entry = rest.substr(a + 1, b - a - 1);
    rest.remove_prefix(b + 1);
    if (scope != "global" && scope != "system") continue;
    size_t nl = entry.find('\n');
    out.emplace_back(std::string(entry.substr(0, nl)),
                     nl == std::string_view::npos ? std::string("true") : std::string(entry.substr(nl + 1)));
  }
  return out;
}

}  // namespace

void set_git_limit(std::chrono::seconds limit) { g_limit_secs = limit.count(); }

std::string clone_folder_name(std::string_view address) {
  std::string bytes = trimmed(address);
  bytes += '\xff';
  return fmt::format("git-{:016x}", siphash::siphash13(0, 0, bytes));
}

Result<fs::path> git_dir(const host::AppHandle& app, std::string_view address) {
  fs::path local = TRY(app.app_local_data_dir());
  return local / "vaults" / clone_folder_name(address);
}

Status check_address(std::string_view address) {
  std::string a = trimmed(address);
  auto bad = [&] { return Err("Only https://, ssh:// and git:// repository addresses are supported: {}", a); };
  if (a.empty() || a.starts_with('-')) return bad();
  size_t sep = a.find("://");
  if (sep == std::string::npos) {
    // The scp form user@host:path is ssh; a local path or a
    // "transport::address" form is not accepted.
    size_t colon = a.find(':');
    if (colon == std::string::npos || colon == 0 || a.substr(0, colon).find('/') != std::string::npos ||
        a.compare(colon, 2, "::") == 0)
      return bad();
    return Ok();
  }
  std::string scheme = util::to_lower(a.substr(0, sep));
  for (const auto& s : allowed_schemes())
    if (scheme == s) return Ok();
  return bad();
}

Result<std::string> git(const std::optional<fs::path>& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (dir) argv = {"-C", dir->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string protocols;
  for (const auto& s : allowed_schemes()) protocols += (protocols.empty() ? "" : ":") + s;
  std::string first = args.empty() ? "" : args.front();
  util::ProcessOptions opt;
  opt.search_path = true;
  // The clone reads the same whatever the user's settings and the
  // environment we were started in (a filter or hook their files name, a
  // GIT_DIR from a hook): see isolate_git.
  util::isolate_git(opt);
  // An askpass helper from the desktop's environment would open a dialog
  // on every periodic sync: an empty GIT_ASKPASS makes git skip core.askPass
  // and SSH_ASKPASS too, and ssh is told never to ask.
  opt.env.insert(opt.env.end(), {{"GIT_ASKPASS", ""},
                                 {"SSH_ASKPASS", ""},
                                 {"GIT_SSH_COMMAND", "ssh -o BatchMode=yes -o ConnectTimeout=15"},
                                 {"GIT_ALLOW_PROTOCOL", protocols}});
  if (first == "clone" || first == "fetch") {
    auto creds = remote_settings();
    opt.env.emplace_back("GIT_CONFIG_COUNT", std::to_string(creds.size()));
    for (size_t i = 0; i < creds.size(); ++i) {
      opt.env.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", i), std::move(creds[i].first));
      opt.env.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", i), std::move(creds[i].second));
    }
  }
  opt.timeout = outside_limit();
  auto run = util::run_process("git", argv, opt);
  if (!run) return Err("git isn't installed ({})", std::strerror(run.error()));
  if (run->timed_out) return Err("git {} timed out", first);
  if (run->status != 0) return Err("git {}: {}", first, complaint(run->err));
  return util::trimmed(util::lossy_utf8(run->out));
}

Result<std::string> git_update(std::string_view address, std::string_view branch, const fs::path& dir) {
  std::string url = trimmed(address);
  std::string b(util::trim(branch));
  TRY_STATUS(check_address(url));
  TRY_STATUS(check_branch(b));
  std::error_code ec;
  if (fs::is_directory(dir / ".git", ec)) {
    TRY(git(dir, {"fetch", "--depth", "1", "--quiet", "origin", b.empty() ? "HEAD" : b}));
    TRY(git(dir, {"reset", "--hard", "--quiet", "FETCH_HEAD"}));
    TRY(git(dir, {"clean", "-fdq"}));
    return git(dir, {"rev-parse", "--short", "HEAD"});
  }
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return Err(ec.message());
  fs::remove_all(dir, ec);  // a half-finished earlier clone goes
  std::vector<std::string> args = {"clone", "--depth", "1", "--quiet"};
  if (!b.empty()) args.insert(args.end(), {"--branch", b});
  args.insert(args.end(), {"--", url, dir.string()});
  TRY(git(std::nullopt, args));
  return git(dir, {"rev-parse", "--short", "HEAD"});
}

Status mount_share(std::string_view address) {
  std::string a(util::trim(address));
  if (a.empty()) return Err("No share address saved (e.g. smb://nas.local/vault)");
  util::ProcessOptions opt;
  opt.search_path = true;
  opt.timeout = outside_limit();
  auto run = util::run_process("gio", {"mount", "--", a}, opt);
  if (!run) return Err("could not mount {}: {}", address, std::strerror(run.error()));
  if (run->timed_out) return Err("could not mount {} (timed out)", address);
  if (run->status == -1) return Err("could not mount {} (ended by a signal)", address);
  if (run->status != 0) return Err("could not mount {} (exit status: {})", address, run->status);
  return Ok();
}

}  // namespace vault

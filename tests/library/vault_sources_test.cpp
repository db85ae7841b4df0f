// The vault's git runner and clone, and the share mount, against a bare
// repository made here and fake programs on the search path.
#include <chrono>

#include <httplib.h>

#include "http_support.h"
#include "library/vault_git.h"
#include "vault_support.h"

using namespace vault;

namespace {

struct VaultSources : ::testing::Test {
  TempDir tmp;
  EnvGuard protocols{"PARLAVO_VAULT_GIT_PROTOCOLS", "file"};
  ~VaultSources() override { set_git_limit(std::chrono::seconds(90)); }
};

}  // namespace

TEST(VaultClone, FolderNameFromTheTrimmedAddress) {
  EXPECT_EQ(clone_folder_name("abc"), "git-ef09e0f4895a251d");
  EXPECT_EQ(clone_folder_name(" \tabc\u00a0\n"), "git-ef09e0f4895a251d");
  EXPECT_NE(clone_folder_name("abd"), "git-ef09e0f4895a251d");
}

TEST(VaultClone, OnlyRemoteAddressesAreCloned) {
  struct Case {
    std::string address;
    bool ok;
  } cases[] = {
      {"https://example.com/team/notes.git", true},
      {"ssh://git@example.com/notes.git", true},
      {"git://example.com/notes.git", true},
      {"git@example.com:team/notes.git", true},
      {"file:///tmp/notes.git", false},  // not without the setting
      {"ext::sh -c touch% /tmp/pwned", false},
      {"/home/me/notes", false},
      {"-uhttps://example.com/x", false},
      {"--upload-pack=touch /tmp/x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_address(c.address).has_value(), c.ok) << c.address;
  EXPECT_EQ(check_address("/home/me/notes").error(),
            "Only https://, ssh:// and git:// repository addresses are supported: /home/me/notes");
}

TEST_F(VaultSources, CloneThenUpdateFollowsTheRemote) {
  Repo repo(tmp.path);
  fs::path dir = tmp.path / "data/vaults" / clone_folder_name(repo.url());
  auto head = git_update(repo.url(), "", dir);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*head, repo.head());
  EXPECT_EQ(slurp(dir / "Welcome.md"), "# Welcome\n");

  // Local edits and stray files go; the new commit comes.
  put_file(dir / "Welcome.md", "changed here\n");
  put_file(dir / "stray/new.md", "untracked\n");
  repo.commit("Second.md", "# Second\n", "second");
  repo.push();
  head = git_update(repo.url(), " main ", dir);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*head, repo.head());
  EXPECT_EQ(slurp(dir / "Welcome.md"), "# Welcome\n");
  EXPECT_TRUE(fs::exists(dir / "Second.md"));
  EXPECT_FALSE(fs::exists(dir / "stray"));

  // A folder left without `.git` by an interrupted clone is cloned afresh.
  fs::remove_all(dir / ".git");
  put_file(dir / "leftover.md", "x");
  head = git_update(repo.url(), "other", dir);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*head, repo.head("other"));
  EXPECT_FALSE(fs::exists(dir / "leftover.md"));
  EXPECT_FALSE(fs::exists(dir / "Second.md"));  // "other" is the first commit
}

TEST_F(VaultSources, BadBranchesAndFailedClones) {
  Repo repo(tmp.path);
  fs::path dir = tmp.path / "clone";
  for (std::string b : {"--upload-pack=touch x", "a..b", "-x", "main~1"})
    EXPECT_EQ(git_update(repo.url(), b, dir).error(), "Not a valid branch name: " + b);
  EXPECT_FALSE(fs::exists(dir));
  auto r = git_update("file://" + (tmp.path / "nothing.git").string(), "", dir);
  ASSERT_FALSE(r);
  // The line that names the fault, not git's advice after it.
  EXPECT_EQ(r.error(), "git clone: fatal: '" + (tmp.path / "nothing.git").string() +
                           "' does not appear to be a git repository");
  r = git_update(repo.url(), "nosuch", dir);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("git clone: ")) << r.error();
}

TEST_F(VaultSources, FakeGitErrorsAndTheTimeLimit) {
  FakeBin bin(tmp.path / "bin");
  fs::create_directories(tmp.path / "clone/.git");
  struct Case {
    std::string script;
    std::string want;
  } cases[] = {
      {"exit 1\n", "git fetch: failed"},
      {"printf 'warning: one\\nfatal: the real reason  \\n\\n\\r\\n' >&2; exit 128\n", "git fetch: fatal: the real reason"},
      {"printf '\\377bad\\n' >&2; exit 2\n", "git fetch: \ufffdbad"},
      // The environment a run gets: no prompts, SSH in batch mode, input empty.
      {"[ \"$GIT_TERMINAL_PROMPT\" = 0 ] || exit 3\n"
       "[ \"$GIT_SSH_COMMAND\" = 'ssh -o BatchMode=yes -o ConnectTimeout=15' ] || exit 3\n"
       "read line && exit 3\n"
       "echo \"$@\" >&2; exit 1\n",
       "git fetch: -C " + (tmp.path / "clone").string() + " fetch --depth 1 --quiet origin HEAD"},
  };
  for (const auto& c : cases) {
    bin.add("git", c.script);
    EXPECT_EQ(git_update("https://example.com/x.git", "", tmp.path / "clone").error(), c.want) << c.script;
  }

  // A big answer is drained while git runs.
  bin.add("git", "head -c 300000 /dev/zero | tr '\\0' a\n");
  auto big = git(std::nullopt, {"log"});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 300000u);

  // Killed after the limit in whole seconds has passed, with whatever it started.
  set_git_limit(std::chrono::seconds(1));
  bin.add("git", "sleep 30 &\nsleep 30\n");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(git(tmp.path, {"fetch", "origin"}).error(), "git fetch timed out");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(secs, 1.9);
  EXPECT_LT(secs, 6.0);

  FakeBin none(tmp.path / "empty", false);
  EXPECT_EQ(git(std::nullopt, {"status"}).error(), "git isn't installed (No such file or directory)");
}

TEST_F(VaultSources, ShareMount) {
  EXPECT_EQ(mount_share("  ").error(), "No share address saved (e.g. smb://nas.local/vault)");
  FakeBin bin(tmp.path / "bin");
  bin.add("gio", fmt::format("echo \"$@\" > '{}'\n", (tmp.path / "args").string()));
  ASSERT_TRUE(mount_share(" smb://nas/notes "));
  EXPECT_EQ(slurp(tmp.path / "args"), "mount -- smb://nas/notes\n");
  bin.add("gio", "exit 2\n");
  EXPECT_EQ(mount_share("smb://nas/notes ").error(), "could not mount smb://nas/notes  (exit status: 2)");
  // The mounter gets the git limit.
  set_git_limit(std::chrono::seconds(1));
  bin.add("gio", "sleep 30\n");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(mount_share("smb://nas/notes").error(), "could not mount smb://nas/notes (timed out)");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
  FakeBin none(tmp.path / "empty", false);
  EXPECT_EQ(mount_share("smb://nas/notes").error(), "could not mount smb://nas/notes: No such file or directory");
}

// No git run may ask for a password: not through an askpass helper the
// desktop put in the environment, not through ssh.
TEST_F(VaultSources, NoPasswordPromptsFromTheEnvironment) {
  httplib::Server svr;
  svr.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"notes\"");
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  ServerThread running(svr);
  EnvGuard http{"PARLAVO_VAULT_GIT_PROTOCOLS", "file:http"};
  EnvGuard no_config{"GIT_CONFIG_GLOBAL", "/dev/null"};
  fs::path asked = tmp.path / "asked";
  fs::path helper = tmp.path / "askpass";
  put_file(helper, fmt::format("#!/bin/sh\necho \"$1\" >> '{}'\necho secret\n", asked.string()));
  ::chmod(helper.c_str(), 0755);
  for (const char* var : {"GIT_ASKPASS", "SSH_ASKPASS"}) {
    EnvGuard set{var, helper.string()};
    auto r = git_update(fmt::format("http://127.0.0.1:{}/notes.git", port), "", tmp.path / "clone");
    ASSERT_FALSE(r) << var;
    EXPECT_FALSE(fs::exists(asked)) << var << ": " << slurp(asked);
    EXPECT_NE(r.error().find("could not read Username"), std::string::npos) << r.error();
  }

  // ssh is told the same, whatever the environment says.
  FakeBin bin(tmp.path / "bin");
  fs::path seen = tmp.path / "ssh-saw";
  bin.add("ssh", fmt::format("echo \"$SSH_ASKPASS_REQUIRE|$SSH_ASKPASS|$*\" > '{}'\n"
                             "echo 'git@127.0.0.1: Permission denied (publickey).' >&2; exit 255\n",
                             seen.string()));
  EnvGuard ssh_askpass{"SSH_ASKPASS", helper.string()};
  EnvGuard force{"SSH_ASKPASS_REQUIRE", "force"};
  auto r = git_update("ssh://git@127.0.0.1/notes.git", "", tmp.path / "clone");
  ASSERT_FALSE(r);
  std::string saw = slurp(seen);
  EXPECT_TRUE(saw.starts_with("never||")) << saw;
  EXPECT_NE(saw.find("-o BatchMode=yes"), std::string::npos) << saw;
  // The line that says what failed, not git's closing advice.
  EXPECT_EQ(r.error(), "git clone: git@127.0.0.1: Permission denied (publickey).");
}

TEST_F(VaultSources, SshFailuresSayWhatFailed) {
  int port = dead_port();
  auto r = git_update(fmt::format("ssh://git@127.0.0.1:{}/notes.git", port), "", tmp.path / "clone");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("git clone: ssh: connect to host 127.0.0.1 port {}: Connection refused", port));
}

// What the app inherits from the shell or hook that started it: a GIT_DIR
// naming another repository, and a ~/.gitconfig whose filter the vault's
// attributes name and whose hooks folder runs on checkout. The clone is
// the remote's own; only the user's credential helper still signs in.
TEST_F(VaultSources, GitsEnvironmentAndTheUsersSettingsLeaveTheCloneAlone) {
  Repo repo(tmp.path);
  repo.commit(".gitattributes", "*.md filter=shout\n", "attributes");
  repo.push();
  Repo other(tmp.path / "other");
  fs::path home = tmp.path / "home";
  fs::path ran = tmp.path / "hook-ran";
  put_file(home / "hooks/post-checkout", fmt::format("#!/bin/sh\ntouch '{}'\n", ran.string()));
  ::chmod((home / "hooks/post-checkout").c_str(), 0755);
  put_file(home / ".gitconfig", fmt::format("[filter \"shout\"]\n\tsmudge = tr a-z A-Z\n[core]\n\thooksPath = {}\n"
                                            "[credential]\n\thelper = \"!f() {{ echo username=lan; echo password=sekrit; }}; f\"\n",
                                            (home / "hooks").string()));
  // The test's own git runs (the commits) see none of it.
  auto update = [&](const std::string& address, const fs::path& dir) {
    EnvGuard fake_home{"HOME", home.string()};
    EnvGuard global{"GIT_CONFIG_GLOBAL", (home / ".gitconfig").string()};
    EnvGuard elsewhere{"GIT_DIR", (other.work / ".git").string()};
    return git_update(address, "", dir);
  };

  fs::path dir = tmp.path / "clone";
  auto head = update(repo.url(), dir);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*head, repo.head());
  EXPECT_EQ(slurp(dir / "Welcome.md"), "# Welcome\n");
  EXPECT_FALSE(fs::exists(ran));
  repo.commit("Second.md", "# Second\n", "second");
  repo.push();
  head = update(repo.url(), dir);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*head, repo.head());
  EXPECT_EQ(slurp(dir / "Second.md"), "# Second\n");
  EXPECT_FALSE(fs::exists(ran));

  // The helper the user's file names answers git's question for an address.
  httplib::Server svr;
  std::mutex m;
  std::vector<std::string> seen;
  svr.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(m);
    seen.push_back(req.get_header_value("Authorization"));
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"notes\"");
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  ServerThread running(svr);
  EnvGuard http{"PARLAVO_VAULT_GIT_PROTOCOLS", "file:http"};
  auto r = update(fmt::format("http://127.0.0.1:{}/notes.git", port), tmp.path / "private");
  ASSERT_FALSE(r);
  std::lock_guard lk(m);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Basic bGFuOnNla3JpdA=="), seen.end());
}

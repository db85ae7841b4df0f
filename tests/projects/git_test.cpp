// Importing git history into journals, on scratch repositories made by the test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "git_repo.h"
#include "projects/import.h"
#include "projects/journal.h"
#include "test_support.h"
#include "util/files.h"
#include "util/process.h"
#include "util/text.h"

namespace fs = std::filesystem;
using util::Json;

namespace {
// Each test runs in its own temporary folder, holding the journal data under root and a scratch
// repository beside it. t is declared first because root and repo are initialised from its path,
// and it is destroyed last. The git program is a process-wide setting, so it is put back before
// and after each test; otherwise a wrapper left by one test would serve the next.
struct GitImport : ::testing::Test {
  TempDir t;
  fs::path root = t.path / "data";
  GitRepo repo{t.path / "My App"};
  void SetUp() override { journal::set_git_program(fs::path("/usr/bin/git")); }
  void TearDown() override { journal::set_git_program(fs::path("/usr/bin/git")); }

  // A failed add is recorded as a test failure and yields an empty Project, so the test runs on
  // with an empty id instead of reading a value that is not there.
  journal::Project add() {
    auto p = journal::add_project(root, repo.dir);
    EXPECT_TRUE(p) << p.error();
    return p.value_or(journal::Project{});
  }
  // Returns the number of entries the sync added. An error result also gives 0, but EXPECT_TRUE
  // has failed by then, so a test that expects 0 cannot pass on an error. Git trouble such as a
  // missing program is not an error result here: it shows in the project's status.
  uint64_t sync(const std::string& id) {
    auto n = journal::sync_project(root, id);
    EXPECT_TRUE(n) << n.error();
    return n.value_or(0);
  }
  std::vector<journal::Entry> entries(const std::string& id) { return journal::load_journal(root, id); }
};

std::string repeat_lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}
}  // namespace

TEST_F(GitImport, CommitsBecomeExactEntries) {
  repo.write("hello.txt", "hello\n");
  // The sign-off, the indented co-author line and the "Generated with" line must all be gone from
  // the stored body, which is expected to be just "First body line.".
  std::string h1 = repo.commit("Add greeting\n\nFirst body line.\nSigned-off-by: Lan <lan@example.com>\n"
                               "  Co-authored-by: Minh <m@example.com>\nGenerated with some tool\n");
  std::string big;
  // File f0 gets one line and f8 gets nine, so the commit adds 1 + 2 + … + 9 = 45 lines. The sizes
  // all differ, which fixes the order of the summary: f8 down to f3 are named, and f2, f1 and f0
  // become "3 more".
  for (int i = 0; i < 9; ++i) repo.write("f" + std::to_string(i) + ".txt", repeat_lines(i + 1));
  std::string h2 = repo.commit("Nine files\n\nSigned-off-by: Lan <lan@example.com>");

  auto p = add();
  EXPECT_EQ(p.name, "My App");
  EXPECT_EQ(p.path, fs::canonical(repo.dir).string());
  EXPECT_EQ(p.id.substr(0, 7), "my-app-");
  EXPECT_EQ(sync(p.id), 2u);

  auto es = entries(p.id);
  ASSERT_EQ(es.size(), 2u);
  // The expected text is parsed and dumped again, so both sides pass through the same writer and
  // the layout of the literal does not matter. Doubled braces are fmt's escape for a single one.
  // The id takes ten digits of the hash and "short" takes seven, while the blob id ce01362 depends
  // on the content "hello" alone and can be written out.
  EXPECT_EQ(util::dump_json(to_json(es[0])),
            util::dump_json(Json::parse(fmt::format(
                R"({{"id":"c-{}","ts":1700000060,"kind":"commit","title":"Add greeting","body":"First body line.",)"
                R"("meta":{{"author":"Lan Tran","date":"2023-11-14","deletions":0,)"
                R"("diff":"diff --git a/hello.txt b/hello.txt\nnew file mode 100644\nindex 0000000..ce01362\n)"
                R"(--- /dev/null\n+++ b/hello.txt\n@@ -0,0 +1 @@\n+hello","files":1,"hash":"{}","insertions":1,)"
                R"("short":"{}","stat":"1 files changed, +1 -0: hello.txt +1"}}}})",
                h1.substr(0, 10), h1, h1.substr(0, 7)))));
  // Nine files: no diff; the summary names the six largest, the rest counted.
  EXPECT_EQ(es[1].body, "");
  EXPECT_FALSE(es[1].meta.contains("diff"));
  EXPECT_EQ(es[1].meta["stat"], "9 files changed, +45 -0: f8.txt +9, f7.txt +8, f6.txt +7, f5.txt +6, f4.txt +5, "
                                "f3.txt +4, … 3 more");
  EXPECT_EQ(es[1].meta["hash"], h2);

  auto stored = *journal::get_project(root, p.id);
  EXPECT_EQ(stored.last_commit, h2);
  EXPECT_EQ(stored.entries, 2u);
  EXPECT_EQ(stored.status, "ok");
  EXPECT_GT(stored.last_sync, 0u);
  EXPECT_EQ(sync(p.id), 0u);  // HEAD unchanged
}

TEST_F(GitImport, SmallCommitRulesForTheDiff) {
  repo.write("a.txt", repeat_lines(121));
  repo.commit("121 lines");
  // One file and one line are well within the limits, but nothing is left once the lock file is
  // excluded. The entry then has no "diff" key at all, rather than an empty one.
  repo.write("package-lock.json", "{}\n");
  repo.commit("lock only");
  // 119 lines and the picture's one make 120, the largest total that still gets an excerpt; the
  // 121 lines of the first commit are one too many. The picture counts towards the total although
  // its own section is left out of the excerpt.
  repo.write("b.txt", repeat_lines(119));
  repo.write("logo.svg", "<svg/>\n");
  repo.commit("119 lines and a one-line picture");
  // A single inserted line passes the limit on lines whatever its length, so here it is the limit
  // on characters that cuts the excerpt.
  repo.write("big.txt", std::string(3000, 'x') + "\n");
  repo.commit("one long line");
  auto p = add();
  EXPECT_EQ(sync(p.id), 4u);
  auto es = entries(p.id);
  ASSERT_EQ(es.size(), 4u);
  EXPECT_FALSE(es[0].meta.contains("diff"));
  EXPECT_FALSE(es[1].meta.contains("diff"));
  ASSERT_TRUE(es[2].meta.contains("diff"));
  std::string d = es[2].meta["diff"];
  EXPECT_NE(d.find("+++ b/b.txt"), std::string::npos);
  EXPECT_EQ(d.find("logo.svg"), std::string::npos);
  std::string cut = es[3].meta["diff"];
  // The sizes are in bytes: "…" takes three in UTF-8 and the line feed one, which gives the 4.
  EXPECT_EQ(cut.size(), 2400u + 4u);  // 2400 ASCII characters, a line feed and "…"
  EXPECT_EQ(cut.substr(cut.size() - 4), "\n…");
}

TEST_F(GitImport, AddingFindsTheRepositoryOnce) {
  repo.write("src/main.cpp", "int main() {}\n");
  repo.commit("main");
  auto p = add();
  // A file or a folder inside the repository leads to the repository's top level, so both calls
  // find the project that is already listed instead of adding a second one.
  auto again = journal::add_project(root, repo.dir / "src" / "main.cpp");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, p.id);
  ASSERT_TRUE(journal::add_project(root, repo.dir / "src"));
  EXPECT_EQ(journal::load_projects(root).size(), 1u);

  EXPECT_EQ(journal::add_project(root, t.path / "nowhere").error(), "not-found");
  fs::create_directories(t.path / "plain");
  EXPECT_EQ(journal::add_project(root, t.path / "plain").error(), "not-git");
  // No program configured and a configured path that does not exist are separate cases, and both
  // must end as "no-git".
  journal::set_git_program(std::nullopt);
  EXPECT_EQ(journal::add_project(root, repo.dir).error(), "no-git");
  journal::set_git_program(t.path / "no-such-git");
  EXPECT_EQ(journal::add_project(root, repo.dir).error(), "no-git");
}

TEST_F(GitImport, StatusesOfASync) {
  auto p = add();  // no commits yet
  EXPECT_EQ(sync(p.id), 0u);
  auto s = *journal::get_project(root, p.id);
  EXPECT_EQ(s.status, "ok");
  EXPECT_FALSE(s.last_commit);
  EXPECT_GT(s.last_sync, 0u);

  // A sync that cannot run git still returns a value, 0, and leaves the reason in the project's
  // status. The unknown id at the end of this test has no project to carry a status, so there the
  // result itself is the error.
  journal::set_git_program(std::nullopt);
  EXPECT_EQ(sync(p.id), 0u);
  EXPECT_EQ(journal::get_project(root, p.id)->status, "no-git");
  journal::set_git_program(fs::path("/usr/bin/git"));

  fs::remove_all(repo.dir / ".git");
  EXPECT_EQ(sync(p.id), 0u);
  s = *journal::get_project(root, p.id);
  EXPECT_EQ(s.status, "not-git");
  EXPECT_NE(s.status_detail.find("not a git repository"), std::string::npos) << s.status_detail;

  fs::remove_all(repo.dir);
  EXPECT_EQ(sync(p.id), 0u);
  EXPECT_EQ(journal::get_project(root, p.id)->status, "missing");
  EXPECT_EQ(journal::sync_project(root, "nope-000000").error(), "Project not found");
}

TEST_F(GitImport, ForcedPushAndDeletedCommitsStayOut) {
  repo.write("a.txt", "1\n");
  std::string h1 = repo.commit("one");
  repo.write("a.txt", "2\n");
  std::string h2 = repo.commit("two");
  auto p = add();
  EXPECT_EQ(sync(p.id), 2u);
  // Entry ids are "c-" and the first ten digits of the commit hash, so the entry can be named
  // without loading the journal. This deletion has to survive the sync that follows the rewrite.
  ASSERT_TRUE(journal::delete_entry(root, p.id, "c-" + h1.substr(0, 10)));

  // History rewritten: "two" replaced by "two again".
  repo.run({"reset", "-q", "--hard", h1});
  repo.write("a.txt", "3\n");
  std::string h3 = repo.commit("two again");
  EXPECT_EQ(sync(p.id), 1u);
  auto es = entries(p.id);
  std::vector<std::string> hashes;
  for (auto& e : es) hashes.push_back(e.meta["hash"]);
  // h1 was deleted by hand and must not come back, though it is still in the branch's history. h2
  // has left the branch but keeps its entry, since a sync does not take out what was imported
  // before. Only h3 is new, hence the 1 from the sync.
  EXPECT_EQ(hashes, (std::vector<std::string>{h2, h3}));
  EXPECT_EQ(journal::get_project(root, p.id)->last_commit, h3);
}

TEST_F(GitImport, ALastCommitFromTheFileIsCheckedBeforeGitSeesIt) {
  repo.write("a.txt", "1\n");
  repo.commit("one");
  auto p = add();
  auto list = journal::load_projects(root);
  fs::path trap = t.path / "written-by-git";
  // Handed to git log as it stands, this text would be read as an option and git would write its
  // output to the trap file. The sync must instead drop the value and read the whole history,
  // which gives the one entry.
  list[0].last_commit = "--output=" + trap.string();
  ASSERT_TRUE(journal::save_projects(root, list));
  EXPECT_EQ(sync(p.id), 1u);
  EXPECT_FALSE(fs::exists(trap));
  EXPECT_EQ(journal::get_project(root, p.id)->status, "ok");
}

TEST_F(GitImport, ConcurrentImportsStoreEachCommitOnce) {
  for (int i = 0; i < 40; ++i) {
    repo.write("a.txt", std::to_string(i) + "\n");
    repo.commit("c" + std::to_string(i));
  }
  auto p = add();
  std::vector<std::thread> ts;
  // The four syncs race for the same commits, so how many each of them stores depends on timing
  // and the results are ignored. The checks after the joins look at the sum of their work.
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { (void)journal::sync_project(root, p.id); });
  for (auto& th : ts) th.join();
  auto es = entries(p.id);
  std::set<std::string> ids;
  for (auto& e : es) ids.insert(e.id);
  // The two sizes work together: 40 entries rule out a lost or doubled commit only if there are
  // also 40 different ids. The project's own count must agree with the journal.
  EXPECT_EQ(es.size(), 40u);
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_EQ(journal::get_project(root, p.id)->entries, 40u);
}

TEST_F(GitImport, LaterSyncsReadOnlyWhatIsNew) {
  // A stand-in git that records its arguments, then runs the real one.
  fs::path record = t.path / "git-calls";
  fs::path wrapper = t.path / "git-wrapper";
  // "$*" puts the arguments of a call on one line of the record, while "$@" passes them on
  // unchanged, spaces included. The temporary stream closes the file at the end of the statement,
  // which matters because Linux refuses to execute a file that is still open for writing.
  std::ofstream(wrapper) << "#!/bin/sh\necho \"$*\" >> '" << record.string() << "'\nexec /usr/bin/git \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  journal::set_git_program(wrapper);

  repo.write("a.txt", "1\n");
  std::string h1 = repo.commit("one");
  auto p = add();
  EXPECT_EQ(sync(p.id), 1u);
  repo.write("a.txt", "2\n");
  repo.commit("two");
  // Clearing the record leaves the calls of the second sync alone in it. That sync must ask for
  // the range that starts after h1, and the option before the range stops git from taking a
  // revision for an option.
  fs::remove(record);
  EXPECT_EQ(sync(p.id), 1u);
  std::string calls = util::read_file(record).value_or("");
  EXPECT_NE(calls.find("--end-of-options " + h1 + ".."), std::string::npos) << calls;

  fs::remove(record);
  // With HEAD unchanged, asking git for its hash is enough and no log may run. The spaces in " log
  // " keep the search from matching those letters inside a longer word or path.
  EXPECT_EQ(sync(p.id), 0u);
  calls = util::read_file(record).value_or("");
  EXPECT_EQ(calls.find(" log "), std::string::npos) << calls;
  EXPECT_NE(calls.find("rev-parse --verify -q HEAD"), std::string::npos) << calls;
}

// The slug is lower case, with each run of other characters turned into one hyphen, none at the
// ends, and at most 32 characters. Letters outside ASCII are dropped: "Đồ án" keeps its "n", and
// "Проект" keeps nothing and falls back to "project". The last six digits come from the path, so
// the four cases under /tmp/x share 74426c.
TEST(JournalIds, SlugAndPathHash) {
  struct Case {
    std::string name, root, id;
  } cases[] = {
      {"My App", "/home/u/My App", "my-app-c582f3"},
      {"Đồ án", "/tmp/x", "n-74426c"},
      {"Проект", "/tmp/x", "project-74426c"},
      {std::string(40, 'a'), "/tmp/x", std::string(32, 'a') + "-74426c"},
      {"--A__b--", "/tmp/x", "a-b-74426c"},
  };
  for (const auto& c : cases) EXPECT_EQ(journal::make_project_id(c.name, c.root), c.id) << c.name;
}

TEST_F(GitImport, RemovingAProjectDeletesItsFolder) {
  repo.write("a.txt", "1\n");
  repo.commit("one");
  auto p = add();
  sync(p.id);
  ASSERT_TRUE(fs::exists(journal::project_dir(root, p.id)));
  ASSERT_TRUE(journal::remove_project(root, p.id));
  EXPECT_FALSE(fs::exists(journal::project_dir(root, p.id)));
  EXPECT_TRUE(journal::load_projects(root).empty());
  EXPECT_TRUE(fs::exists(repo.dir / "a.txt"));  // the user's folder is not ours
}

TEST_F(GitImport, AMessageCannotPlantEntries) {
  repo.write("a.txt", "1\n");
  std::string before = repo.commit("Before");
  repo.write("b.txt", "2\n");
  // The message imitates a finished record followed by a forged one, using the control characters
  // 0x1e and 0x1f as separators. The literals are split after these escapes because a hex escape
  // takes in as many hex digits as follow it: "\x1e" joined to "0123" would be a single, oversized
  // escape.
  std::string forged = repo.commit(
      "Looks harmless\n\nbody line\x1e" "0123456789abcdef0123456789abcdef01234567\x1f" "1\x1fMallory\x1f"
      "2099-01-01\x1f" "FORGED TITLE\x1f" "forged body\x1f");
  repo.write("c.txt", "3\n");
  std::string after = repo.commit("After");
  auto p = add();
  EXPECT_EQ(sync(p.id), 3u);
  auto es = entries(p.id);
  ASSERT_EQ(es.size(), 3u);
  std::vector<std::string> hashes, titles;
  for (auto& e : es) {
    hashes.push_back(e.meta["hash"]);
    titles.push_back(e.title);
    EXPECT_EQ(e.meta["author"], "Lan Tran");
    // Each small commit keeps its excerpt: no record upsets another's.
    EXPECT_TRUE(e.meta.contains("diff")) << e.title;
  }
  EXPECT_EQ(hashes, (std::vector<std::string>{before, forged, after}));
  EXPECT_EQ(titles, (std::vector<std::string>{"Before", "Looks harmless", "After"}));
  // The nine characters of "body line" are followed by the separator itself: it stays in the body
  // as plain text, and so does the forged record behind it.
  EXPECT_EQ(es[1].body.substr(0, 10), "body line\x1e");
  EXPECT_NE(es[1].body.find("FORGED TITLE"), std::string::npos);
}

// A stand-in git that runs the real one, except for the subcommand `when`,
// where it first runs `first` (shell).
fs::path git_wrapper(const fs::path& dir, const std::string& when, const std::string& first) {
  fs::path wrapper = dir / ("git-" + when);
  // All arguments are searched because the subcommand may come after options such as -C and a
  // path. The break makes `first` run at most once per call, and if `first` exits, the real git
  // does not run at all. The file is named after `when`, so a second wrapper for the same
  // subcommand in the same folder replaces the first.
  std::ofstream(wrapper) << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = " << when << " ] && { " << first
                         << "; break; }; done\nexec /usr/bin/git \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  return wrapper;
}

// The excerpts' run failing is a `git show` that failed: the commits are
// stored with their counts and no excerpt, the project is fine, and the
// program is not ended by writing to a run that has gone.
TEST_F(GitImport, AFailedExcerptRunLeavesTheExcerptsOut) {
  for (int i = 0; i < 40; ++i) {
    // Each commit adds one line to the end of the file of the commit before, so all forty have
    // exactly one insertion. That makes the counts easy to check when the excerpts are missing.
    repo.write("a.txt", repeat_lines(i + 1));
    repo.commit("change " + std::to_string(i));
  }
  auto p = add();
  // Only the run that produces the excerpts is made to fail. The log run, which gives the commits
  // and their counts, goes through to the real git.
  journal::set_git_program(git_wrapper(t.path, "diff-tree", "echo 'fatal: broken' >&2; exit 128"));
  EXPECT_EQ(sync(p.id), 40u);
  auto es = entries(p.id);
  ASSERT_EQ(es.size(), 40u);
  for (const auto& e : es) {
    EXPECT_FALSE(e.meta.contains("diff")) << e.title;
    EXPECT_EQ(e.meta["insertions"], 1u) << e.title;
  }
  EXPECT_EQ(journal::get_project(root, p.id)->status, "ok");
}

TEST_F(GitImport, ARemovedProjectStaysRemovedWhenItsSyncEnds) {
  repo.write("a.txt", "1\n");
  repo.commit("one");
  auto p = add();
  // Two files steer the race. The wrapper creates "started" when git log begins and then waits for
  // "go", so the project is certainly removed while its sync is in the middle of reading. The sync
  // thread writes `synced`, which is read only after the join.
  fs::path started = t.path / "started", go = t.path / "go";
  journal::set_git_program(git_wrapper(
      t.path, "log", "touch '" + started.string() + "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done"));
  std::optional<Result<uint64_t>> synced;
  std::thread th([&] { synced = journal::sync_project(root, p.id); });
  ASSERT_TRUE(wait_until("the sync's git log to start", [&] { return fs::exists(started); }, std::chrono::seconds(60)));
  ASSERT_TRUE(journal::remove_project(root, p.id));
  std::ofstream(go) << "";
  th.join();
  ASSERT_TRUE(synced);
  // The sync has commits to store by now, but it must notice that the project is gone. Storing
  // them would bring back the folder that was just removed.
  EXPECT_EQ(synced->error(), "Project not found");
  EXPECT_FALSE(fs::exists(journal::project_dir(root, p.id)));
  EXPECT_TRUE(journal::load_projects(root).empty());
  // Added again, the project starts from an empty journal and imports afresh.
  journal::set_git_program(fs::path("/usr/bin/git"));
  auto again = add();
  // The id is made from the folder's name and path, so adding the same folder again gives the same
  // id. This is why leftovers of the first import would show up here.
  EXPECT_EQ(again.id, p.id);
  EXPECT_TRUE(entries(p.id).empty());
}

TEST_F(GitImport, AFolderNameMayEndInWhiteSpace) {
  // Two real repositories whose paths differ only in the last space. If the path that git prints
  // were trimmed of more than its line feed, it would lead to the plain one, and the import would
  // succeed with the wrong commit; the hash at the end tells them apart.
  GitRepo spaced(t.path / "trailing ");
  GitRepo plain(t.path / "trailing");
  spaced.write("a.txt", "1\n");
  std::string h = spaced.commit("in the spaced folder");
  plain.write("b.txt", "1\n");
  plain.commit("in the plain folder");
  auto p = journal::add_project(root, spaced.dir);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->path, fs::canonical(spaced.dir).string());
  EXPECT_EQ(p->name, "trailing ");
  EXPECT_EQ(sync(p->id), 1u);
  auto es = entries(p->id);
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].meta["hash"], h);
}

TEST_F(GitImport, AJournalThatCannotBeWrittenShowsInTheStatus) {
  repo.write("a.txt", "1\n");
  repo.commit("one");
  auto p = add();
  // The project folders cannot be made: every store of the import fails.
  std::ofstream(root / "projects") << "in the way";
  // The second round shows that the first failure did not move last_commit. Had it moved, the
  // second sync would find nothing new and report success, and the commit would be lost for good.
  // Once the obstacle is removed, the same commit is still there to import.
  for (int i = 0; i < 2; ++i) {
    auto n = journal::sync_project(root, p.id);
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().find("Not a directory"), std::string::npos) << n.error();
    auto s = *journal::get_project(root, p.id);
    EXPECT_EQ(s.status, "error");
    EXPECT_EQ(s.status_detail, n.error());
    EXPECT_GT(s.last_sync, 0u);
    EXPECT_FALSE(s.last_commit);
  }
  fs::remove(root / "projects");
  EXPECT_EQ(sync(p.id), 1u);
  EXPECT_EQ(journal::get_project(root, p.id)->status, "ok");
}

TEST_F(GitImport, AGitThatHangsIsStoppedAtTheLimit) {
  repo.write("a.txt", "1\n");
  repo.commit("one");
  auto p = add();
  GitRepo other(t.path / "Other");
  other.write("b.txt", "1\n");
  other.commit("other");
  auto q = journal::add_project(root, other.dir);
  ASSERT_TRUE(q);
  // The first project's folder is on a mount that no longer answers.
  journal::set_git_limit(std::chrono::seconds(1));
  // Only calls that mention the first project's folder name, "My App", sleep; rev-parse for the
  // other project passes straight on. This shows that one project that hangs does not keep the
  // next from syncing.
  journal::set_git_program(git_wrapper(
      t.path, "rev-parse", "case \"$*\" in *'" + repo.dir.filename().string() + "'*) sleep 30;; esac"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sync(p.id), 0u);
  EXPECT_EQ(sync(q->id), 1u);
  // The bound lies between the 1 s limit and the 30 s sleep, so it holds only if the hanging git
  // was stopped and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // TearDown restores the program but not this limit, so the test puts it back itself, and does so
  // before the checks.
  journal::set_git_limit(std::chrono::seconds(60));
  auto s = *journal::get_project(root, p.id);
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.status_detail, "git rev-parse did not finish within 1 s");
  EXPECT_FALSE(s.last_commit);
}

// The excerpt of every small commit is what `git show` prints for it with
// the exclusions, over changes of every kind.
TEST_F(GitImport, ExcerptsAreWhatGitShowPrints) {
  repo.write("src/a.c", "int a;\nint b;\nint c;\n");
  repo.write("web/package-lock.json", "{}\n");  // only the top-level one is left out
  repo.write("Cargo.lock", "lock\n");
  repo.commit("start");
  repo.write("src/a.c", "int a;\nint B;\nint c;\n");
  repo.write("assets.svg/readme.txt", "a folder named like a picture\n");
  repo.write("sub/x.min.js", "x\n");
  // A pattern without a wildcard also covers what lies in a folder of that name, so inner.txt is
  // left out. "*.svg" has to match the whole path, so assets.svg/readme.txt stays in the excerpt.
  repo.write("pnpm-lock.yaml/inner.txt", "in a folder the pattern names\n");
  repo.commit("edit and folders");
  repo.run({"mv", "src/a.c", "src/b.c"});
  repo.commit("pure rename");
  repo.run({"mv", "src/b.c", "src/c.c"});
  repo.write("src/c.c", "int a;\nint B;\nint c;\nint d;\n");
  repo.commit("rename with an edit");
  fs::permissions(repo.dir / "src/c.c", fs::perms::owner_exec, fs::perm_options::add);
  repo.commit("mode change");
  repo.write("data.bin", std::string("\x00\x01\x02\xff", 4));
  repo.write("tab\there.txt", "tab\n");
  repo.write("quo\"te.txt", "quote\n");
  repo.write("ünï.txt", "caf\xe9 latin-1\n");
  repo.commit("binary and odd names");
  repo.write("x.lock", "one\ntwo\nthree\nfour\n");
  repo.commit("a lock file");
  // The counts see a pure rename with no changed lines. The excerpt is made with x.lock excluded,
  // so git finds no source for the rename and shows y.txt as a new file of four lines.
  repo.run({"mv", "x.lock", "y.txt"});
  repo.commit("out of the exclusions by a rename");
  repo.run({"rm", "-q", "quo\"te.txt"});
  repo.commit("deletion");
  // Text to git (no NUL in the first 8000 bytes), with a NUL and what a
  // record marker could look like further on.
  std::string late_nul;
  // Ninety lines of 100 bytes make 9000, which puts the NUL past the 8000 bytes git inspects. With
  // the last line there are 91 insertions, so the commit is still small enough for an excerpt.
  for (int i = 0; i < 90; ++i) late_nul += std::string(99, 'a') + "\n";
  // The length is given because the text contains NULs: x, a NUL, sixteen letters and a NUL make
  // 19. The excerpt is cut long before this tail, so what counts is that the tail is not taken for
  // the start of a new record, which would spoil the excerpts after it.
  late_nul += std::string("x\0abcdefghijklmnop\0", 19) + "0123456789abcdef0123456789abcdef01234567\n";
  repo.write("late.txt", late_nul);
  repo.commit("a late NUL");
  repo.write("package-lock.json", "{}\n");
  repo.commit("lock only");
  repo.commit("empty");
  repo.write("d/e/f.c", "f\n");
  repo.commit("nested");
  repo.run({"mv", "d/e/f.c", "d/g.c"});
  fs::remove(repo.dir / "y.txt");
  fs::create_symlink("d/g.c", repo.dir / "y.txt");  // a type change: two patch sections, one file
  repo.commit("rename between folders and a type change");
  repo.write("long.txt", std::string(9 << 20, 'x') + "\n");  // one line longer than the reader keeps
  repo.commit("one huge line");

  auto p = add();
  EXPECT_EQ(sync(p.id), 15u);
  auto es = entries(p.id);
  ASSERT_EQ(es.size(), 15u);
  for (const auto& e : es) {
    // The counts and the summary are what --numstat says.
    std::string numstat = repo.run({"-c", "core.quotepath=off", "show", "--format=", "--numstat", e.meta["hash"]});
    uint64_t n = 0, ins = 0, del = 0;
    for (auto line : util::split_lines(numstat)) {
      // In a line without a tab, t1 + 1 wraps round to 0 and the second search fails too, so the
      // one check on t2 skips any line that is not a full record. A "-" in place of a number marks
      // a binary file and counts as 0.
      size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
      if (t2 == std::string_view::npos) continue;
      ++n;
      std::string a(line.substr(0, t1)), d(line.substr(t1 + 1, t2 - t1 - 1)), path(line.substr(t2 + 1));
      ins += a == "-" ? 0 : std::stoull(a);
      del += d == "-" ? 0 : std::stoull(d);
      // The summary names at most six files. No commit here touches more than four, so every path
      // has to appear in it.
      if (n <= 6) EXPECT_NE(e.meta["stat"].get<std::string>().find(path), std::string::npos) << e.title << ": " << path;
    }
    EXPECT_EQ(e.meta["files"], n) << e.title;
    EXPECT_EQ(e.meta["insertions"], ins) << e.title;
    EXPECT_EQ(e.meta["deletions"], del) << e.title;

    // The limits are tested on the counts of the whole commit, excluded files included, while the
    // text below comes from git show with the exclusions.
    uint64_t files = e.meta["files"], lines = uint64_t(e.meta["insertions"]) + uint64_t(e.meta["deletions"]);
    std::string shown = repo.run({"-c", "core.quotepath=off", "show", "--format=", "--unified=1", "--no-ext-diff", e.meta["hash"], "--", ".",
                                  ":(exclude)*.lock", ":(exclude)pnpm-lock.yaml", ":(exclude)package-lock.json",
                                  ":(exclude)*.svg", ":(exclude)*.min.js"});
    std::string trimmed = util::trimmed(util::lossy_utf8(shown));
    std::string want(util::first_chars(trimmed, 2400));
    if (want.size() < trimmed.size()) want += "\n…";
    // The import's rule written out: one to eight files, at most 120 changed lines, and some text
    // left after the exclusions. The mode change has one file and no lines and still gets an
    // excerpt; the lock-only commit has one file and one line and gets none.
    if (files == 0 || files > 8 || lines > 120 || trimmed.empty()) {
      EXPECT_FALSE(e.meta.contains("diff")) << e.title;
    } else {
      ASSERT_TRUE(e.meta.contains("diff")) << e.title;
      EXPECT_EQ(e.meta["diff"].get<std::string>(), want) << e.title;
    }
  }
  EXPECT_FALSE(es[10].meta.contains("diff"));  // lock only
  EXPECT_EQ(es[11].meta["files"], 0u);
}

// Both streams arrive in pieces of any size: a marker or a line cut
// between two pieces reads the same as the whole output at once.
TEST_F(GitImport, TheLogReadsTheSameInPiecesOfAnySize) {
  for (int i = 0; i < 6; ++i) {
    repo.write("f" + std::to_string(i % 3) + ".txt", repeat_lines(i + 2));
    repo.write("lock/" + std::to_string(i) + ".lock", "x\n");
    repo.commit("change " + std::to_string(i) + "\n\nbody " + std::to_string(i));
  }
  std::string marker = journal::new_log_marker();
  auto log = journal::git(repo.dir, {"log", journal::log_format(marker), "--numstat"});
  ASSERT_TRUE(log);
  std::vector<std::string> small;
  std::unordered_set<std::string> known;
  {
    // A first pass over the whole log gathers the hashes of the commits small enough for an
    // excerpt. They become the input of the second git run, just as the two readers depend on each
    // other in an import.
    journal::LogReader r(marker, known, nullptr, [&](const std::string& h) { small.push_back(h); });
    r.feed(*log);
    r.finish();
  }
  ASSERT_EQ(small.size(), 6u);
  auto feed = std::make_shared<util::InputFeed>();
  for (const auto& h : small) feed->put(h + "\n");
  // Closing the feed gives git the end of its input. Without it git would go on waiting for more
  // hashes and the run would not end.
  feed->close();
  util::ProcessOptions opt;
  opt.in = feed;
  std::vector<std::string> args = {"-C", repo.dir.string()};
  for (auto& a : journal::excerpt_args(marker)) args.push_back(a);
  auto shown = util::run_process("/usr/bin/git", args, opt);
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->status, 0) << shown->err;

  // Cuts both outputs into pieces of the given size, feeds them to new readers and joins the
  // results. The excerpts come in a stream of their own, so they are matched to the entries by
  // hash. The result is one line of JSON per entry, which makes two readings comparable as plain
  // text.
  auto read = [&](size_t piece) {
    journal::LogReader r(marker, known, nullptr);
    for (size_t i = 0; i < log->size(); i += piece) r.feed(std::string_view(*log).substr(i, piece));
    journal::ExcerptReader x(marker);
    for (size_t i = 0; i < shown->out.size(); i += piece) x.feed(std::string_view(shown->out).substr(i, piece));
    auto diffs = x.finish();
    std::string all;
    for (auto& e : r.finish()) {
      if (auto it = diffs.find(e.meta["hash"].get<std::string>()); it != diffs.end()) e.meta["diff"] = it->second;
      all += util::dump_json(to_json(e)) + "\n";
    }
    return all;
  };
  // A piece as long as the longer output hands over each stream in one go, and that reading is the
  // reference. At size 1, further down, every possible position of a cut is tried.
  std::string whole = read(std::max(log->size(), shown->out.size()));
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 6);
  EXPECT_NE(whole.find("\"diff\":\"diff --git a/f0.txt"), std::string::npos);
  // The first ".lock" is in the first summary ("stat" comes after "diff"), never in an excerpt.
  EXPECT_EQ(whole.find(".lock"), whole.find("lock/0.lock") + 6);
  for (size_t piece : {1, 2, 7, 17, 64, 4096}) EXPECT_EQ(read(piece), whole) << piece;
}

// The same history reads the same under a ~/.gitconfig that changes every
// part of `git log -p` the import reads: colour, external diffs and
// textconv, submodule format, rename and copy detection, file order,
// context, prefixes, signatures, root commits, encoding, abbreviation, the
// size above which a file counts as binary.
TEST_F(GitImport, TheUsersGitConfigurationChangesNoEntry) {
  repo.write("z.txt", "a\n\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\n");
  repo.write("a.txt", "one\n");
  repo.commit("root");
  repo.write("z.txt", "A\n\nb\nc\nd\ne\nf\ng\nh\ni\nJ\nk\n");
  repo.write("a.txt", "two\n");
  repo.commit("caf\xc3\xa9 \xc3\xbcn\xc3\xaf, two hunks");
  repo.run({"mv", "a.txt", "b.txt"});
  repo.write("c.txt", "x\n");
  std::string renamed = repo.commit("rename and add");
  repo.write("y.txt", "A\n\nb\nc\nd\ne\nf\ng\nh\ni\nJ\nk\n");
  // y.txt is the old text of z.txt, and z.txt changes in the same commit. Git's plain copy
  // detection looks for sources among the files a commit changes, so without this edit "renames =
  // copies" would have nothing to find.
  repo.write("z.txt", "A\n\nb\nc\nd\ne\nf\ng\nh\ni\nJ\nk\nmore\n");
  std::string copied = repo.commit("copy");
  // A submodule that is not checked out: only its commit is in the index.
  for (const auto& [at, message] : {std::pair{renamed, "a submodule"}, std::pair{copied, "the submodule moves"}}) {
    // Mode 160000 is how the index records a submodule: a path that stands for a commit. Two
    // commits of this repository serve as the targets, so the first round adds the submodule and
    // the second moves it.
    repo.run({"update-index", "--add", "--cacheinfo", "160000," + at + ",sub"});
    repo.clock += 60;
    repo.run({"commit", "-q", "-m", message});
  }

  fs::path home = t.path / "home";
  fs::create_directories(home);
  std::ofstream(home / "order") << "z.txt\n";
  std::ofstream(home / "attributes") << "*.txt diff=upper\n";
  std::ofstream(home / "ext.sh") << "#!/bin/sh\necho EXTERNAL \"$@\"\n";
  fs::permissions(home / "ext.sh", fs::perms::owner_all);
  std::ofstream(home / ".gitconfig") << "[color]\n\tui = always\n\tdiff = always\n"
                                     << "[diff]\n\texternal = " << (home / "ext.sh").string()
                                     << "\n\tsubmodule = log\n\trenames = copies\n\talgorithm = patience\n"
                                     << "\torderFile = " << (home / "order").string()
                                     << "\n\tnoprefix = true\n\tsuppressBlankEmpty = true\n\tinterHunkContext = 10\n"
                                     << "\tcontext = 8\n\tignoreSubmodules = all\n\trelative = true\n"
                                     << "[diff \"upper\"]\n\ttextconv = tr a-z A-Z\n"
                                     << "[log]\n\tshowRoot = false\n\tshowSignature = true\n\tdecorate = full\n"
                                     << "[i18n]\n\tlogOutputEncoding = ISO-8859-1\n"
                                     << "[core]\n\tquotePath = true\n\tabbrev = 12\n\tattributesFile = "
                                     << (home / "attributes").string() << "\n\tpager = false\n\tbigFileThreshold = 1\n"
                                     << "[pager]\n\tlog = true\n[format]\n\tpretty = oneline\n";

  // Each call imports into a data folder of its own, so it reads the full history and not just
  // what is new since the last call. The two dumps can then be compared whole.
  auto import_into = [&](const fs::path& data) {
    auto p = journal::add_project(data, repo.dir);
    EXPECT_TRUE(p) << p.error();
    auto n = journal::sync_project(data, p->id);
    EXPECT_TRUE(n) << n.error();
    std::string all;
    for (const auto& e : journal::load_journal(data, p->id)) all += util::dump_json(to_json(e)) + "\n";
    return all;
  };
  std::string clean = import_into(t.path / "clean");
  const char* old_home = std::getenv("HOME");
  // The value is copied because a later setenv may invalidate the pointer that getenv returned.
  std::string saved_home = old_home ? old_home : "";
  ::unsetenv("GIT_CONFIG_GLOBAL");
  ::setenv("HOME", home.c_str(), 1);
  // GIT_CONFIG_GLOBAL takes the place of ~/.gitconfig when it is set, so it is removed for this
  // one import to let the file under the new HOME count.
  std::string hostile = import_into(t.path / "hostile");
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");

  // These checks make sure that the clean import really contains what the settings would alter: a
  // title outside ASCII, a submodule change and a detected rename. Otherwise the final comparison
  // could pass without having tested them.
  EXPECT_EQ(std::count(clean.begin(), clean.end(), '\n'), 6);
  EXPECT_NE(clean.find("\"title\":\"caf\xc3\xa9 \xc3\xbcn\xc3\xaf, two hunks\""), std::string::npos);
  EXPECT_NE(clean.find("Subproject commit"), std::string::npos);
  EXPECT_NE(clean.find("a.txt => b.txt"), std::string::npos);
  EXPECT_EQ(hostile, clean);
}

// A blobless clone whose promisor accepts on 127.0.0.1 and never answers:
// the history read that waits for missing objects ends once git has been
// silent for the stall limit, not at the whole allowance of a history read.
TEST_F(GitImport, ASilentPromisorEndsAtTheStallLimit) {
  repo.write("a.txt", "one\n");
  repo.commit("one");
  // The serving side must allow filters, or the clone would receive the file contents after all
  // and have nothing left to ask for.
  repo.run({"config", "uploadpack.allowFilter", "true"});
  GitRepo clone(t.path / "Clone");
  fs::remove_all(clone.dir);
  repo.run({"clone", "-q", "--no-checkout", "--filter=blob:none", "file://" + repo.dir.string(), clone.dir.string()});
  // The kernel completes the handshake into the backlog; nobody ever reads.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the kernel picks a free one. The getsockname call
  // below reads it back for the URL.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  clone.run({"remote", "set-url", "origin", fmt::format("git://127.0.0.1:{}/repo", ntohs(addr.sin_port))});

  auto p = journal::add_project(root, clone.dir);
  ASSERT_TRUE(p) << p.error();
  journal::set_git_stall_limit(std::chrono::seconds(2));
  auto t0 = std::chrono::steady_clock::now();
  // Commits and trees are in the clone, so the earlier git calls succeed. Counting changed lines
  // needs the file contents, and that is where git log turns to the silent server. last_commit
  // stays empty, so a later sync starts over.
  EXPECT_EQ(sync(p->id), 0u);
  auto took = std::chrono::steady_clock::now() - t0;
  journal::set_git_stall_limit(std::chrono::seconds(60));
  ::close(s);
  EXPECT_LT(took, std::chrono::seconds(30));
  auto st = *journal::get_project(root, p->id);
  EXPECT_EQ(st.status, "error");
  EXPECT_EQ(st.status_detail, "git log gave no output for 2 s");
  EXPECT_FALSE(st.last_commit);
}

// What the app inherits from the shell or hook that started it: a diff
// driver that the repository's attributes name and the user's, the system's
// or the command line's settings define, and the variables that point git
// at another repository. None of them changes the project or its journal.
TEST_F(GitImport, GitsEnvironmentChangesNeitherTheRepositoryNorTheJournal) {
  repo.write(".gitattributes", "*.py diff=python\n*.dat diff=hostile\n");
  std::string py = "class Shop:\n    def price(self):\n" + repeat_lines(12);
  repo.write("shop.py", py);
  repo.write("table.dat", "1 2 3\n4 5 6\n");
  repo.commit("root");
  py.replace(py.find("line 9"), 6, "LINE 9");
  repo.write("shop.py", py);
  repo.write("table.dat", "1 2 3\n4 5 7\n");
  repo.commit("prices");
  GitRepo other(t.path / "Other");
  other.write("x.txt", "other\n");
  other.commit("not this repository");

  fs::path home = t.path / "home";
  fs::create_directories(home);
  std::string drivers = "[diff \"python\"]\n\txfuncname = \"^(zzz)$\"\n[diff \"hostile\"]\n\tbinary = true\n";
  std::ofstream(home / ".gitconfig") << drivers;
  std::ofstream(t.path / "system.gitconfig") << drivers;

  // Errors are returned as text instead of being asserted, so a variable that breaks the import
  // shows up as a difference from the clean result, with its label. The path comes first to reveal
  // a project that was resolved to the other repository.
  auto import_into = [&](const fs::path& data) {
    auto p = journal::add_project(data, repo.dir);
    if (!p) return "add: " + p.error();
    std::string all = p->path + "\n";
    if (auto n = journal::sync_project(data, p->id); !n) return all + "sync: " + n.error();
    for (const auto& e : journal::load_journal(data, p->id)) all += util::dump_json(to_json(e)) + "\n";
    return all + journal::get_project(data, p->id)->status;
  };
  std::string clean = import_into(t.path / "clean");
  ASSERT_NE(clean.find("def price(self):"), std::string::npos) << clean;  // git's own python driver
  ASSERT_NE(clean.find("-4 5 6"), std::string::npos) << clean;
  ASSERT_TRUE(clean.ends_with("ok")) << clean;

  std::string other_git = (other.dir / ".git").string();
  // Each case is a set of variables applied together, and an empty value means that the variable
  // is unset. The first case needs this, because a set GIT_CONFIG_GLOBAL would hide the file under
  // HOME.
  const std::vector<std::vector<std::pair<const char*, std::string>>> cases = {
      {{"HOME", home.string()}, {"GIT_CONFIG_GLOBAL", ""}},
      {{"GIT_CONFIG_GLOBAL", (home / ".gitconfig").string()}},
      {{"GIT_CONFIG_NOSYSTEM", ""}, {"GIT_CONFIG_SYSTEM", (t.path / "system.gitconfig").string()}},
      {{"GIT_CONFIG_PARAMETERS", "'diff.hostile.binary'='true'"}},
      {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "diff.hostile.binary"}, {"GIT_CONFIG_VALUE_0", "true"}},
      {{"GIT_DIR", other_git}},
      {{"GIT_WORK_TREE", other.dir.string()}},
      {{"GIT_COMMON_DIR", other_git}},
      {{"GIT_OBJECT_DIRECTORY", other_git + "/objects"}},
      {{"GIT_INDEX_FILE", other_git + "/index"}},
      {{"GIT_NAMESPACE", "elsewhere"}},
  };
  for (const auto& vars : cases) {
    // The old values, or their absence, are noted before each change and put back before the
    // comparison, so no case sees the variables of the one before.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    std::string label;
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k);
      saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v.empty()) ::unsetenv(k);
      else ::setenv(k, v.c_str(), 1);
      label += std::string(k) + "=" + v + " ";
    }
    // The position of the case in the vector numbers its data folder, so each import starts from
    // nothing.
    std::string got = import_into(t.path / ("data" + std::to_string(&vars - cases.data())));
    for (const auto& [k, v] : saved) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    EXPECT_EQ(got, clean) << label;
  }
}

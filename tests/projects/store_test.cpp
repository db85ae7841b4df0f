// The journal's files: reading damaged files, the stored forms, the safe
// write, entry ids, and ids that must not reach the file system.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "projects/journal.h"
#include "test_support.h"
#include "util/files.h"

namespace fs = std::filesystem;
using journal::Entry;
using journal::Project;

namespace {
// The parent folders come first because an ofstream creates a file but never a folder. Binary mode
// keeps bytes such as "\r\n" as given, and the temporary stream closes at the end of the
// statement, so the code under test sees the whole text.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A file that cannot be read gives "<missing>", so a check against "" tells an empty file from an
// absent one.
std::string slurp(const fs::path& p) { return util::read_file(p).value_or("<missing>"); }

// The last commit, hidden list, last sync and entry count keep their defaults; ProjectFileForm
// relies on that for its null, its absent list and its zeros.
Project project(std::string id) {
  Project p;
  p.id = std::move(id);
  p.name = "app";
  p.path = "/src/app";
  p.added = 5;
  p.status = "ok";
  return p;
}

// Title and body repeat the id, so a written line shows which entry it came from. The meta is an
// empty object, written as {}, where an entry without meta holds null.
Entry note(std::string id, uint64_t ts) {
  Entry e;
  e.id = std::move(id);
  e.ts = ts;
  e.kind = "note";
  e.title = e.id;
  e.body = e.id;
  e.meta = util::Json::object();
  return e;
}

// Finds the copies kept of an unreadable file: its name, then ".bad-", then an ending the tests
// leave open. The folder must exist, or the iterator throws, and the order is unspecified, so
// callers check the count before they take kept[0].
std::vector<fs::path> aside(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (auto& f : fs::directory_iterator(dir))
    if (f.path().filename().string().starts_with(prefix + ".bad-")) out.push_back(f.path());
  return out;
}
}  // namespace

TEST(JournalStore, DamagedProjectFilesReadAsEmpty) {
  // One fault empties the whole list. Besides blank and cut-off text, the cases hold valid JSON of
  // the wrong shape: an object where the array belongs, a number as an element, a negative
  // "added". A repeated key and text after the closing bracket also count as damage.
  const char* cases[] = {"", "   \n", R"({"id":"a"})", R"([{"id":"a","name":"x"})", R"([{"id":"a"}] x)",
                         R"([{"id":"a","id":"b"}])", R"([{"id":"a","added":-1}])", R"([1])", "not json"};
  for (const char* text : cases) {
    // A fresh folder for each case, so no file of an earlier case can answer for it.
    TempDir t;
    put(t.path / "projects.json", text);
    EXPECT_TRUE(journal::load_projects(t.path).empty()) << text;
  }
  TempDir t;
  EXPECT_TRUE(journal::load_projects(t.path).empty());  // missing
}

TEST(JournalStore, UnreadableProjectListIsKeptAsideBeforeAWrite) {
  TempDir t;
  // Ends after a comma with no closing bracket, so not even the complete first project can be read
  // from it.
  const std::string broken = R"([{"id":"a","name":"x"},)";
  put(t.path / "projects.json", broken);
  // The unreadable file does not make the save fail: its bytes go to a copy and the new list takes
  // its place.
  ASSERT_TRUE(journal::save_projects(t.path, {project("p-1")}));
  auto kept = aside(t.path, "projects.json");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(slurp(kept[0]), broken);
  EXPECT_EQ(journal::load_projects(t.path).size(), 1u);
  // A readable or empty file is simply replaced.
  put(t.path / "other" / "projects.json", "");
  // An empty file reads as no projects too, but holds nothing worth a copy.
  ASSERT_TRUE(journal::save_projects(t.path / "other", {}));
  EXPECT_TRUE(aside(t.path / "other", "projects.json").empty());
  // By now the file is the readable one saved above, so the count stays at 1: this save adds no
  // copy and leaves the earlier one alone.
  ASSERT_TRUE(journal::save_projects(t.path, {}));
  EXPECT_EQ(aside(t.path, "projects.json").size(), 1u);
}

TEST(JournalStore, ProjectFileForm) {
  TempDir t;
  Project a = project("a-000001");
  Project b = project("b-000002");
  // Only b has a last commit and a hidden list, so one file shows both the filled and the empty
  // form.
  b.last_commit = "abc";
  b.hidden = {"h1"};
  ASSERT_TRUE(journal::save_projects(t.path, {a, b}));
  std::string text = slurp(t.path / "projects.json");
  // The 25 characters run from the opening bracket to the end of the first id and pin the indent
  // of two spaces per level and "id" as the first key.
  EXPECT_EQ(text.substr(0, 25), "[\n  {\n    \"id\": \"a-000001");
  EXPECT_NE(text.back(), '\n');
  // No hidden list is written while it is empty; a missing last commit is null.
  EXPECT_NE(text.find("\"lastCommit\": null,\n    \"status\": \"ok\",\n    \"statusDetail\": \"\",\n    \"lastSync\": 0,\n"
                      "    \"entries\": 0\n  },"),
            std::string::npos);
  // The hidden list comes last in its project, after the entry count, and the file ends with the
  // array's bracket.
  EXPECT_NE(text.find("\"entries\": 0,\n    \"hidden\": [\n      \"h1\"\n    ]\n  }\n]"), std::string::npos);
  auto back = journal::load_projects(t.path);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_FALSE(back[0].last_commit);
  EXPECT_EQ(back[1].last_commit, "abc");
  EXPECT_EQ(back[1].hidden, std::vector<std::string>{"h1"});
  // An empty list is written as two characters, without the line breaks of a filled one.
  ASSERT_TRUE(journal::save_projects(t.path, {}));
  EXPECT_EQ(slurp(t.path / "projects.json"), "[]");
}

TEST(JournalStore, UnreadableJournalLinesAreSkipped) {
  TempDir t;
  ASSERT_TRUE(journal::save_projects(t.path, {project("p")}));
  // Each line is judged alone, so n-1 and n-5 survive among seven that don't. A blank line, a
  // cut-off object, plain text, a negative or quoted ts, an array and a repeated id are skipped.
  // An unknown key, missing fields and a carriage return before the newline do not spoil n-5.
  put(journal::journal_path(t.path, "p"),
      "{\"id\":\"n-1\",\"ts\":1,\"kind\":\"note\",\"title\":\"a\",\"body\":\"a\",\"meta\":{}}\n"
      "\n"
      "{\"id\":\"n-2\",\"ts\":2,\n"
      "not json\n"
      "{\"id\":\"n-3\",\"ts\":-3}\n"
      "{\"id\":\"n-4\",\"ts\":\"4\"}\n"
      "[1,2]\n"
      "{\"id\":\"n-5\",\"ts\":5,\"extra\":true}\r\n"
      "{\"id\":\"n-6\",\"id\":\"n-7\"}\n");
  auto entries = journal::load_journal(t.path, "p");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "n-1");
  EXPECT_EQ(entries[1].id, "n-5");
  // The n-5 line has no meta, which reads as null and not as an empty object.
  EXPECT_TRUE(entries[1].meta.is_null());
  EXPECT_TRUE(journal::load_journal(t.path, "nobody").empty());
}

TEST(JournalStore, JournalWithUnreadableLinesIsKeptAsideBeforeAWrite) {
  TempDir t;
  // The project must be in the list before add_entry will take an entry for it.
  ASSERT_TRUE(journal::save_projects(t.path, {project("p")}));
  // The first line is whole and the second stops after "ts":, so the journal is partly readable.
  std::string old = "{\"id\":\"n-1\",\"ts\":1}\n{\"id\":\"n-2\",\"ts\":\n";
  put(journal::journal_path(t.path, "p"), old);
  ASSERT_TRUE(journal::add_entry(t.path, "p", note("n-3", 3)));
  auto kept = aside(journal::project_dir(t.path, "p"), "journal.jsonl");
  ASSERT_EQ(kept.size(), 1u);
  // The copy is the complete old file, its good line included, not just the line that failed.
  EXPECT_EQ(slurp(kept[0]), old);
  // The rewritten journal holds n-1, carried over from the old file, and the new n-3; the broken
  // n-2 lives on only in the copy.
  EXPECT_EQ(journal::load_journal(t.path, "p").size(), 2u);
}

TEST(JournalStore, SaveSortsStablyAndWritesSortedMeta) {
  TempDir t;
  Entry late = note("n-late", 1);
  // Keys are out of order at both levels: z before a, and y before b inside a. Both come out
  // sorted.
  late.meta = util::Json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  // The times 5, 3, 5, 1 are written as 1, 3, 5, 5, and n-a stays ahead of n-c because equal times
  // keep the order given. No project list exists here: save_journal, unlike add_entry, does not
  // ask for one.
  ASSERT_TRUE(journal::save_journal(t.path, "p", {note("n-a", 5), note("n-b", 3), note("n-c", 5), late}));
  EXPECT_EQ(slurp(journal::journal_path(t.path, "p")),
            "{\"id\":\"n-late\",\"ts\":1,\"kind\":\"note\",\"title\":\"n-late\",\"body\":\"n-late\","
            "\"meta\":{\"a\":{\"b\":3,\"y\":2},\"z\":1}}\n"
            "{\"id\":\"n-b\",\"ts\":3,\"kind\":\"note\",\"title\":\"n-b\",\"body\":\"n-b\",\"meta\":{}}\n"
            "{\"id\":\"n-a\",\"ts\":5,\"kind\":\"note\",\"title\":\"n-a\",\"body\":\"n-a\",\"meta\":{}}\n"
            "{\"id\":\"n-c\",\"ts\":5,\"kind\":\"note\",\"title\":\"n-c\",\"body\":\"n-c\",\"meta\":{}}\n");
  // Saving no entries leaves an empty file and does not remove it; slurp would give "<missing>"
  // for a removed one.
  ASSERT_TRUE(journal::save_journal(t.path, "p", {}));
  EXPECT_EQ(slurp(journal::journal_path(t.path, "p")), "");
}

TEST(JournalStore, WriteAtomicCreatesFoldersAndLeavesNothingBehind) {
  TempDir t;
  // Neither a nor b exists yet, so the write has to make both levels.
  ASSERT_TRUE(journal::write_atomic(t.path / "a" / "b" / "x.json", "1"));
  EXPECT_EQ(slurp(t.path / "a" / "b" / "x.json"), "1");
  // Gives the exact set of names in a folder, so a leftover temporary file under any name fails
  // the comparison.
  auto listing = [](const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  };
  EXPECT_EQ(listing(t.path / "a" / "b"), std::set<std::string>{"x.json"});
  // A folder in the target's place is refused; the folder stays as it was.
  put(t.path / "d.json" / "inside", "keep");
  auto s = journal::write_atomic(t.path / "d.json", "new");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), (t.path / "d.json").string() + ": not a regular file");
  EXPECT_EQ(slurp(t.path / "d.json" / "inside"), "keep");
  // A folder that cannot be written: the error names the target.
  fs::create_directories(t.path / "ro");
  // Without the write bit the folder can still be listed, but no file can be created in it.
  fs::permissions(t.path / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  auto denied = journal::write_atomic(t.path / "ro" / "x.json", "new");
  // Restored before the checks, because a failing ASSERT leaves the test at once and the folder
  // would stay read-only.
  fs::permissions(t.path / "ro", fs::perms::owner_all);
  if (::geteuid() != 0) {  // the superuser writes anyway
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), "save " + (t.path / "ro" / "x.json").string() + ": Permission denied");
    EXPECT_EQ(listing(t.path / "ro"), std::set<std::string>{});
  }
  ASSERT_TRUE(journal::write_atomic(t.path / "plain", "x"));
  EXPECT_EQ(slurp(t.path / "plain"), "x");
  // The refused write to d.json must leave nothing beside its target either, which only a listing
  // of the parent folder shows.
  EXPECT_EQ(listing(t.path), (std::set<std::string>{"a", "d.json", "plain", "ro"}));
}

// What is planted under the old temporary name is neither written through
// nor waited on, and a pipe in the target's place is refused at once.
TEST(JournalStore, WriteAtomicFollowsNoPlantedName) {
  TempDir t;
  put(t.path / "victim", "theirs");
  // A write that opened this name would follow the link and overwrite the victim.
  fs::create_symlink(t.path / "victim", t.path / "post.md.tmp");
  ASSERT_TRUE(journal::write_atomic(t.path / "post.md", "mine"));
  EXPECT_EQ(slurp(t.path / "victim"), "theirs");
  EXPECT_EQ(slurp(t.path / "post.md"), "mine");
  // Opening a pipe for writing blocks until someone reads it, so a write that used this name would
  // hang the test.
  ASSERT_EQ(::mkfifo((t.path / "next.md.tmp").c_str(), 0600), 0);
  ASSERT_TRUE(journal::write_atomic(t.path / "next.md", "mine"));
  EXPECT_EQ(slurp(t.path / "next.md"), "mine");
  ASSERT_EQ(::mkfifo((t.path / "pipe.md").c_str(), 0600), 0);
  // The pipe has no reader here either, so the refusal has to come without waiting for one.
  auto s = journal::write_atomic(t.path / "pipe.md", "mine");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), (t.path / "pipe.md").string() + ": not a regular file");
}

TEST(JournalStore, NewIdsAreDistinctWithinOneMillisecond) {
  std::set<std::string> ids;
  // A thousand ids take far less than a thousand milliseconds, so many share a time and something
  // else must tell them apart. The set drops duplicates, which makes its size the check.
  for (int i = 0; i < 1000; ++i) ids.insert(journal::new_id('n'));
  EXPECT_EQ(ids.size(), 1000u);
  // An id is the letter passed in, a dash, and then lowercase hex digits only; the search starts
  // at position 2, just past the dash.
  std::string id = journal::new_id('m');
  EXPECT_EQ(id.substr(0, 2), "m-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << id;
}

TEST(JournalStore, DeletingEntriesAndHiddenCommits) {
  TempDir t;
  ASSERT_TRUE(journal::save_projects(t.path, {project("p")}));
  Entry c = note("c-1234567890", 2);
  c.kind = "commit";
  // The id holds only the first ten digits of the hash; the full hash is in the meta.
  c.meta = util::Json::object({{"hash", "1234567890abcdef"}});
  // Two entries share the id n-1 at different times. Adding does not refuse a repeated id, so the
  // project counts 3.
  for (auto& e : {note("n-1", 1), c, note("n-1", 3)}) ASSERT_TRUE(journal::add_entry(t.path, "p", e));
  EXPECT_EQ(journal::get_project(t.path, "p")->entries, 3u);

  ASSERT_TRUE(journal::delete_entry(t.path, "p", "n-1"));  // every entry with the id
  auto p = *journal::get_project(t.path, "p");
  EXPECT_EQ(p.entries, 1u);
  // A deleted note leaves no trace; only the commit deleted below is remembered as hidden.
  EXPECT_TRUE(p.hidden.empty());
  ASSERT_TRUE(journal::delete_entry(t.path, "p", "c-1234567890"));
  // p is a copy, so it is fetched again to see the effect of the deletion.
  p = *journal::get_project(t.path, "p");
  EXPECT_EQ(p.entries, 0u);
  // What is hidden is the full hash from the meta, not the entry's id.
  EXPECT_EQ(p.hidden, std::vector<std::string>{"1234567890abcdef"});
  // An id that matches no entry is no error as long as the project exists.
  ASSERT_TRUE(journal::delete_entry(t.path, "p", "n-none"));
  EXPECT_EQ(journal::delete_entry(t.path, "q", "n-1").error(), "Project not found");
  // A refused call must not leave a folder for the unknown project behind.
  EXPECT_FALSE(fs::exists(journal::project_dir(t.path, "q")));
  EXPECT_EQ(journal::add_entry(t.path, "q", note("n-9", 9)).error(), "Project not found");
  EXPECT_FALSE(fs::exists(journal::project_dir(t.path, "q")));
}

TEST(JournalStore, IdsThatAreNotFileNamesTouchNoFile) {
  TempDir t;
  put(t.path / "keep.txt", "k");
  // The id a/b, joined as a path, would lead to this journal.
  put(t.path / "projects" / "a" / "b" / "journal.jsonl", "{\"id\":\"n-1\",\"ts\":1}\n");
  put(t.path / "projects" / "x" / "journal.jsonl", "{\"id\":\"n-1\",\"ts\":1}\n");
  // These ids are put in the list on purpose, so the refusals below come from the ids themselves
  // and not from an unlisted project.
  ASSERT_TRUE(journal::save_projects(t.path, {project(".."), project("a/b"), project("."), project("a\\b")}));
  // The backslash is refused although it is an ordinary character in a POSIX file name. The empty
  // id and "../x" are not in the list.
  for (std::string id : {"..", "a/b", ".", "a\\b", "", "../x"}) {
    EXPECT_TRUE(journal::load_journal(t.path, id).empty()) << id;
    EXPECT_EQ(journal::add_entry(t.path, id, note("n-2", 2)).error(), "Project not found") << id;
    EXPECT_EQ(journal::delete_entry(t.path, id, "n-1").error(), "Project not found") << id;
    EXPECT_EQ(journal::save_journal(t.path, id, {}).error(), "Project not found") << id;
    // Removing succeeds even for these ids: the project leaves the list, while the files checked
    // after the loop stay.
    EXPECT_TRUE(journal::remove_project(t.path, id)) << id;
  }
  EXPECT_EQ(slurp(t.path / "keep.txt"), "k");
  EXPECT_EQ(slurp(t.path / "projects" / "a" / "b" / "journal.jsonl"), "{\"id\":\"n-1\",\"ts\":1}\n");
  EXPECT_EQ(slurp(t.path / "projects" / "x" / "journal.jsonl"), "{\"id\":\"n-1\",\"ts\":1}\n");
  // The four listed projects are gone, so an entry with such an id can still be removed.
  EXPECT_TRUE(journal::load_projects(t.path).empty());
}

// Files as this version writes them read back whole and are written again
// byte for byte.
TEST(JournalStore, TodaysFilesReadBackAndAreWrittenTheSame) {
  // The first project fills every field; the second has a null last commit and no hidden list, so
  // both forms must survive the round trip.
  const std::string kProjects = R"([
  {
    "id": "app-1a2b3c",
    "name": "app",
    "path": "/src/app",
    "added": 1760000000,
    "lastCommit": "9f8e7d",
    "status": "error",
    "statusDetail": "fatal: bad object",
    "lastSync": 1760000100,
    "entries": 12,
    "hidden": [
      "c-0123456789"
    ]
  },
  {
    "id": "web-000002",
    "name": "web",
    "path": "/src/web",
    "added": 7,
    "lastCommit": null,
    "status": "ok",
    "statusDetail": "",
    "lastSync": 0,
    "entries": 0
  }
])";
  // Pins that ô stays as it is and is not escaped, that a newline in the body becomes \n, and that
  // a null meta stays null.
  const std::string kJournal =
      "{\"id\":\"c-0123456789\",\"ts\":1760000000,\"kind\":\"commit\",\"title\":\"Fix ôn\",\"body\":\"a\\nb\","
      "\"meta\":{\"author\":\"Lan\",\"files\":[{\"add\":1,\"path\":\"x\"}]}}\n"
      "{\"id\":\"n-2\",\"ts\":1760000001,\"kind\":\"note\",\"title\":\"t\",\"body\":\"\",\"meta\":null}\n";
  TempDir t;
  // Both files are planted as fixed text, not through the save functions, so a change made to
  // reader and writer alike still shows.
  put(t.path / "projects.json", kProjects);
  put(journal::journal_path(t.path, "app-1a2b3c"), kJournal);
  auto list = journal::load_projects(t.path);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].last_commit, "9f8e7d");
  EXPECT_EQ(list[0].status_detail, "fatal: bad object");
  EXPECT_EQ(list[0].entries, 12u);
  EXPECT_EQ(list[0].hidden, std::vector<std::string>{"c-0123456789"});
  EXPECT_FALSE(list[1].last_commit);
  EXPECT_EQ(list[1].added, 7u);
  auto entries = journal::load_journal(t.path, "app-1a2b3c");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].body, "a\nb");
  EXPECT_EQ(entries[0].meta["files"][0]["path"], "x");
  EXPECT_TRUE(entries[1].meta.is_null());
  ASSERT_TRUE(journal::save_projects(t.path, list));
  // The entries are already in time order and their meta keys sorted, so saving has nothing to
  // move and the bytes can match.
  ASSERT_TRUE(journal::save_journal(t.path, "app-1a2b3c", entries));
  EXPECT_EQ(slurp(t.path / "projects.json"), kProjects);
  EXPECT_EQ(slurp(journal::journal_path(t.path, "app-1a2b3c")), kJournal);
}

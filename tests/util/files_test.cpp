#include "util/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

TEST(Files, WriteAtomicReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  auto p = dir.path / "store.json";
  ASSERT_TRUE(util::write_atomic(p, "old"));
  ASSERT_TRUE(util::write_atomic(p, "new contents", 0600));
  EXPECT_EQ(*util::read_file(p), "new contents");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// Writers forked from one process, each killed in the middle of its write
// (past its file size limit), leave their temporary files under names of
// their own; a writer after them still finds a free name.
TEST(Files, ForkedWritersKilledMidWriteNeverBlockTheNext) {
  TempDir dir;
  auto p = dir.path / "store.json";
  ASSERT_TRUE(util::write_atomic(p, "first"));  // this process has picked a name already
  const int writers = 20;                         // more than a write's attempts at a free name
  for (int i = 0; i < writers; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      rlimit none{0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
      ::setrlimit(RLIMIT_FSIZE, &none);  // the first byte written ends the process
      (void)util::write_atomic(p, "a newer store");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "writer " << i << " did not die writing";
  }
  int left = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path)) left += e.path().filename().string().starts_with(".store.json.tmp-");
  EXPECT_EQ(left, writers);
  ASSERT_TRUE(util::write_atomic(p, "last"));
  EXPECT_EQ(*util::read_file(p), "last");
}

TEST(Files, WriteAtomicIntoMissingFolderFailsWithSystemMessage) {
  TempDir dir;
  auto r = util::write_atomic(dir.path / "no" / "such" / "f", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(Files, PrivateDirIsTightenedAndMoveAsideKeepsTheFile) {
  TempDir dir;
  auto d = dir.path / "priv";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_TRUE(util::ensure_private_dir(d));
  struct stat st {};
  ::stat(d.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto f = dir.path / "knowledge.json";
  ASSERT_TRUE(util::write_atomic(f, "{broken"));
  auto moved = util::move_aside(f);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(std::filesystem::exists(f));
  EXPECT_EQ(*util::read_file(*moved), "{broken");
  EXPECT_TRUE(moved->filename().string().starts_with("knowledge.json.bad-"));
}

// Stores set aside one after another (within a second, as a retry loop
// does) each keep their own copy: none is renamed over an earlier one.
TEST(Files, MoveAsideNeverReplacesAnEarlierCopy) {
  TempDir dir;
  auto f = dir.path / "progress.sqlite3";
  std::vector<std::filesystem::path> kept;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(util::write_atomic(f, "copy " + std::to_string(i)));
    auto moved = util::move_aside(f);
    ASSERT_TRUE(moved) << moved.error();
    kept.push_back(*moved);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(kept[i].filename().string().starts_with("progress.sqlite3.bad-")) << kept[i];
    auto text = util::read_file(kept[i]);
    ASSERT_TRUE(text) << kept[i];
    EXPECT_EQ(*text, "copy " + std::to_string(i));
  }
  EXPECT_FALSE(std::filesystem::exists(f));
}

TEST(Files, OpenRegularRefusesPipesAndFoldersWithoutBlocking) {
  TempDir dir;
  auto fifo = dir.path / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A blocking open of a pipe with no writer would hang here.
  auto p = util::open_regular(fifo);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "not a regular file");
  auto d = util::open_regular(dir.path);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "not a regular file");
  EXPECT_EQ(util::open_regular(dir.path / "missing").error(), "No such file or directory");

  auto f = dir.path / "a.txt";
  ASSERT_TRUE(util::write_atomic(f, "abc"));
  auto fd = util::open_regular(f);
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);  // handed back blocking
  char buf[4] = {};
  EXPECT_EQ(::read(*fd, buf, sizeof buf), 3);
  ::close(*fd);
}

// Whatever others leave beside a target or in its place is neither followed
// nor reused; a link the user made is written through; a pipe in a store's place is
// refused at once, where a blocking open would hang the writer.
TEST(Files, WriteAtomicFollowsOnlyTheUsersOwnLinkAndRefusesPipes) {
  TempDir dir;
  auto victim = dir.path / "victim.txt";
  ASSERT_TRUE(util::write_atomic(victim, "precious"));
  auto target = dir.path / "post.md";
  for (const char* planted : {"post.md.tmp", ".post.md.tmp"})
    ASSERT_EQ(::symlink(victim.c_str(), (dir.path / planted).c_str()), 0);
  ASSERT_TRUE(util::write_atomic(target, "post"));
  EXPECT_EQ(*util::read_file(victim), "precious");
  EXPECT_EQ(*util::read_file(target), "post");

  auto real = dir.path / "synced" / "knowledge.json";
  std::filesystem::create_directories(real.parent_path());
  ASSERT_TRUE(util::write_atomic(real, "v1"));
  ::chmod(real.c_str(), 0664);
  auto link = dir.path / "knowledge.json";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  ASSERT_TRUE(util::write_atomic(link, "v2"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(*util::read_file(real), "v2");
  struct stat st{};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  auto dangling = dir.path / "gone.json";
  ASSERT_EQ(::symlink((dir.path / "nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_FALSE(util::write_atomic(dangling, "x"));
  // A link another user planted at the target itself is not written through.
  auto theirs = dir.path / "shared.md";
  ASSERT_EQ(::symlink(victim.c_str(), theirs.c_str()), 0);
  if (::geteuid() == 0) {  // only the superuser can give a link to another user
    ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
    auto refused = util::write_atomic(theirs, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), theirs.string() + ": not a regular file");
    EXPECT_EQ(*util::read_file(victim), "precious");
    EXPECT_TRUE(std::filesystem::is_symlink(theirs));
  }

  auto fifo = dir.path / "blog.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto w = util::write_atomic(fifo, "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), fifo.string() + ": not a regular file");
  EXPECT_EQ(util::read_file(fifo).error(), "not a regular file");
  struct stat fst{};
  ASSERT_EQ(::lstat(fifo.c_str(), &fst), 0);
  EXPECT_TRUE(S_ISFIFO(fst.st_mode));
  // Nothing but the files named above is left in the folder.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 9);
}

// A chain of the user's own links is written through, a relative link read
// from its own folder; a link of another user's further down the chain is
// refused like one at the target, and a loop ends.
TEST(Files, WriteAtomicChecksEveryLinkOfAChain) {
  TempDir dir;
  namespace fs = std::filesystem;
  auto victim = dir.path / "victim.txt", real = dir.path / "sync" / "notes.json";
  fs::create_directories(real.parent_path());
  ASSERT_TRUE(util::write_atomic(victim, "precious"));
  ASSERT_TRUE(util::write_atomic(real, "v1"));
  auto first = dir.path / "notes.json", second = dir.path / "sync" / "current.json";
  ASSERT_EQ(::symlink("notes.json", second.c_str()), 0);  // beside itself, not beside `first`
  ASSERT_EQ(::symlink(second.c_str(), first.c_str()), 0);
  ASSERT_TRUE(util::write_atomic(first, "v2"));
  EXPECT_EQ(*util::read_file(real), "v2");
  EXPECT_TRUE(fs::is_symlink(first) && fs::is_symlink(second));

  auto loop = dir.path / "loop.json", back = dir.path / "back.json";
  ASSERT_EQ(::symlink(back.c_str(), loop.c_str()), 0);
  ASSERT_EQ(::symlink(loop.c_str(), back.c_str()), 0);
  auto looped = util::write_atomic(loop, "x");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), loop.string() + ": Too many levels of symbolic links");

  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a link to another user";
  auto mine = dir.path / "shared.json", theirs = dir.path / "drop" / "shared.json";
  fs::create_directories(theirs.parent_path());
  ASSERT_EQ(::symlink(victim.c_str(), theirs.c_str()), 0);
  ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink(theirs.c_str(), mine.c_str()), 0);
  auto refused = util::write_atomic(mine, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), mine.string() + ": not a regular file");
  EXPECT_EQ(*util::read_file(victim), "precious");
}

// A partial download's name may hold what another program or an earlier run
// left: a pipe (a blocking open would wait for a reader for ever), a link or
// a second name of a file elsewhere (which would be overwritten). Each is
// refused at once and the file elsewhere keeps its bytes; a regular file
// there is truncated and written.
TEST(Files, StreamedFileRefusesAnythingButAPlainFile) {
  TempDir dir;
  auto victim = dir.path / "victim.txt";
  ASSERT_TRUE(util::write_atomic(victim, "precious"));
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"pipe", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"link", [&](auto& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); }, "not a regular file"},
      {"dangling link", [&](auto& p) { ASSERT_EQ(::symlink((dir.path / "new").c_str(), p.c_str()), 0); },
       "not a regular file"},
      {"folder", [](auto& p) { std::filesystem::create_directory(p); }, "not a regular file"},
      {"hard link", [&](auto& p) { ASSERT_EQ(::link(victim.c_str(), p.c_str()), 0); },
       "has other names; not written through"},
  };
  for (const auto& c : cases) {
    auto part = dir.path / (std::string(c.name) + ".part");
    c.plant(part);
    util::StreamedFile out;
    Status opened;
    ASSERT_TRUE(ends_within(std::chrono::seconds(10), [&] { opened = out.open(part); }, {part})) << c.name;
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), part.string() + ": " + c.why) << c.name;
    EXPECT_FALSE(out.is_open());
    EXPECT_EQ(*util::read_file(victim), "precious") << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path / "new")) << "a dangling link's target is not made";

  auto plain = dir.path / "plain.part";
  ASSERT_TRUE(util::write_atomic(plain, std::string(5000, 'z')));
  util::StreamedFile out;
  ASSERT_TRUE(out.open(plain));
  ASSERT_TRUE(out.write_all("abc"));
  ASSERT_TRUE(out.finish());
  EXPECT_EQ(*util::read_file(plain), "abc");
  // A pipe with a reader would take the bytes; it is refused all the same.
  auto read_pipe = dir.path / "read.part";
  ASSERT_EQ(::mkfifo(read_pipe.c_str(), 0600), 0);
  int reader = ::open(read_pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(out.open(read_pipe).error(), read_pipe.string() + ": not a regular file");
  ::close(reader);
}

// A capped read gives up past its size or its time, whichever comes first,
// and never answers part of the file.
TEST(Files, ReadRegularFileStopsAtItsCaps) {
  TempDir tmp;
  std::filesystem::path p = tmp.path / "note.md";
  std::string data(2 << 20, 'x');
  ASSERT_TRUE(util::write_atomic(p, data));
  EXPECT_EQ(util::read_regular_file(p, data.size()).value(), data);
  EXPECT_EQ(util::read_regular_file(p, 1 << 20).error(), "file is larger than 1 MiB");
  EXPECT_EQ(util::read_regular_file(p, data.size(), std::chrono::milliseconds(0)).error(), "file takes more than 0 s to read");
  EXPECT_EQ(util::read_regular_file(p, data.size(), std::chrono::seconds(60)).value(), data);
}

/*
 * Runs the subtitle and vLLM commands by name through a dispatcher and compares their JSON answers
 * and exact error texts. Each test builds a Commands, whose call() folds success and failure into
 * one Json value, so a single comparison covers both outcomes. The dispatcher and app handle are
 * new for each test, while the application state is shared by them all. The file tests work in a
 * temporary directory and also look at bytes, permissions and leftover files. The vLLM test talks
 * to a local HTTP server, and its steps depend on the options stored by earlier ones.
 */
#include "translate/commands.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/dispatcher.h"
#include "dispatch_support.h"
#include "http_support.h"
#include "test_support.h"
#include "translate/vllm_client.h"
#include "util/files.h"

namespace {

using util::Json;

// The translation commands behind a real dispatcher.
struct Commands {
  host::AppHandle app;
  dispatch::Dispatcher d;

  Commands() {
    static auto st = std::make_shared<state::AppState>();  // the llama backend is once per process
    app.manage(st);
    translate::register_commands(d);
  }

  // The answer as JSON, or the error text as a string prefixed with "error: ".
  Json call(const std::string& name, const Json& args) { return json_or_error(dispatch_answer(d, app, name, args)); }
};

}  // namespace

TEST(TranslateCommands, ParseSrtFiles) {
  Commands c;
  TempDir dir;
  auto file = dir.path / "movie.srt";
  // The literal is split after the byte order mark because a hex escape takes in every hex digit
  // that follows: "\xBF1" would be read as one oversized character.
  ASSERT_TRUE(util::write_atomic(file, "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,000\r\nHello\r\n\r\n"));
  EXPECT_EQ(util::dump_json(c.call("parse_srt", {{"path", file.string()}})),
            R"([{"index":1,"startTime":"00:00:01,000","endTime":"00:00:02,000","text":"Hello","translatedText":null}])");

  EXPECT_EQ(c.call("parse_srt", {{"path", (dir.path / "missing.srt").string()}}),
            "error: Read: No such file or directory");
  // In UTF-8, E9 opens a three-byte sequence, so the newline right after it makes the text
  // invalid.
  ASSERT_TRUE(util::write_atomic(file, "1\n00:00:01,000 --> 00:00:02,000\nCaf\xE9\n"));  // Latin-1
  EXPECT_EQ(c.call("parse_srt", {{"path", file.string()}}), "error: Read: stream did not contain valid UTF-8");
  ASSERT_TRUE(util::write_atomic(file, "no cues here\n"));
  EXPECT_EQ(c.call("parse_srt", {{"path", file.string()}}), "error: No subtitle segments found in file");

  // A block without an arrow line is dropped rather than reported, so the error comes from ending
  // up with no cues at all.
  EXPECT_EQ(c.call("parse_srt_content", {{"content", "1\n00:00:01,000\nno time line\n"}}),
            "error: No subtitle segments found in file");
  // The index comes from the file, not from the position: "+2" on the first cue gives 2. The arrow
  // needs no spaces around it.
  EXPECT_EQ(c.call("parse_srt_content", {{"content", "+2\n00:00:01,000-->00:00:02,000\nA\n"}})[0]["index"], 2);
}

// What is not a regular file is refused before it is read (a pipe would
// block the main thread), and so is a file far above any subtitle's size.
TEST(TranslateCommands, ParseSrtReadsOnlyRegularFilesOfSubtitleSize) {
  Commands c;
  TempDir dir;
  // ASSERT rather than EXPECT: if the check for regular files were broken, the test must stop
  // here, since opening the pipe below without a writer would hang.
  ASSERT_EQ(c.call("parse_srt", {{"path", dir.path.string()}}), "error: Read: not a regular file");
  const auto fifo = dir.path / "pipe.srt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(c.call("parse_srt", {{"path", fifo.string()}}), "error: Read: not a regular file");
  const auto big = dir.path / "big.srt";
  { std::ofstream(big) << "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n"; }
  // One byte over the limit of 67,108,864. The valid cue at the start means that only the size can
  // be the reason for the refusal.
  std::filesystem::resize_file(big, (size_t(64) << 20) + 1);  // sparse: nothing is written
  EXPECT_EQ(c.call("parse_srt", {{"path", big.string()}}), "error: Read: file is larger than 64 MiB");
}

TEST(TranslateCommands, ExportSrt) {
  Commands c;
  TempDir dir;
  auto file = dir.path / "movie_vi.srt";
  // Segments may be objects or arrays in field order. The first is written with its translation;
  // the second has null there and falls back to its source text. Indexes 3 and 4 are kept, not
  // renumbered from 1.
  Json segments = Json::parse(R"([
    {"index":3,"startTime":"00:00:01,000","endTime":"00:00:02,500","text":"Hello","translatedText":"Xin chào"},
    [4,"00:00:03,000","00:00:04,000","two\nlines",null]])");
  EXPECT_EQ(c.call("export_srt", {{"path", file.string()}, {"segments", segments}}), nullptr);
  EXPECT_EQ(*util::read_file(file), "3\n00:00:01,000 --> 00:00:02,500\nXin chào\n\n4\n00:00:03,000 --> 00:00:04,000\ntwo\nlines\n\n");
  // What was written parses back to the same cues.
  Json back = c.call("parse_srt", {{"path", file.string()}});
  EXPECT_EQ(back[0]["text"], "Xin chào");
  EXPECT_EQ(back[1]["text"], "two\nlines");

  EXPECT_EQ(c.call("export_srt", {{"path", file.string()}, {"segments", Json::parse(R"([{"startTime":"a"}])")}}),
            "error: invalid args `segments` for command `export_srt`: missing field `index`");
  // Missing parent directories are not created, even when there are no segments to write.
  EXPECT_EQ(c.call("export_srt", {{"path", (dir.path / "no/such/dir.srt").string()}, {"segments", Json::array()}}),
            "error: Write: No such file or directory");

  // Replacing keeps the file's permissions; an empty list writes an empty file.
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(c.call("export_srt", {{"path", file.string()}, {"segments", Json::array()}}), nullptr);
  EXPECT_EQ(*util::read_file(file), "");
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TranslateCommands, ExportThroughASymlinkWritesItsTarget) {
  Commands c;
  TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directory(dir.path / "real");
  auto target = dir.path / "real" / "movie_vi.srt";
  ASSERT_TRUE(util::write_atomic(target, "old\n", 0600));
  auto link = dir.path / "movie_vi.srt";
  // A relative link resolves against the directory that holds it, not the working directory, so
  // the export has to join the two to find the target.
  fs::create_symlink("real/movie_vi.srt", link);  // relative, as users make them

  Json segments = Json::array({{1, "00:00:01,000", "00:00:02,000", "Hello", "Xin chào"}});
  EXPECT_EQ(c.call("export_srt", {{"path", link.string()}, {"segments", segments}}), nullptr);
  // Renaming a temporary file onto the link's own path would turn the link into a regular file and
  // leave the target old.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "real/movie_vi.srt");
  EXPECT_EQ(*util::read_file(target), "1\n00:00:01,000 --> 00:00:02,000\nXin chào\n\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary went beside the target and is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "real"), {}), 1);
  // Just the "real" directory and the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 2);
}

TEST(TranslateCommands, FailedExportLeavesTheOldFile) {
  Commands c;
  TempDir dir;
  auto file = dir.path / "movie_vi.srt";
  const std::string old = "1\n00:00:01,000 --> 00:00:02,000\nold\n\n";
  ASSERT_TRUE(util::write_atomic(file, old));

  // A file-size limit makes the write fail part-way.
  Json segments = Json::array();
  // 2000 cues with 100 bytes of text each come to over 200,000 bytes, far beyond the 4096 allowed
  // below.
  for (int i = 0; i < 2000; ++i) segments.push_back({i, "00:00:01,000", "00:00:02,000", std::string(100, 'x'), nullptr});
  // By default this signal kills the process. Ignored, it lets the write fail with EFBIG, which is
  // the error expected below.
  auto prev = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Only the soft limit is lowered; with the hard limit untouched, the process may raise it again
  // afterwards.
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, so the answer is kept and checked only after the limit
  // and the signal handler are restored.
  Json r = c.call("export_srt", {{"path", file.string()}, {"segments", segments}});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, prev);

  EXPECT_EQ(r, "error: Write: File too large");
  EXPECT_EQ(*util::read_file(file), old);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);  // no temporary left
}

TEST(TranslateCommands, VllmOptions) {
  Commands c;
  httplib::Server svr;
  // One entry for each GET /models, in order, so the list shows which key was in force at each
  // request.
  std::vector<std::string> auth;
  svr.Get("/models", [&](const httplib::Request& req, httplib::Response& res) {
    auth.push_back(req.get_header_value("Authorization"));
    res.set_content(R"({"data":[{"id":"a"},{"id":"b"}]})", "application/json");
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::thread th = listen_in_background(svr);
  // The trailing slash is deliberate: the server answers only "/models", so the command must not
  // ask for "//models".
  const std::string url = fmt::format("http://127.0.0.1:{}/", port);

  EXPECT_EQ(c.call("set_vllm_options", {{"options", {{"apiKey", "k1"}, {"concurrency", 4}}}}), nullptr);
  EXPECT_EQ(c.call("list_vllm_models", {{"vllmUrl", url}}), Json({"a", "b"}));
  EXPECT_EQ(c.call("check_vllm", {{"vllmUrl", url}}), true);

  // Refused records keep the stored one.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"extraBody":"x"})", "Extra body must be a JSON object"},
      {R"({"extraBody":[1]})", "Extra body must be a JSON object"},
      {R"({"temperature":"hot"})",
       "invalid args `options` for command `set_vllm_options`: invalid type: string \"hot\", expected f32"},
      {R"({"timeoutSecs":-1})",
       "invalid args `options` for command `set_vllm_options`: invalid value: integer `-1`, expected u64"},
      {R"({"maxTokens":1.5})",
       "invalid args `options` for command `set_vllm_options`: invalid type: floating point `1.5`, expected u32"},
      {R"({"apiKey":null})",
       "invalid args `options` for command `set_vllm_options`: invalid type: null, expected a string"},
      {R"("k")",
       "invalid args `options` for command `set_vllm_options`: invalid type: string \"k\", expected struct VllmOptions"},
      {R"(["k",null,null,null,null,"",null,8])",
       "invalid args `options` for command `set_vllm_options`: invalid length 8, expected fewer elements in array"},
  };
  for (const auto& [options, error] : refused)
    EXPECT_EQ(c.call("set_vllm_options", {{"options", Json::parse(options)}}), std::string("error: ") + error)
        << options;
  // Adds the third "Bearer k1" to the list, showing that none of the refused records replaced the
  // key.
  EXPECT_EQ(c.call("list_vllm_models", {{"vllmUrl", url}}), Json({"a", "b"}));

  // The array form, and null for an optional value; a later record replaces
  // the whole earlier one.
  EXPECT_EQ(c.call("set_vllm_options", {{"options", Json::parse(R"([" k2 ",0.5,null,10,null,"",null])")}}), nullptr);
  auto o = commands::vllm_options();
  // The key is stored as typed, spaces included, and trimmed only for the header, which arrives as
  // "Bearer k2".
  EXPECT_EQ(o.api_key, " k2 ");
  EXPECT_EQ(o.temperature, 0.5f);
  EXPECT_EQ(o.max_tokens, 10u);
  EXPECT_FALSE(o.extra_body);
  EXPECT_EQ(c.call("check_vllm", {{"vllmUrl", url}}), true);
  // An empty record clears the key too, so the next request carries no Authorization header and is
  // logged as "".
  EXPECT_EQ(c.call("set_vllm_options", {{"options", Json::object()}}), nullptr);
  EXPECT_EQ(c.call("check_vllm", {{"vllmUrl", url}}), true);
  // Two requests before the refused records, one after them, one with the array form and one with
  // the empty record.
  EXPECT_EQ(auth, (std::vector<std::string>{"Bearer k1", "Bearer k1", "Bearer k1", "Bearer k2", ""}));

  // A failed connection is the answer false, not an error.
  EXPECT_EQ(c.call("check_vllm", {{"vllmUrl", "http://127.0.0.1:1"}}), false);
  // The listening thread ends only once the server is stopped, so stopping must come before the
  // join.
  svr.stop();
  th.join();
}

/*
 * Runs downloads::fetch_files against an HTTP server inside the test process and checks the files
 * on disk, the progress events and the error texts. Each test that downloads starts its own Hub,
 * and the first part of the address picks the behaviour: "repo" serves files normally, while other
 * names cut, hold, slow, overrun or empty the body. Events gathers what is sent through the
 * AppHandle, and the Hub's counts show whether a file was requested at all. Handlers run on server
 * threads, so the counts are locked. The last test needs no server and checks how an address is
 * built.
 */
#include "core/downloads.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <map>
#include <mutex>
#include <thread>

#include "http_support.h"
#include "test_support.h"
#include "util/files.h"

namespace fs = std::filesystem;

namespace {

// Repeats seven characters counted up from seed: bytes(10, 'a') is "abcdefgabc". Bodies with
// different seeds differ from the first byte, so content that lands in the wrong file shows up.
std::string bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 7);
  return s;
}

// A hub on 127.0.0.1 serving bodies in small pieces, counting requests.
struct Hub {
  httplib::Server svr;
  int port = 0;
  std::thread th;
  std::mutex m;
  std::map<std::string, int> hits;
  // Complete before the server starts and left unchanged afterwards, which is why the handlers
  // read it without the lock.
  std::map<std::string, std::string> files = {
      {"a.bin", bytes(250, 'a')}, {"onnx/b.onnx", bytes(1000, 'b')}, {"a.onnx", bytes(40, 'c')},
      {"x.part", bytes(30, 'd')}, {"x.bin", bytes(20, 'e')},
  };

  // Requests can be handled on several threads at once, hence the lock. The handlers call this
  // before anything else, so a request that ends in a 404 is counted too.
  void count(const httplib::Request& req) {
    std::lock_guard lk(m);
    ++hits[req.path];
  }
  // Takes the full request path, such as "/repo/a.bin". A path that was not requested gives 0,
  // because [] adds a zero entry for it.
  int hits_of(const std::string& path) {
    std::lock_guard lk(m);
    return hits[path];
  }

  Hub() {
    // Known length, sent 10 bytes at a time (slowly for "slow/").
    svr.Get(R"(/repo/(slow/)?(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      bool slow = req.matches[1].length() > 0;
      auto it = files.find(req.matches[2]);
      // Looked up with find, because [] would add an empty file for an unknown name and change a
      // map that other handlers may be reading.
      if (it == files.end()) {
        res.status = 404;
        res.set_content("Entry not found", "text/plain");
        return;
      }
      // httplib calls the provider after this handler has returned, so the lambda needs a copy of
      // the body that it owns.
      std::string body = it->second;
      res.set_content_provider(body.size(), "application/octet-stream",
                               [body, slow](size_t off, size_t, httplib::DataSink& sink) {
                                 if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 // off is the number of bytes already sent, so the 250 bytes of
                                 // a.bin leave in 25 pieces. The min keeps a last, shorter piece
                                 // inside the body.
                                 sink.write(body.data() + off, std::min<size_t>(10, body.size() - off));
                                 return true;
                               });
    });
    // No Content-Length: chunked.
    svr.Get("/nolen/c.bin", [this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      res.set_chunked_content_provider("application/octet-stream", [](size_t off, httplib::DataSink& sink) {
        // Pieces leave at offsets 0, 50 and so on up to 250, six in all. At 300, done() marks the
        // regular end of the chunked body, which is what tells the client that the file is
        // complete.
        if (off >= 300) {
          sink.done();
          return true;
        }
        std::string piece = bytes(50, 'n');
        sink.write(piece.data(), piece.size());
        return true;
      });
    });
    // Claims 100 bytes, sends 5 and hangs up.
    svr.Get("/cut/a.onnx_data", [this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      res.set_content_provider(100, "application/octet-stream", [](size_t off, size_t, httplib::DataSink& sink) {
        // The second call comes with off at 5 and returns false, which makes httplib drop the
        // connection while 95 promised bytes are still due.
        if (off == 0) sink.write("12345", 5);
        return off == 0;
      });
    });
    svr.Get("/cut/a.onnx", [this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      res.set_content(files["a.onnx"], "application/octet-stream");
    });
    // Its headers, then a wait at `release` before the body.
    svr.Get("/held/a.bin", [this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      // The provider works on copies of the gates while the test uses the Hub's own, so copies of
      // a Gate must share one state. Otherwise neither side would see the other open it.
      Gate arrived_ = arrived, release_ = release;
      std::string body = files["a.bin"];
      res.set_content_provider(body.size(), "application/octet-stream",
                               [body, arrived_, release_](size_t off, size_t, httplib::DataSink& sink) {
                                 // Waits before the first byte only, so after the release the
                                 // whole body follows in one write.
                                 if (off == 0) {
                                   arrived_.open();
                                   release_.wait();
                                 }
                                 sink.write(body.data() + off, body.size() - off);
                                 return true;
                               });
    });
    // 50 MB announced, 2 kB/s sent: twice the per-moment floor, so only the
    // window notices.
    svr.Get("/trickle/t.bin", [this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      res.set_content_provider(50000000, "application/octet-stream", [this](size_t, size_t, httplib::DataSink& sink) {
        // At this rate the announced body would take about seven hours, so the flag is looked at
        // before each piece to let the server thread come to an end.
        if (closing) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sink.write(std::string(200, 't').data(), 200);
        return true;
      });
    });
    // No length and no end (up to 300 MiB): a hub gone wrong.
    svr.Get("/endless/tokenizer.json", [this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      res.set_chunked_content_provider("application/octet-stream", [](size_t off, httplib::DataSink& sink) {
        static const std::string blanks(1 << 16, ' ');
        // The end lies above the 256 MiB at which the test expects the download to stop. A client
        // without that cap would therefore finish successfully and fail the test instead of
        // running on without end.
        if (off >= (size_t(300) << 20)) sink.done();
        else if (off == 0) sink.write("{", 1);
        else sink.write(blanks.data(), blanks.size());
        return true;
      });
    });
    svr.Get("/empty/e.txt", [this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      res.set_content("", "text/plain");
    });
    // The system picks a free port, so Hubs can run side by side. Binding comes before the thread
    // starts, so the port is known by the time base() builds an address from it.
    port = svr.bind_to_any_port("127.0.0.1");
    th = listen_in_background(svr);
  }
  ~Hub() {
    // Set before the stop, because the server waits for its running handlers and a trickle would
    // keep the join waiting. The join itself is needed since destroying a joinable std::thread
    // ends the program.
    closing = true;
    svr.stop();
    th.join();
  }
  std::atomic<bool> closing{false};  // a trickle ends
  Gate arrived, release;             // the held GET has its headers out; the test lets it go on
  std::string base(const char* repo) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + repo; }
};

// Every event of one name, parsed, in arrival order.
struct Events {
  std::mutex m;
  std::vector<util::Json> all;
  // The listener keeps a pointer to this object and is not taken back here, so an Events must
  // outlive every call that sends events under its name.
  Events(const host::AppHandle& app, const std::string& name) {
    app.listen_any(name, [this](const std::string& payload) {
      std::lock_guard lk(m);
      // The parse result is dereferenced without a check, so payloads have to be valid JSON.
      all.push_back(*util::parse_json(payload));
    });
  }
  // Returns copies made under the lock, so a test can walk them while further events arrive.
  std::vector<util::Json> of(const std::string& file) {
    std::lock_guard lk(m);
    std::vector<util::Json> out;
    for (auto& e : all)
      if (e["file"] == file) out.push_back(e);
    return out;
  }
};

std::string contents(const fs::path& p) { return util::read_file(p).value_or("<missing>"); }

// Looks into subfolders too, so a leftover beside onnx/b.onnx is found. The test on the whole path
// also catches a file named just ".part", which has no extension for std::filesystem. The folder
// must exist, or the iterator throws.
bool any_part_file(const fs::path& dir) {
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".part" || e.path().string().ends_with(".part")) return true;
  return false;
}

}  // namespace

TEST(Downloads, FilesArriveWithWholePercentEvents) {
  Hub hub;
  TempDir tmp;
  host::AppHandle app;
  Events ev(app, "test-progress");
  fs::path dest = tmp.path / "model" / "deep";  // missing parents are made
  auto r = downloads::fetch_files(app, hub.base("repo"), {"a.bin", "onnx/b.onnx"}, dest, "test-progress");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(contents(dest / "a.bin"), hub.files["a.bin"]);
  EXPECT_EQ(contents(dest / "onnx" / "b.onnx"), hub.files["onnx/b.onnx"]);
  EXPECT_FALSE(any_part_file(dest));

  // Events carry the name as it was passed to the call, including its folder, so "onnx/b.onnx" is
  // looked up in full.
  for (auto [file, size] : {std::pair<std::string, uint64_t>{"a.bin", 250}, {"onnx/b.onnx", 1000}}) {
    auto events = ev.of(file);
    ASSERT_FALSE(events.empty()) << file;
    uint64_t last_percent = 0, last_downloaded = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      const auto& e = events[i];
      EXPECT_EQ(util::dump_json(e).substr(0, 9), R"({"file":")");  // key order: file, downloaded, total, percent
      EXPECT_EQ(e["total"], size);
      uint64_t d = e["downloaded"], p = e["percent"];
      // Integer division rounds down: 130 of 250 bytes gives 52, and 255 of 1000 gives 25.
      EXPECT_EQ(p, d * 100 / size);
      if (i > 0) {
        // The first event has nothing before it to compare with. From the second on both values
        // must rise strictly, so an event that repeats a percentage fails.
        EXPECT_GT(p, last_percent) << file << ": one event per whole-percent change";
        EXPECT_GT(d, last_downloaded);
      }
      last_percent = p;
      last_downloaded = d;
    }
    EXPECT_EQ(last_percent, 100u);
    EXPECT_EQ(last_downloaded, size);
  }
}

TEST(Downloads, RefusedSecondFileKeepsTheFirstAndMakesNoPart) {
  Hub hub;
  TempDir tmp;
  host::AppHandle app;
  auto r = downloads::fetch_files(app, hub.base("repo"), {"a.bin", "gone.bin", "onnx/b.onnx"}, tmp.path, "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HTTP 404 Not Found for gone.bin");
  EXPECT_EQ(contents(tmp.path / "a.bin"), hub.files["a.bin"]);
  // gone.bin would be written as gone.part, so its absence shows that a refused answer is noticed
  // before the partial file is made.
  EXPECT_FALSE(fs::exists(tmp.path / "gone.part"));
  EXPECT_FALSE(fs::exists(tmp.path / "onnx")) << "later files are not tried";

  // The next call skips the finished file and fails at the same place.
  r = downloads::fetch_files(app, hub.base("repo"), {"a.bin", "gone.bin"}, tmp.path, "p");
  ASSERT_FALSE(r);
  // Two calls but one request: the second call found a.bin on disk and went straight on to
  // gone.bin.
  EXPECT_EQ(hub.hits_of("/repo/a.bin"), 1);
}

TEST(Downloads, WithoutLengthProgressStillEndsAtHundred) {
  Hub hub;
  TempDir tmp;
  host::AppHandle app;
  Events ev(app, "p");
  ASSERT_TRUE(downloads::fetch_files(app, hub.base("nolen"), {"c.bin"}, tmp.path, "p"));
  EXPECT_EQ(fs::file_size(tmp.path / "c.bin"), 300u);
  auto events = ev.of("c.bin");
  // With no length the percentage has nothing to be measured against and stays at 0, which leaves
  // one event at the start. The other comes at the end, when the 300 bytes received also serve as
  // the total.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["total"], 0);
  EXPECT_EQ(events[0]["percent"], 0);
  EXPECT_EQ(util::dump_json(events[1]), R"({"file":"c.bin","downloaded":300,"total":300,"percent":100})");
}

TEST(Downloads, CutBodyFailsAndLeavesNoCompleteFile) {
  Hub hub;
  TempDir tmp;
  host::AppHandle app;
  // a.onnx and a.onnx_data would share "a.part" by the extension rule.
  auto r = downloads::fetch_files(app, hub.base("cut"), {"a.onnx", "a.onnx_data"}, tmp.path, "p");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("a.onnx_data: ")) << r.error();
  EXPECT_EQ(contents(tmp.path / "a.onnx"), hub.files["a.onnx"]);
  EXPECT_FALSE(fs::exists(tmp.path / "a.onnx_data"));
  // The partial file of a broken transfer stays, under the full name plus ".part", while the final
  // name is not taken until the body is complete.
  EXPECT_TRUE(fs::exists(tmp.path / "a.onnx_data.part"));
  EXPECT_FALSE(fs::exists(tmp.path / "a.part"));
}

TEST(Downloads, PresentFilesLeftoversEmptyBodies) {
  Hub hub;
  TempDir tmp;
  host::AppHandle app;
  Events ev(app, "p");
  // Present files are never requested, whatever their size.
  ASSERT_TRUE(util::write_atomic(tmp.path / "a.bin", "short"));
  ASSERT_TRUE(downloads::fetch_files(app, hub.base("repo"), {"a.bin"}, tmp.path, "p"));
  // The file on disk has 5 bytes and the hub's has 250, so a check of sizes would have caused a
  // request.
  EXPECT_EQ(hub.hits_of("/repo/a.bin"), 0);
  EXPECT_TRUE(ev.of("a.bin").empty());

  // A leftover ".part" longer than the file is truncated, not appended to.
  TempDir t2;
  ASSERT_TRUE(util::write_atomic(t2.path / "a.part", std::string(5000, 'z')));
  ASSERT_TRUE(downloads::fetch_files(app, hub.base("repo"), {"a.bin"}, t2.path, "p"));
  // Without the truncation the file would keep 4750 bytes of 'z' after the 250 that were
  // downloaded.
  EXPECT_EQ(contents(t2.path / "a.bin"), hub.files["a.bin"]);
  EXPECT_FALSE(fs::exists(t2.path / "a.part"));

  // x.bin's temporary name by the rule is x.part, another file of the call.
  ASSERT_TRUE(downloads::fetch_files(app, hub.base("repo"), {"x.part", "x.bin"}, t2.path, "p"));
  // The first file is already finished when x.bin is fetched, so using x.part as the temporary
  // name would overwrite it and then move it away.
  EXPECT_EQ(contents(t2.path / "x.part"), hub.files["x.part"]);
  EXPECT_EQ(contents(t2.path / "x.bin"), hub.files["x.bin"]);

  // An empty body is an empty file and no event.
  ASSERT_TRUE(downloads::fetch_files(app, hub.base("empty"), {"e.txt"}, t2.path, "p"));
  // Compares with "" and not "<missing>", so the file has to exist.
  EXPECT_EQ(contents(t2.path / "e.txt"), "");
  EXPECT_TRUE(ev.of("e.txt").empty());
}

// A second call for a folder another is filling answers at once rather than
// waiting behind it unanswered.
TEST(Downloads, SecondCallForOneFolderAnswersAtOnce) {
  Hub hub;
  TempDir tmp;
  host::AppHandle app;
  auto first = std::async(std::launch::async, [&] { return downloads::fetch_files(app, hub.base("held"), {"a.bin"}, tmp.path, "p"); });
  // The second call may start only once the first is known to be in the middle of its transfer, or
  // the two could change places.
  ASSERT_TRUE(hub.arrived.wait_for(std::chrono::seconds(30))) << "the first call's GET at the hub";
  auto second = std::async(std::launch::async, [&] { return downloads::fetch_files(app, hub.base("held"), {"a.bin"}, tmp.path, "p"); });
  OpenAtExit let_go{hub.release};  // before the futures wait for their calls, when an assertion ends the test
  // The hub still holds the first body back at this point, so an answer now cannot be the result
  // of waiting for the first call.
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the second call waits";
  auto refused = second.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), tmp.path.string() + ": a download of this model is already running; wait for it to end");
  hub.release.open();
  auto done = first.get();
  EXPECT_TRUE(done) << done.error();
  // The refused call gave up before it sent a request of its own.
  EXPECT_EQ(hub.hits_of("/held/a.bin"), 1);
  EXPECT_EQ(contents(tmp.path / "a.bin"), hub.files["a.bin"]);
}

// A trickle above the per-moment floor ends once a window passed under the
// window's floor, named with its rate; the folder is free afterwards.
TEST(Downloads, TrickleEndsAfterTheWindow) {
  Hub hub;
  TempDir tmp;
  host::AppHandle app;
  ::setenv("PARLAVO_DOWNLOAD_RATE_WINDOW_SECS", "1", 1);
  auto call = std::async(std::launch::async, [&] { return downloads::fetch_files(app, hub.base("trickle"), {"t.bin"}, tmp.path, "p"); });
  // A limit well above the window of 1 s, so a slow machine does not fail the test.
  const bool ended = call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) hub.closing = true;  // lets the call end, so the test fails rather than hangs
  auto r = call.get();
  ::unsetenv("PARLAVO_DOWNLOAD_RATE_WINDOW_SECS");  // once no transfer reads the environment
  ASSERT_TRUE(ended) << "a 2 kB/s trickle still ran after 30 s";
  ASSERT_FALSE(r);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.error(), m, std::regex(R"(t\.bin: too slow: (\d+) B/s over 1 s, under the floor of 8192 B/s; try again later)")))
      << r.error();
  // The measured rate varies from run to run, about 2000 B/s at best, so just its range is
  // checked. The match above guarantees digits, without which stoul would throw.
  EXPECT_GT(std::stoul(m[1]), 0u);
  EXPECT_LT(std::stoul(m[1]), 8192u);
  EXPECT_FALSE(fs::exists(tmp.path / "t.bin"));
}

TEST(Downloads, EndlessBodyStopsAtTheCapOfItsKind) {
  Hub hub;
  TempDir tmp;
  host::AppHandle app;
  auto r = downloads::fetch_files(app, hub.base("endless"), {"tokenizer.json"}, tmp.path, "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tokenizer.json: the hub sent more than 256 MiB, more than such a file holds; the download was stopped");
  // Unlike a cut transfer, which leaves its partial file behind, one stopped at the cap removes
  // it.
  EXPECT_TRUE(fs::is_empty(tmp.path)) << "no partial file keeps the disk full";
}

TEST(Downloads, PipeOrLinkAtThePartialNameIsRefused) {
  Hub hub;
  TempDir tmp, outside;
  host::AppHandle app;
  const fs::path victim = outside.path / "precious", part = tmp.path / "a.part";
  ASSERT_TRUE(util::write_atomic(victim, "precious"));
  // Each kind breaks a plain open in its own way: a link would lead the writing to a file outside
  // the folder, and a pipe would block the open until somebody reads from it.
  for (const char* kind : {"link", "pipe"}) {
    // Clears what the previous round left, since symlink and mkfifo fail on an existing name.
    // Removing a link leaves its target alone.
    fs::remove(part);
    if (std::string(kind) == "pipe") ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0);
    else ASSERT_EQ(::symlink(victim.c_str(), part.c_str()), 0);
    Status r;
    // Runs under a time limit so that a call stuck on the pipe is reported as a failure instead of
    // hanging the test run.
    ASSERT_TRUE(ends_within(std::chrono::seconds(20), [&] { r = downloads::fetch_files(app, hub.base("repo"), {"a.bin"}, tmp.path, "p"); }, {part}))
        << "waits on a " << kind;
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error(), part.string() + ": not a regular file") << kind;
    // Still the old text, so nothing was written through the link.
    EXPECT_EQ(contents(victim), "precious") << kind;
    EXPECT_FALSE(fs::exists(tmp.path / "a.bin")) << kind;
  }
}

TEST(Downloads, HubAddressFromTheEnvironment) {
  ::unsetenv("PARLAVO_HUB_BASE");
  // The variable is cleared first, because a value set in the surrounding environment would
  // replace the default address.
  EXPECT_EQ(downloads::repo_files_url("o/r"), "https://huggingface.co/o/r/resolve/main");
  ::setenv("PARLAVO_HUB_BASE", "http://127.0.0.1:9/hub//", 1);
  // Both trailing slashes are dropped before the repository name is added. The new value takes
  // effect within the same process, so the address is not remembered from the first call.
  EXPECT_EQ(downloads::repo_files_url("o/r"), "http://127.0.0.1:9/hub/o/r/resolve/main");
  ::unsetenv("PARLAVO_HUB_BASE");
}

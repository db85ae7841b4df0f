#include <gtest/gtest.h>

#include <httplib.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>
#include <sys/stat.h>

#include <fstream>

#include "util/encode.h"
#include "core/dispatcher.h"
#include "core/state.h"
#include "dispatch_support.h"
#include "http_support.h"
#include "library/commands.h"
#include "library/fixtures.h"
#include "library/indexing.h"
#include "library/lib_support.h"
#include "library/search.h"
#include "library/store.h"
#include "runtimes/embedder.h"
#include "test_support.h"
#include "util/files.h"

using namespace library;
namespace fs = std::filesystem;

namespace {

std::string file(const fs::path& p) { return util::read_file(p).value_or("<missing>"); }

}  // namespace

TEST(LibraryStore, FolderNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"general", "general"}, {"custom:y-khoa", "cu75stom_y-khoa"}, {"  Legal ", "legal"},
      {"Kế toán", "ku1ebfu20toue1n"}, {"", "general"}, {"   ", "general"}, {"a.b", "au2eb"}, {"au2eb", "au752eb"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(domain_dir_name(in), out) << in;
}

TEST(LibraryStore, GoldenFiles) {
  TempDir tmp;
  DomainLib lib = DomainLib::load(tmp.path / "d", "Đời sống");
  EXPECT_FALSE(fs::exists(tmp.path / "d"));  // loading writes nothing
  LibDoc d = doc("a1", "Report", "ready", 2);
  d.language = "English";
  d.added = 10;
  d.mtime = 20;
  d.words = 7;
  Chunk c0 = chunk("a1", 0, "First \"quoted\" text", "Report › Intro");
  c0.page = 1;
  c0.pageEnd = 2;
  std::vector<float> v = unit(0);
  auto v1 = unit(1);
  v.insert(v.end(), v1.begin(), v1.end());
  ASSERT_TRUE(lib.commit(d, {c0, chunk("a1", 1, "Second")}, v));
  EXPECT_EQ(file(tmp.path / "d/docs.json"),
            "{\n  \"docs\": [\n    {\n      \"added\": 10,\n      \"chunks\": 2,\n      \"error\": null,\n      \"id\": \"a1\",\n"
            "      \"kind\": \"md\",\n      \"language\": \"English\",\n      \"mtime\": 20,\n      \"source\": \"/notes/a1.md\",\n"
            "      \"status\": \"ready\",\n      \"title\": \"Report\",\n      \"words\": 7\n    }\n  ],\n  \"domain\": \"Đời sống\"\n}");
  EXPECT_EQ(file(tmp.path / "d/chunks.jsonl"),
            "{\"doc\":\"a1\",\"idx\":0,\"text\":\"First \\\"quoted\\\" text\",\"page\":1,\"pageEnd\":2,\"heading\":\"Report › Intro\"}\n"
            "{\"doc\":\"a1\",\"idx\":1,\"text\":\"Second\",\"page\":null,\"pageEnd\":null,\"heading\":null}\n");
  std::string bin = file(tmp.path / "d/vectors.bin");
  ASSERT_EQ(bin.size(), 2 * kDim * 4);
  EXPECT_EQ(bin.substr(0, 4), std::string("\x00\x00\x80\x3f", 4));  // 1.0f little-endian
  EXPECT_EQ(bin.substr(kDim * 4 + 4, 4), std::string("\x00\x00\x80\x3f", 4));
  EXPECT_EQ(lib.lc[0], "report\nfirst \"quoted\" text");
  // Loading again gives the same library.
  DomainLib again = DomainLib::load(tmp.path / "d", "Đời sống");
  EXPECT_EQ(again.docs, lib.docs);
  EXPECT_EQ(again.chunks, lib.chunks);
  EXPECT_EQ(again.vectors, lib.vectors);
  // Wrong vector count: nothing changes.
  EXPECT_EQ(lib.commit(doc("b", "B"), {chunk("b", 0, "x"), chunk("b", 1, "y"), chunk("b", 2, "z")}, std::vector<float>(3000)).error(),
            "vectors don't match the chunks");
  EXPECT_EQ(lib.docs.size(), 1u);
  EXPECT_EQ(lib.remove("zz").value(), false);
  EXPECT_EQ(lib.remove("a1").value(), true);
  EXPECT_EQ(file(tmp.path / "d/chunks.jsonl"), "");
  EXPECT_EQ(file(tmp.path / "d/vectors.bin"), "");
}

// Files as this version writes them read back whole and are written again
// byte for byte.
TEST(LibraryStore, TodaysFilesReadBackAndAreWrittenTheSame) {
  const std::string kDocs =
      "{\n  \"docs\": [\n    {\n      \"added\": 10,\n      \"chunks\": 1,\n      \"error\": null,\n"
      "      \"id\": \"p1\",\n      \"kind\": \"pdf\",\n      \"language\": \"\",\n      \"mtime\": 20,\n"
      "      \"source\": \"/notes/p1.pdf\",\n      \"status\": \"ready\",\n      \"title\": \"Sổ tay\",\n"
      "      \"words\": 3\n    },\n    {\n      \"added\": 11,\n      \"chunks\": 0,\n"
      "      \"error\": \"no text layer\",\n      \"id\": \"p2\",\n      \"kind\": \"pdf\",\n"
      "      \"language\": \"English\",\n      \"mtime\": 21,\n      \"source\": \"/notes/p2.pdf\",\n"
      "      \"status\": \"error\",\n      \"title\": \"\",\n      \"words\": 0\n    }\n  ],\n"
      "  \"domain\": \"general\"\n}";
  const std::string kChunks =
      "{\"doc\":\"p1\",\"idx\":0,\"text\":\"một hai ba\",\"page\":4,\"pageEnd\":null,\"heading\":\"Sổ tay › 1\"}\n";
  TempDir tmp;
  fs::path dir = tmp.path / "d";
  fs::create_directories(dir);
  util::write_atomic(dir / "docs.json", kDocs).value();
  util::write_atomic(dir / "chunks.jsonl", kChunks).value();
  util::write_atomic(dir / "vectors.bin", std::string(kDim * 4, '\0')).value();
  DomainLib lib = DomainLib::load(dir, "general");
  ASSERT_EQ(lib.docs.size(), 2u);
  EXPECT_EQ(lib.docs[0].title, "Sổ tay");
  EXPECT_FALSE(lib.docs[0].error);
  EXPECT_EQ(lib.docs[0].mtime, 20u);
  EXPECT_EQ(lib.docs[1].error, "no text layer");
  EXPECT_EQ(lib.docs[1].language, "English");
  ASSERT_EQ(lib.chunks.size(), 1u);
  EXPECT_EQ(lib.chunks[0].page, 4u);
  EXPECT_FALSE(lib.chunks[0].pageEnd);
  EXPECT_EQ(lib.chunks[0].heading, "Sổ tay › 1");
  EXPECT_EQ(docs_json("general", lib.docs), kDocs);
  EXPECT_EQ(chunks_jsonl(lib.chunks), kChunks);
}

TEST(LibraryStore, RepairTable) {
  TempDir tmp;
  auto write_lib = [&](const std::string& name, std::vector<LibDoc> docs, std::vector<Chunk> chunks, size_t rows,
                       std::string extra_lines = "") {
    fs::path dir = tmp.path / name;
    fs::create_directories(dir);
    util::write_atomic(dir / "docs.json", docs_json("x", docs)).value();
    util::write_atomic(dir / "chunks.jsonl", extra_lines + chunks_jsonl(chunks)).value();
    std::vector<float> v;
    for (size_t i = 0; i < rows; ++i) {
      auto u = unit(i);
      v.insert(v.end(), u.begin(), u.end());
    }
    util::write_atomic(dir / "vectors.bin", std::string(reinterpret_cast<char*>(v.data()), v.size() * 4) + "tail").value();
    return dir;
  };
  // Left indexing by an earlier run: interrupted, chunks dropped, files rewritten.
  auto d1 = write_lib("interrupted", {doc("a", "A", "indexing"), doc("b", "B", "ready", 1)}, {chunk("a", 0, "x"), chunk("b", 0, "y")}, 2);
  auto l1 = DomainLib::load(d1, "x");
  EXPECT_EQ(l1.docs[0].status, "error");
  EXPECT_EQ(l1.docs[0].error, "interrupted");
  EXPECT_EQ(l1.chunks, (std::vector<Chunk>{chunk("b", 0, "y")}));
  EXPECT_EQ(l1.vectors, unit(1));
  EXPECT_EQ(file(d1 / "chunks.jsonl"), chunks_jsonl({chunk("b", 0, "y")}));
  // Ready with 5 chunks, 4 on disk: damaged.
  std::vector<Chunk> four;
  for (uint32_t i = 0; i < 4; ++i) four.push_back(chunk("a", i, "t"));
  auto l2 = DomainLib::load(write_lib("damaged", {doc("a", "A", "ready", 5)}, four, 4), "x");
  EXPECT_EQ(l2.docs[0].error, "damaged");
  EXPECT_TRUE(l2.chunks.empty());
  // One vector row short: the last chunk goes, its document is damaged.
  auto l3 = DomainLib::load(write_lib("short", {doc("a", "A", "ready", 1), doc("b", "B", "ready", 1)},
                                      {chunk("a", 0, "x"), chunk("b", 0, "y")}, 1),
                            "x");
  EXPECT_EQ(l3.docs[0].status, "ready");
  EXPECT_EQ(l3.docs[1].error, "damaged");
  EXPECT_EQ(l3.chunks.size(), 1u);
  // A line that does not parse takes its row with it: the next chunk keeps its own vector.
  auto l4 = DomainLib::load(write_lib("badline", {doc("b", "B", "ready", 1)}, {chunk("b", 0, "y")}, 2, "{broken\n"), "x");
  EXPECT_EQ(l4.docs[0].status, "ready");
  EXPECT_EQ(l4.vectors, unit(1));
}

// A file of the set that cannot be read is moved aside with the files that
// only mean something beside it, so the next save overwrites none of them.
TEST(LibraryStore, UnreadableFilesGoAsideWithTheirPartners) {
  TempDir tmp;
  const std::string chunks = chunks_jsonl({chunk("a", 0, "kept text")});
  std::string rows(kDim * 4, '\x01');
  struct Case {
    std::string docs, chunks;
    std::vector<std::string> aside;  // files found moved aside, with their old content
  } cases[] = {
      {"{\"docs\": [], \"docs\": []}", chunks, {"docs.json", "chunks.jsonl", "vectors.bin"}},
      {docs_json("x", {doc("a", "A", "ready", 1)}), "\xff\xfe" + chunks, {"chunks.jsonl", "vectors.bin"}},
      // Nested 10^5 deep: refused by the reader, not walked.
      {"{\"docs\": [" + std::string(100000, '[') + std::string(100000, ']') + "]}", chunks,
       {"docs.json", "chunks.jsonl", "vectors.bin"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path dir = tmp.path / fmt::format("d{}", n++);
    fs::create_directories(dir);
    util::write_atomic(dir / "docs.json", c.docs).value();
    util::write_atomic(dir / "chunks.jsonl", c.chunks).value();
    util::write_atomic(dir / "vectors.bin", rows).value();
    std::map<std::string, std::string> before = {{"docs.json", c.docs}, {"chunks.jsonl", c.chunks}, {"vectors.bin", rows}};
    auto lib = DomainLib::load(dir, "x");
    EXPECT_TRUE(lib.chunks.empty());
    ASSERT_TRUE(lib.commit(doc("n", "N", "ready", 0), {}, {}));
    std::map<std::string, std::string> found;
    for (auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (auto at = name.find(".bad-"); at != std::string::npos) found[name.substr(0, at)] = file(e.path());
    }
    std::map<std::string, std::string> want;
    for (auto& name : c.aside) want[name] = before[name];
    EXPECT_EQ(found, want) << c.docs.substr(0, 40);
  }
}

TEST(LibrarySearch, BonusTiesHitsAndPlaces) {
  TempDir tmp;
  DomainLib lib = DomainLib::load(tmp.path / "s", "s");
  // Ten chunks of one ready document; "gpu" in 2 of them (rare), "memory" in 5 (half), "the" ignored.
  std::vector<Chunk> cs;
  std::vector<float> vs;
  for (uint32_t i = 0; i < 10; ++i) {
    std::string t = "plain words";
    if (i == 3 || i == 7) t += " gpu";
    if (i < 5) t += " memory";
    cs.push_back(chunk("r", i, t, i == 0 ? std::optional<std::string>("Report › Results") : std::nullopt));
    auto v = unit(0);
    vs.insert(vs.end(), v.begin(), v.end());
  }
  ASSERT_TRUE(lib.commit(doc("r", "Report", "ready", 10), cs, vs));
  ASSERT_TRUE(lib.commit(doc("q", "Queued", "queued", 0), {chunk("q", 0, "gpu gpu")}, unit(0)));
  auto hits = lib.search_with(unit(0), "GPU memory", 50, 0.04f, 0.08f);
  ASSERT_EQ(hits.size(), 10u);  // the queued document's chunk is never returned
  // gpu: df 3 of 11 (0.27) gives half weight 1.0 -> 0.02; memory: df 5/11 -> half of 0.3 -> 0.006.
  EXPECT_EQ(hits[0].chunk, 3u);
  EXPECT_NEAR(hits[0].score - hits[0].cosine, 0.04f * (0.5f * 1.0f + 0.5f * 0.3f), 1e-6);
  EXPECT_EQ(hits[1].chunk, 7u);
  EXPECT_NEAR(hits[1].score - hits[1].cosine, 0.04f * 0.5f, 1e-6);
  // Equal scores keep the stored order.
  EXPECT_EQ(hits[2].chunk, 0u);
  EXPECT_EQ(hits[3].chunk, 1u);
  EXPECT_EQ(hits[9].chunk, 9u);
  EXPECT_EQ(hits[2].heading, "Results");
  EXPECT_TRUE(lib.search_with(std::vector<float>(10), "x", 5, 0.04f, 0.08f).empty());
  EXPECT_EQ(search_k(std::nullopt), 8u);
  EXPECT_EQ(search_k(0), 1u);
  EXPECT_EQ(search_k(500), 50u);

  Hit h;
  h.page = 4;
  EXPECT_EQ(location(h), "p. 4");
  h.pageEnd = 6;
  h.heading = "Methods";
  EXPECT_EQ(location(h), "pp. 4–6, Methods");
  EXPECT_EQ(location(Hit{}), "");
  EXPECT_EQ(make_hit(doc("r", "Report"), chunk("r", 0, "t", "Report"), 0, 0).heading, std::nullopt);
  EXPECT_EQ(make_hit(doc("r", "Report"), chunk("r", 0, "t", "Summary"), 0, 0).heading, "Summary");
}

TEST(LibraryIndexing, Helpers) {
  EXPECT_EQ(normalize_url("  https://example.com/a/#part "), "https://example.com/a");
  EXPECT_EQ(normalize_url("ftp://example.com"), "");
  EXPECT_EQ(normalize_url("example.com"), "");
  EXPECT_EQ(normalize_url("   "), "");
  EXPECT_EQ(file_stem("/x/my_weekly_notes.md"), "my weekly notes");
  EXPECT_TRUE(supported("/x/a.PDF"));
  EXPECT_FALSE(supported("/x/a.png"));
  EXPECT_FALSE(supported("/x/README"));
  Chunk c = chunk("d", 0, "Intro text", "Guide › Intro");
  EXPECT_EQ(embed_input("Guide", c), "Guide\nIntro text");
  c.text = "Body";
  EXPECT_EQ(embed_input("Guide", c), "Guide · Guide › Intro\nBody");
  EXPECT_NE(new_id(), new_id());
}

namespace {

// An application with a data folder of its own, a fake embedder that can be
// held, and the library's commands.
struct Indexing : ::testing::Test {
  TempDir tmp;
  host::AppHandle app;
  dispatch::Dispatcher d;
  std::shared_ptr<state::AppState> st;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<util::Json> events;
  bool hold = false, held = false;

  Indexing() {
    setenv("XDG_DATA_HOME", (tmp.path / "data").c_str(), 1);
    static auto shared = std::make_shared<state::AppState>();
    st = shared;
    app.manage(st);
    library::register_commands(d);
    app.listen_any("library-progress", [this](const std::string& payload) {
      std::lock_guard lock(mu);
      events.push_back(util::parse_json(payload).value());
      cv.notify_all();
    });
    auto emb = std::make_shared<embedder::Embedder>([this](std::string_view text) -> Result<std::vector<float>> {
      std::unique_lock lock(mu);
      if (hold) {
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !hold; });
      }
      return unit(text.find("gamma") != std::string_view::npos ? 2 : 0, 0.5f);
    });
    st->embedder.lock().value().put(emb);
  }
  ~Indexing() override {
    st->embedder.lock().value().take();
    index_cancel() = false;
  }
  // Waits for an event matching `pred`.
  bool wait_for(const std::function<bool(const util::Json&)>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::any_of(events.begin(), events.end(), pred);
    });
  }
  std::vector<std::string> trail(const std::string& id) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& e : events)
      if (e["docId"] == id)
        out.push_back(fmt::format("{} {}/{}{}", e["status"].get<std::string>(), e["done"].get<int>(), e["total"].get<int>(),
                                  e["error"].is_null() ? "" : " " + e["error"].get<std::string>()));
    return out;
  }
  util::Json call(const std::string& name, util::Json args) {
    return json_or_error(dispatch_answer(d, app, name, std::move(args)));
  }
};

}  // namespace

TEST_F(Indexing, FolderAndPagesThroughTheWorker) {
  httplib::Server svr;
  svr.Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head><title>Web page</title></head><body><p>Alpha words on the web.</p></body></html>", "text/html");
  });
  svr.Get("/image", [](const httplib::Request&, httplib::Response& res) { res.set_content("PNG", "image/png"); });
  int port = svr.bind_to_any_port("127.0.0.1");
  ServerThread running(svr);
  std::string base = fmt::format("http://127.0.0.1:{}", port);

  fs::path f = tmp.path / "folder";
  fs::create_directories(f / "a/b/c");
  fs::create_directories(tmp.path / "outside");
  write_bytes(f / "notes_one.md", "# Notes one\n\nGamma paragraph about indexing.\n");
  write_bytes(f / ".hidden.md", "# Hidden\n\ntext\n");
  write_bytes(f / "~$lock.docx", "x");
  write_bytes(f / "image.png", "x");
  write_bytes(f / "a/b/c/too_deep.md", "# Deep\n\ntext\n");
  write_bytes(tmp.path / "outside/secret.md", "# Secret\n\ntext\n");
  fs::create_directory_symlink(tmp.path / "outside", f / "link");

  auto r = call("library_add", {{"domain", "Research"}, {"paths", {f.string(), (tmp.path / "x.rtf").string()}},
                                {"urls", {base + "/page#top", base + "/image/", base + "/missing", "ftp://nope", "  "}}});
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["unsupported"], util::Json::array({(tmp.path / "x.rtf").string()}));
  ASSERT_EQ(r["queued"].size(), 4u) << r.dump();
  EXPECT_EQ(r["queued"][0]["title"], "notes one");
  EXPECT_EQ(r["queued"][1]["source"], base + "/page");
  std::string note = r["queued"][0]["id"], page = r["queued"][1]["id"], image = r["queued"][2]["id"], missing = r["queued"][3]["id"];
  ASSERT_TRUE(wait_for([&](auto& e) { return e["docId"] == missing && (e["status"] == "error" || e["status"] == "ready"); }));
  EXPECT_EQ(trail(note), (std::vector<std::string>{"queued 0/0", "indexing 0/0", "indexing 0/1", "indexing 1/1", "ready 1/1"}));
  EXPECT_EQ(trail(page).back(), "ready 1/1");
  EXPECT_EQ(trail(image).back(), "error 0/0 not a web page (image/png)");
  EXPECT_EQ(trail(missing).back(), "error 0/0 HTTP 404 Not Found");

  // The same unchanged file again: skipped by its title.
  auto again = call("library_add", {{"domain", "Research"}, {"paths", {(f / "notes_one.md").string()}}, {"urls", util::Json::array()}});
  EXPECT_EQ(again["skipped"], util::Json::array({"Notes one"}));
  auto list = call("library_list", {{"domain", "Research"}});
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["title"], "Notes one");
  EXPECT_EQ(list[0]["language"], "English");
  auto stats = call("library_stats", util::Json::object());
  EXPECT_EQ(stats.dump(), R"([{"domain":"Research","docs":4,"chunks":2,"indexing":0}])");
  auto hits = call("library_search", {{"domain", "Research"}, {"query", "gamma"}, {"k", 1}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["docId"], note);
  auto text = call("library_doc", {{"domain", "Research"}, {"docId", note}});
  EXPECT_EQ(text["chunks"][0]["text"], "Notes one\n\nGamma paragraph about indexing.");
  EXPECT_EQ(call("library_doc", {{"domain", "Research"}, {"docId", "nope"}}), "error: not found");
  EXPECT_EQ(call("library_open", {{"domain", "Research"}, {"docId", "nope"}}), "error: not found");
  fs::rename(f / "notes_one.md", f / "moved.md");
  EXPECT_EQ(call("library_open", {{"domain", "Research"}, {"docId", note}}), "error: file-missing");
  EXPECT_EQ(call("library_remove", {{"domain", "Research"}, {"docId", note}}), true);
  EXPECT_EQ(call("library_remove", {{"domain", "Research"}, {"docId", note}}), false);
}

TEST_F(Indexing, RemovedWhileEmbeddingSendsNoReady) {
  write_bytes(tmp.path / "long.md", "# Long\n\n" + std::string("Alpha words. ") + "\n");
  {
    std::lock_guard lock(mu);
    hold = true;
  }
  auto r = call("library_add", {{"domain", "hold"}, {"paths", {(tmp.path / "long.md").string()}}, {"urls", util::Json::array()}});
  std::string id = r["queued"][0]["id"];
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
  }
  EXPECT_EQ(call("library_remove", {{"domain", "hold"}, {"docId", id}}), true);
  {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  // A second document queued behind it runs to the end, so the first job is over.
  write_bytes(tmp.path / "next.md", "# Next\n\nGamma text.\n");
  auto r2 = call("library_add", {{"domain", "hold"}, {"paths", {(tmp.path / "next.md").string()}}, {"urls", util::Json::array()}});
  std::string id2 = r2["queued"][0]["id"];
  ASSERT_TRUE(wait_for([&](auto& e) { return e["docId"] == id2 && e["status"] == "ready"; }));
  for (auto& s : trail(id)) EXPECT_FALSE(s.starts_with("ready") || s.starts_with("error")) << s;
  EXPECT_EQ(call("library_list", {{"domain", "hold"}}).size(), 1u);
}

TEST_F(Indexing, StoppedAtExitEndsInterrupted) {
  write_bytes(tmp.path / "a.md", "# A\n\nAlpha text.\n");
  {
    std::lock_guard lock(mu);
    hold = true;
  }
  auto r = call("library_add", {{"domain", "exit"}, {"paths", {(tmp.path / "a.md").string()}}, {"urls", util::Json::array()}});
  std::string id = r["queued"][0]["id"];
  // The translation cancel is not indexing's.
  *st->cancel_flag = true;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
    hold = false;
    cv.notify_all();
  }
  ASSERT_TRUE(wait_for([&](auto& e) { return e["docId"] == id && (e["status"] == "ready" || e["status"] == "error"); }));
  *st->cancel_flag = false;
  EXPECT_EQ(trail(id).back(), "ready 1/1");
  std::string many;
  for (int i = 0; i < 80; ++i) many += "Alpha beta gamma delta epsilon zeta eta theta iota kappa. ";
  write_bytes(tmp.path / "b.md", "# B\n\n" + many + "\n");
  {
    std::lock_guard lock(mu);
    hold = true;
    held = false;
  }
  auto r2 = call("library_add", {{"domain", "exit"}, {"paths", {(tmp.path / "b.md").string()}}, {"urls", util::Json::array()}});
  std::string id2 = r2["queued"][0]["id"];
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
    index_cancel() = true;
    hold = false;
    cv.notify_all();
  }
  ASSERT_TRUE(wait_for([&](auto& e) { return e["docId"] == id2 && e["status"] == "error"; }));
  EXPECT_EQ(trail(id2).back().substr(0, 5), "error");
  EXPECT_NE(trail(id2).back().find("interrupted"), std::string::npos);
}

// A commit writes its lines and rows without the library lock (searches and
// adds take it meanwhile), and shows the document ready only once docs.json
// says so: what the cache holds and what a load reads back agree.
TEST_F(Indexing, CommitWritesWhileTheLibraryLockIsHeld) {
  auto add = [&](const std::string& name) {
    write_bytes(tmp.path / name, "# " + name + "\n\nAlpha text of " + name + ".\n");
    auto r = call("library_add", {{"domain", "busy"}, {"paths", {(tmp.path / name).string()}}, {"urls", util::Json::array()}});
    return r["queued"][0]["id"].get<std::string>();
  };
  // The first commit writes the files whole; the next ones append.
  std::string first = add("first.md");
  ASSERT_TRUE(wait_for([&](auto& e) { return e["docId"] == first && e["status"] == "ready"; }));
  {
    std::lock_guard lock(mu);
    hold = true;
  }
  std::string second = add("second.md");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
  }
  const fs::path dir = tmp.path / "data/parlavo/library" / domain_dir_name("busy");
  {
    std::unique_lock busy(libs().mu);
    {
      std::lock_guard lock(mu);
      hold = false;
      cv.notify_all();
    }
    auto appended = wait_until("the second document's line in chunks.jsonl while the library lock is held", [&] {
      return file(dir / "chunks.jsonl").find("\"doc\":\"" + second + "\"") != std::string::npos;
    });
    busy.unlock();
    ASSERT_TRUE(appended);
  }
  ASSERT_TRUE(wait_for([&](auto& e) { return e["docId"] == second && e["status"] == "ready"; }));
  DomainLib back = DomainLib::load(dir, "busy");
  with_lib(dir, "busy", [&](DomainLib& lib) {
    EXPECT_EQ(back.docs, lib.docs);
    EXPECT_EQ(back.chunks, lib.chunks);
    EXPECT_EQ(back.vectors, lib.vectors);
  });
  ASSERT_EQ(back.docs.size(), 2u);
  EXPECT_EQ(back.docs[1].status, "ready");
  EXPECT_EQ(call("library_search", {{"domain", "busy"}, {"query", "second"}, {"k", 1}})[0]["docId"], second);
}

TEST_F(Indexing, LibraryUnderTheOldFolderNameMoves) {
  fs::path lib_root = tmp.path / "data/parlavo/library";
  fs::create_directories(lib_root / "custom_y-khoa");
  util::write_atomic(lib_root / "custom_y-khoa/docs.json", docs_json("custom:y-khoa", {doc("a", "Old note", "error")})).value();
  auto list = call("library_list", {{"domain", "custom:y-khoa"}});
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["title"], "Old note");
  EXPECT_TRUE(fs::exists(lib_root / "cu75stom_y-khoa/docs.json"));
  EXPECT_FALSE(fs::exists(lib_root / "custom_y-khoa"));
}

// The list and the counts answer from docs.json as the load shows it, and
// answer while the library lock is held. (A pipe in the chunks file's place
// no longer stands in for a slow disk: whole-file reads refuse it at once.)
TEST_F(Indexing, ListAndCountsDoNotWaitForALoad) {
  fs::path dir = tmp.path / "data/parlavo/library/slow";
  fs::create_directories(dir);
  util::write_atomic(dir / "docs.json", docs_json("slow", {doc("a", "Kept", "ready", 1), doc("b", "Half", "indexing")})).value();
  { std::ofstream(dir / "chunks.jsonl") << chunks_jsonl({chunk("a", 0, "text")}); }
  // The load the list starts is held until both have answered.
  Gate load;
  libs().before_background_load = [load](const fs::path&) { load.wait(); };
  OpenAtExit let_go{load};  // the hook stays set, harmless once open
  auto answers = std::async(std::launch::async, [&] {
    auto list = call("library_list", {{"domain", "slow"}});
    return std::pair{list, call("library_stats", util::Json::object())};
  });
  bool answered = answers.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  load.open();
  ASSERT_TRUE(answered) << "the list and the counts waited for the held load";
  auto [list, stats] = answers.get();
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0]["status"], "ready");
  EXPECT_EQ(list[1]["status"], "error");
  EXPECT_EQ(list[1]["error"], "interrupted");
  EXPECT_EQ(stats.dump(), R"([{"domain":"slow","docs":2,"chunks":1,"indexing":0}])");

  // Loaded, while the library lock is held (by a long save, say).
  EXPECT_EQ(call("library_doc", {{"domain", "slow"}, {"docId", "a"}})["doc"]["error"], "damaged");
  std::unique_lock held(libs().mu);
  auto again = std::async(std::launch::async, [&] {
    return std::pair{call("library_list", {{"domain", "slow"}}), call("library_stats", util::Json::object())};
  });
  answered = again.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  held.unlock();
  ASSERT_TRUE(answered) << "the list and the counts waited for the library lock";
  auto [list2, stats2] = again.get();
  libs().before_background_load = nullptr;
  EXPECT_EQ(list2[0]["error"], "damaged");  // no vector row for its chunk
  EXPECT_EQ(stats2.dump(), R"([{"domain":"slow","docs":2,"chunks":0,"indexing":0}])");
}

// The word index only narrows where the exact test runs: scores equal a
// plain scan of every chunk with term_in.
TEST(LibrarySearch, IndexGivesTheScoresOfAPlainScan) {
  TempDir tmp;
  DomainLib lib = DomainLib::load(tmp.path / "i", "i");
  const char* texts[] = {"dot net framework", "internet only", "net_id and e-mail", "E-mail me, e mail", "rev2.0 notes",
                         "rev2 0", "battery life estimation", "battery, life", "機器学習のモデル", "gpu-4 メモリ",
                         "café au lait", "caf"};
  std::vector<Chunk> cs;
  std::vector<float> vs;
  for (uint32_t i = 0; i < std::size(texts); ++i) {
    cs.push_back(chunk("a", i, texts[i]));
    auto v = unit(i % 5);
    vs.insert(vs.end(), v.begin(), v.end());
  }
  ASSERT_TRUE(lib.commit(doc("a", "T", "ready", cs.size()), cs, vs));
  // After a first search, a commit and a removal update the index in place.
  ASSERT_FALSE(lib.search_with(unit(0), "net", 1, 0.04f, 0.08f).empty());
  ASSERT_TRUE(lib.commit(doc("b", "Net news", "ready", 2), {chunk("b", 0, "e-mail net"), chunk("b", 1, "rev2.0 caf")},
                         [] {
                           auto v = unit(1);
                           auto w = unit(2);
                           v.insert(v.end(), w.begin(), w.end());
                           return v;
                         }()));
  EXPECT_TRUE(lib.words.has_value());
  ASSERT_TRUE(lib.commit(doc("c", "Battery news", "ready", 1), {chunk("c", 0, "battery net")}, unit(3)));
  ASSERT_TRUE(lib.commit(doc("d", "Gone", "ready", 1), {chunk("d", 0, "news of net")}, unit(4)));
  ASSERT_TRUE(lib.remove("b").value());  // the chunks behind it move down
  EXPECT_TRUE(lib.words.has_value());
  cs = lib.chunks;
  for (const char* q : {"net", "e-mail", "rev2.0", "battery life estimation", "機器", "メモリのGPU-4", "caf", "café", "mail", "news"}) {
    auto hits = lib.search_with(unit(0), q, 50, 0.04f, 0.08f);
    ASSERT_EQ(hits.size(), cs.size());
    auto terms = query_terms(q);
    for (const Hit& h : hits) {
      size_t at = 0;
      while (lib.chunks[at].doc != h.docId || lib.chunks[at].idx != h.chunk) ++at;
      float sum = 0;
      for (auto& t : terms) {
        size_t df = 0;
        for (auto& text : lib.lc) df += term_in(text, t.text);
        float r = static_cast<float>(df) / static_cast<float>(cs.size());
        float f = r > 0.5f ? 0.0f : r > 0.2f ? 0.5f : 1.0f;
        if (df && term_in(lib.lc[at], t.text)) sum += f * t.weight;
      }
      EXPECT_NEAR(h.score - h.cosine, std::min(sum * 0.04f, 0.08f), 1e-6) << q << " in " << h.text;
    }
  }
}

#include "library/opener.h"

TEST(LibraryOpener, MessagesOfTheOpener) {
  EXPECT_TRUE(run_opener({"true"}));
  EXPECT_EQ(run_opener({"false"}).error(), "false failed (exit status: 1)");
  EXPECT_EQ(run_opener({"sh", "-c", "echo '  no such file  ' >&2; exit 4"}).error(), "no such file");
  EXPECT_EQ(run_opener({"parlavo-no-such-opener"}).error(), "parlavo-no-such-opener: No such file or directory");
  // One argument, unquoted: spaces and non-ASCII survive as they are.
  TempDir tmp;
  std::string name = (tmp.path / "Kế hoạch 2024.md").string();
  EXPECT_TRUE(run_opener({"sh", "-c", "test \"$1\" = \"$2\"", "sh", name, name}));
  EXPECT_EQ(util::file_uri("/tmp/Kế hoạch.md"), "file:///tmp/K%E1%BA%BF%20ho%E1%BA%A1ch.md");
  EXPECT_EQ(reveal_source("https://example.com").error(), "a web page cannot be shown in the file manager");
}

namespace {
ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}
}  // namespace

// A commit appends its lines and rows, a removal rewrites docs.json alone;
// the rows it leaves behind are dropped by a load, which writes the files
// whole once a third of them is dead.
TEST(LibraryStore, ChangesCostTheirDocument) {
  TempDir tmp;
  fs::path dir = tmp.path / "d";
  DomainLib lib = DomainLib::load(dir, "x");
  auto add = [&](const std::string& id, size_t axis) {
    std::vector<float> v = unit(axis);
    auto v2 = unit(axis + 1);
    v.insert(v.end(), v2.begin(), v2.end());
    ASSERT_TRUE(lib.commit(doc(id, id, "ready", 2), {chunk(id, 0, id + " one"), chunk(id, 1, id + " two")}, v));
  };
  add("a", 0);
  add("b", 2);
  add("c", 4);
  const fs::path lines = dir / "chunks.jsonl", rows = dir / "vectors.bin";
  const ino_t lines_ino = inode(lines), rows_ino = inode(rows);
  const std::string lines_before = file(lines), rows_before = file(rows);
  add("d", 6);
  EXPECT_EQ(inode(lines), lines_ino);
  EXPECT_EQ(inode(rows), rows_ino);
  EXPECT_EQ(file(lines), lines_before + chunks_jsonl({chunk("d", 0, "d one"), chunk("d", 1, "d two")}));
  EXPECT_EQ(file(rows).size(), rows_before.size() + 2 * kDim * 4);
  EXPECT_TRUE(file(rows).starts_with(rows_before));

  const std::string lines_now = file(lines);
  ASSERT_EQ(lib.remove("b").value(), true);
  EXPECT_EQ(file(lines), lines_now);
  EXPECT_EQ(inode(lines), lines_ino);
  EXPECT_EQ(file(dir / "docs.json").find("\"b\""), std::string::npos);
  DomainLib back = DomainLib::load(dir, "x");
  EXPECT_EQ(back.docs, lib.docs);
  EXPECT_EQ(back.chunks, lib.chunks);
  EXPECT_EQ(back.vectors, lib.vectors);
  EXPECT_EQ(back.docs[1].status, "ready");
  EXPECT_EQ(inode(lines), lines_ino);  // 2 of 8 rows dead: left as they are

  ASSERT_EQ(back.remove("c").value(), true);
  DomainLib compacted = DomainLib::load(dir, "x");
  EXPECT_EQ(compacted.chunks, back.chunks);
  EXPECT_EQ(file(lines), chunks_jsonl(back.chunks));
  EXPECT_EQ(file(rows).size(), 4 * kDim * 4);
  // Appending goes on after the rewrite.
  lib = std::move(compacted);
  add("e", 8);
  EXPECT_EQ(DomainLib::load(dir, "x").chunks.size(), 6u);
}

// Every document removed while a commit appends its rows: the removal
// leaves the files' record to the commit that is writing them (under
// ThreadSanitizer a read of it beside the commit's writes is a race), and the
// commit of a document that went stores nothing of it.
TEST(LibraryStore, RemovingEverythingWhileACommitAppends) {
  TempDir tmp;
  const fs::path dir = tmp.path / "d";
  ASSERT_TRUE(edit_docs(dir, "x", [](std::vector<LibDoc>& docs) {
    docs = {doc("a", "a", "indexing"), doc("b", "b", "indexing")};
    return true;
  }));
  // The first commit writes the files whole; the next one appends.
  ASSERT_EQ(commit_doc(dir, "x", doc("a", "a", "ready", 1), {chunk("a", 0, "a one")}, unit(0)), std::optional<Status>(Ok()));
  std::optional<std::optional<Status>> second;
  std::thread committer;
  ASSERT_TRUE(edit_docs(dir, "x", [&](std::vector<LibDoc>& docs) {
    committer = std::thread([&] { second = commit_doc(dir, "x", doc("b", "b", "ready", 1), {chunk("b", 0, "b one")}, unit(1)); });
    // The list is held: the commit appends, then waits for it.
    EXPECT_TRUE(wait_until("the second commit's line in chunks.jsonl", [&] {
      return file(dir / "chunks.jsonl").find("\"doc\":\"b\"") != std::string::npos;
    }));
    docs.clear();
    return true;
  }));
  committer.join();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value()) << "a commit of a removed document answered as stored";
  DomainLib back = DomainLib::load(dir, "x");
  EXPECT_TRUE(back.docs.empty());
  EXPECT_TRUE(back.chunks.empty());
  EXPECT_EQ(shown_counts(dir)->docs, 0u);
}

// Indexing one note into a domain of 2,000 documents writes in proportion
// to that note, not to the domain: its status changes and its commit do not
// rewrite docs.json. A load reads them back and folds them in.
TEST(LibraryStore, ACommitIntoALargeDomainCostsItsDocument) {
  TempDir tmp;
  const fs::path dir = tmp.path / "d";
  ASSERT_TRUE(edit_docs(dir, "big", [](std::vector<LibDoc>& docs) {
    for (int i = 0; i < 2000; ++i) docs.push_back(doc(fmt::format("d{}", i), fmt::format("Note {}", i), "ready"));
    docs.push_back(doc("first", "first", "indexing"));
    docs.push_back(doc("new", "new", "queued"));
    return true;
  }));
  const uint64_t list_bytes = file(dir / "docs.json").size();
  ASSERT_GT(list_bytes, 400'000u);
  // The first commit writes the files whole; the next ones append.
  ASSERT_EQ(commit_doc(dir, "big", doc("first", "first", "ready", 1), {chunk("first", 0, "one")}, unit(0)),
            std::optional<Status>(Ok()));

  const uint64_t before = bytes_written();
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(edit_doc(dir, "big", "new", [](LibDoc& d) { d.status = "indexing"; }));
    ASSERT_TRUE(edit_doc(dir, "big", "new", [](LibDoc& d) { d.title = "New note"; d.words = 3; }));
  }
  ASSERT_EQ(commit_doc(dir, "big", doc("new", "New note", "ready", 1), {chunk("new", 0, "new words")}, unit(1)),
            std::optional<Status>(Ok()));
  const uint64_t spent = bytes_written() - before;
  EXPECT_LT(spent, 64'000u) << "docs.json is " << list_bytes << " bytes";

  auto read = read_docs_file(dir / "docs.json");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->docs.size(), 2002u);
  EXPECT_EQ(read->docs.back(), doc("new", "New note", "ready", 1));
  DomainLib back = DomainLib::load(dir, "big");
  EXPECT_EQ(back.docs.back().status, "ready");
  EXPECT_EQ(back.chunks.size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "docs.log"));  // folded into docs.json by the load
  auto whole = nlohmann::json::parse(file(dir / "docs.json"));
  EXPECT_EQ(whole["docs"][2001]["status"], "ready");
  EXPECT_EQ(whole["docs"][2001]["title"], "New note");
}

// A library folder is listed once: a link back into it is not followed, a
// link or a hard link to one of its files lists that file once, a named
// pipe called *.md is no document; a name that is not UTF-8 is listed as
// the system has it.
TEST(LibraryAdd, AFolderIsListedOnce) {
  TempDir tmp;
  const fs::path f = tmp.path / "f";
  fs::create_directories(f / "sub");
  std::ofstream(f / "a.md") << "a";
  std::ofstream(f / "sub/b.md") << "b";
  std::ofstream(f / "caf\xe9.md") << "c";
  fs::create_directory_symlink(f, f / "back");
  fs::create_directory_symlink(f, f / "sub/up");
  fs::create_symlink("../a.md", f / "sub/link.md");
  fs::create_symlink("sub/b.md", f / "0link.md");  // listed before its target: by the target's name
  fs::create_hard_link(f / "a.md", f / "sub/hard.md");
  ASSERT_EQ(::mkfifo((f / "pipe.md").c_str(), 0600), 0);
  std::vector<std::string> out;
  expand_paths(f, 1, f, out);
  EXPECT_EQ(out, (std::vector<std::string>{(f / "sub/b.md").string(), (f / "a.md").string(), (f / "caf\xe9.md").string()}));
}

// A file whose name is not UTF-8: recorded by that name with its stray
// bytes replaced, and kept by its own name across a load, in docs.json and
// in the log of single changes.
TEST(LibraryStore, ANameThatIsNotUtf8KeepsItsOwnPath) {
  TempDir tmp;
  LibDoc d = doc("a1", "Harbour", "queued", 0);
  d.path = "/notes/caf\xe9.md";
  d.source = source_of(d.path);
  EXPECT_EQ(d.source, "/notes/caf\uFFFD.md");
  {
    DomainLib lib = DomainLib::load(tmp.path / "d", "general");
    lib.docs.push_back(d);
    ASSERT_TRUE(lib.save_docs());
  }
  auto whole = nlohmann::json::parse(file(tmp.path / "d/docs.json"));
  EXPECT_EQ(whole["docs"][0]["path"], util::base64("/notes/caf\xe9.md"));
  EXPECT_EQ(whole["docs"][0]["source"], "/notes/caf\uFFFD.md");
  DomainLib back = DomainLib::load(tmp.path / "d", "general");
  ASSERT_EQ(back.docs.size(), 1u);
  EXPECT_EQ(back.docs[0].path, "/notes/caf\xe9.md");
  EXPECT_EQ(file_path(back.docs[0]), "/notes/caf\xe9.md");
  d.status = "ready";
  ASSERT_TRUE(back.save_doc(d));
  ASSERT_TRUE(fs::exists(tmp.path / "d/docs.log"));
  DomainLib logged = DomainLib::load(tmp.path / "d", "general");
  ASSERT_EQ(logged.docs.size(), 1u);
  EXPECT_EQ(logged.docs[0], d);
}

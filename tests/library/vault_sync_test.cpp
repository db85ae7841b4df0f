// Syncing a vault made in a temp folder into a real knowledge store file
// and library domain, through the vault commands.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/dispatcher.h"
#include "core/state.h"
#include "dispatch_support.h"
#include "knowledge/edits.h"
#include "knowledge/store.h"
#include "library/commands.h"
#include "library/indexing.h"
#include "library/vault_git.h"
#include "library/vault_sync.h"
#include "runtimes/embedder.h"
#include "vault_support.h"

using namespace vault;
using util::Json;

namespace {

std::string letters(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i % 6 == 5) ? " x" : "a";
  return s;
}

struct VaultSync : ::testing::Test {
  TempDir tmp;
  EnvGuard data{"XDG_DATA_HOME", (tmp.path / "data").string()};
  EnvGuard protocols{"PARLAVO_VAULT_GIT_PROTOCOLS", "file"};
  host::AppHandle app;
  dispatch::Dispatcher d;
  std::shared_ptr<state::AppState> st;
  fs::path v = tmp.path / "vault";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> statuses;
  int knowledge_changed = 0;

  VaultSync() {
    fs::create_directories(tmp.path / "data/parlavo");
    knowledge::init(tmp.path / "data/parlavo/knowledge.json");
    static auto shared = std::make_shared<state::AppState>();
    st = shared;
    app.manage(st);
    library::register_commands(d);
    app.listen_any("vault-status", [this](const std::string& p) {
      std::lock_guard lock(mu);
      statuses.push_back(Json::parse(p));
      cv.notify_all();
    });
    app.listen_any("knowledge-changed", [this](const std::string&) {
      std::lock_guard lock(mu);
      ++knowledge_changed;
    });
    give_embedder();
  }
  ~VaultSync() override {
    vault::wait_for_syncs();  // before the environment is put back
    settle("notes");
    *lock() = State{};
    st->embedder.lock_even_poisoned().take();
  }
  void give_embedder() {
    st->embedder.lock_even_poisoned().put(std::make_shared<embedder::Embedder>([](std::string_view) {
      std::vector<float> u(1024, 0.f);
      u[0] = 1.f;
      return Result<std::vector<float>>(u);
    }));
  }
  Json call(const std::string& name, Json args = Json::object()) {
    return json_or_error(dispatch_answer(d, app, name, std::move(args)));
  }
  Json connect_folder(const fs::path& path, const std::string& domain = "notes", const std::string& target = "Vietnamese") {
    return call("vault_connect", {{"config", {{"path", path.string()}, {"domain", domain}, {"sourceLang", "English"},
                                              {"targetLang", target}}}});
  }
  // Waits until the domain's documents are no longer queued or indexing.
  void settle(const std::string& domain) {
    EXPECT_TRUE(wait_until("the documents of " + domain + " to be indexed", [&] {
      auto docs = library::sources_under(app, domain, "/");
      bool busy = false;
      if (docs)
        for (auto& [s, doc] : *docs) busy |= doc.status == "queued" || doc.status == "indexing";
      return !busy;
    }, std::chrono::seconds(60)));
  }
  std::map<std::string, library::LibDoc> docs(const std::string& domain = "notes") {
    return library::sources_under(app, domain, v.string() + "/").value();
  }
  std::vector<std::string> vault_terms() {
    std::vector<std::string> out;
    for (auto& t : knowledge::snapshot().terms)
      if (t.origin.starts_with("vault:")) out.push_back(t.source + "=" + t.target + " " + t.origin);
    std::sort(out.begin(), out.end());
    return out;
  }
  size_t syncing_events() {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (auto& s : statuses) n += s["syncing"] == true;
    return n;
  }
  // A line of a stand-in's script: waits until the test makes `go` (at
  // most a minute, so that a failed test still ends).
  static std::string until_made(const fs::path& go) {
    return fmt::format("i=0; while [ ! -e '{}' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done; ", go.string());
  }
  static bool made(const fs::path& p) {
    return wait_until(p.filename().string(), [&] { return fs::exists(p); }, std::chrono::seconds(60));
  }
  void touch(const fs::path& p, int secs_ahead) {
    fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(secs_ahead));
  }
  // A git vault in the app's own clone folder, holding `notes`, connected in
  // the state, with a stand-in for git.
  VaultConfig fake_git_vault(FakeBin& bin, const std::string& git_script,
                             const std::map<std::string, std::string>& notes) {
    bin.add("git", git_script);
    VaultConfig c;
    c.source = "git";
    c.git_url = "https://example.com/team/notes.git";
    c.domain = "notes";
    c.path = git_dir(app, c.git_url).value().string();
    fs::create_directories(fs::path(c.path) / ".git");
    for (auto& [rel, text] : notes) put_file(fs::path(c.path) / rel, text);
    lock()->config = c;
    return c;
  }
  // Waits for the "vault-status" of a finished full sync of `path`.
  bool synced_event(const fs::path& path, uint64_t notes) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] {
      for (auto& st : statuses)
        if (st["config"].is_object() && st["config"]["path"] == path.string() && st["notes"] == notes &&
            st["syncing"] == false && st["lastSync"] != 0)
          return true;
      return false;
    });
  }
  void make_vault() {
    put_file(v / "Long.md", "# Long\n\n" + letters(60) + "\n");
    put_file(v / "Short.md", letters(39));
    put_file(v / "Forty.md", letters(40));
    put_file(v / "Host.md", letters(50) + "\n\n![[Part]]\n");
    put_file(v / "sub/Part.md", letters(45));
    put_file(v / "glossary/med.md", "| Term | Translation |\n|---|---|\n| heart | tim |\n| lung | phổi |\n");
    put_file(v / ".hidden/Secret.md", letters(60));
    put_file(v / "node_modules/Pkg.md", letters(60));
    put_file(v / "Bad.md", "\xff\xfe" + letters(60));
  }
};

}  // namespace

TEST_F(VaultSync, NotesTermsAndChanges) {
  make_vault();
  Json s = connect_folder(v);
  ASSERT_TRUE(s.is_object()) << s;
  EXPECT_EQ(s["notes"], 4);  // Long, Forty, Host, Part; Short has 39 letters
  EXPECT_EQ(s["glossaryNotes"], 1);
  EXPECT_EQ(s["terms"], 2);
  EXPECT_EQ(s["queued"], 4);
  EXPECT_EQ(s["removed"], 0);
  EXPECT_EQ(s["kind"], "folder");
  EXPECT_EQ(s["mounted"], true);
  EXPECT_EQ(s["syncing"], false);
  EXPECT_EQ(s["error"], nullptr);
  EXPECT_EQ(s["config"]["source"], "folder");
  EXPECT_EQ(vault_terms(), (std::vector<std::string>{"heart=tim vault:glossary/med.md", "lung=phổi vault:glossary/med.md"}));
  settle("notes");
  auto before = docs();
  EXPECT_EQ(before.size(), 4u);
  EXPECT_FALSE(before.contains((v / "Short.md").string()));
  EXPECT_EQ(before.at((v / "Long.md").string()).status, "ready");

  // Unchanged: the periodic sync does nothing, a forced one runs in full.
  size_t n = syncing_events();
  auto same = sync(app, false).value();
  EXPECT_EQ(syncing_events(), n);
  EXPECT_EQ(same.last_sync, s["lastSync"].get<uint64_t>());
  auto forced = sync(app, true).value();
  EXPECT_EQ(syncing_events(), n + 1);
  EXPECT_EQ(forced.queued, 0u);
  EXPECT_EQ(forced.indexed, 4u);

  // An embedded note changes: it and the note embedding it are indexed again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later second than the sync saw
  touch(v / "sub/Part.md", 0);
  auto changed = sync(app, false).value();
  EXPECT_EQ(changed.queued, 2u);
  EXPECT_EQ(changed.removed, 0u);
  settle("notes");
  auto after = docs();
  EXPECT_NE(after.at((v / "Host.md").string()).id, before.at((v / "Host.md").string()).id);
  EXPECT_EQ(after.at((v / "Long.md").string()).id, before.at((v / "Long.md").string()).id);

  // A note moved into the glossary folder, one that shrank below the limit,
  // and a note that grew above it.
  put_file(v / "glossary/Long.md", "- blood -> máu\n");
  fs::remove(v / "Long.md");
  put_file(v / "Forty.md", letters(39));
  put_file(v / "Short.md", letters(41));
  touch(v / "Short.md", 7);
  auto moved = sync(app, false).value();
  EXPECT_EQ(moved.glossary_notes, 2u);
  EXPECT_EQ(moved.terms, 3u);
  EXPECT_EQ(moved.removed, 2u);
  EXPECT_EQ(moved.queued, 1u);
  EXPECT_EQ(moved.notes, 3u);
  settle("notes");
  EXPECT_FALSE(docs().contains((v / "Forty.md").string()));

  // Every glossary note gone: every vault term goes.
  fs::remove_all(v / "glossary");
  EXPECT_EQ(sync(app, false).value().terms, 0u);
  EXPECT_TRUE(vault_terms().empty());
}

TEST_F(VaultSync, WithoutTheEmbedderAndWithoutTheFolder) {
  make_vault();
  st->embedder.lock_even_poisoned().take();
  Json s = connect_folder(v);
  EXPECT_EQ(s["error"], "The search model (bge-m3) isn't downloaded yet.");
  EXPECT_EQ(s["queued"], 0);
  EXPECT_EQ(s["notes"], 4);
  EXPECT_EQ(s["terms"], 2);  // terms are synced all the same
  // The fingerprint was not kept: the next periodic sync runs in full.
  size_t n = syncing_events();
  give_embedder();
  auto again = sync(app, false).value();
  EXPECT_EQ(syncing_events(), n + 1);
  EXPECT_EQ(again.queued, 4u);
  EXPECT_EQ(again.error, std::nullopt);
  settle("notes");

  fs::rename(v, tmp.path / "elsewhere");
  auto gone = sync(app, true).value();
  EXPECT_EQ(gone.error, "Folder not found: " + v.string());
  EXPECT_FALSE(gone.mounted);
  EXPECT_FALSE(gone.syncing);
  EXPECT_EQ(call("vault_status")["mounted"], false);
  lock()->config->source = "nas";
  EXPECT_EQ(sync(app, true).value().error, "The NAS share isn't mounted (" + v.string() + ")");
}

TEST_F(VaultSync, OneSyncAtATime) {
  FakeBin bin(tmp.path / "bin");
  fs::path marker = tmp.path / "runs", go = tmp.path / "go";
  // The credential lookup before a fetch finds none; each pull is counted.
  fake_git_vault(bin, fmt::format("[ \"$1\" = config ] && exit 1; echo run >> '{}'; {}exit 1\n", marker.string(),
                                  until_made(go)),
                 {{"Note.md", letters(50)}});
  auto first = std::async(std::launch::async, [&] { return sync(app, true); });
  ASSERT_TRUE(made(marker));
  // Answered while the first sync's pull is held.
  auto second = std::async(std::launch::async, [&] { return call("vault_sync"); });
  bool answered = second.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  std::ofstream(go) << "";
  ASSERT_TRUE(answered) << "the second sync waited for the first";
  EXPECT_EQ(second.get()["syncing"], false);
  auto done = first.get().value();
  // A failed pull does not stop the sync of what the folder holds.
  EXPECT_EQ(done.error, "git fetch: failed");
  EXPECT_EQ(done.notes, 1u);
  EXPECT_EQ(slurp(marker), "run\n");
}

TEST_F(VaultSync, ConnectingAndDisconnecting) {
  make_vault();
  FakeBin bin(tmp.path / "bin");
  bin.add("git", fmt::format("touch '{}'; exit 1\n", (tmp.path / "git-ran").string()));
  EXPECT_EQ(call("vault_sync"), "error: No notes vault is connected");
  EXPECT_EQ(call("vault_connect", {{"config", {{"source", "git"}, {"gitUrl", "  "}}}}),
            "error: Enter the repository's address");
  EXPECT_FALSE(fs::exists(tmp.path / "git-ran"));
  EXPECT_EQ(call("vault_connect", {{"config", {{"path", (tmp.path / "none").string()}, {"source", "nas"}}}}),
            "error: The NAS share isn't mounted (" + (tmp.path / "none").string() + ")");

  // Empty domain and source are stored as "general" and "folder".
  ASSERT_TRUE(call("vault_connect", {{"config", {{"path", v.string()}}}}).is_object());
  fs::path file = tmp.path / "data/parlavo/vault.json";
  auto saved = Json::parse(slurp(file));
  EXPECT_EQ(saved["domain"], "general");
  EXPECT_EQ(saved["source"], "folder");
  settle("general");

  // A missing folder leaves the vault as it was.
  std::string before = slurp(file);
  EXPECT_EQ(connect_folder(tmp.path / "none"), "error: Folder not found: " + (tmp.path / "none").string());
  EXPECT_EQ(slurp(file), before);
  EXPECT_EQ(call("vault_status")["config"]["domain"], "general");

  // Another domain: the old domain's notes and every vault term go first.
  ASSERT_TRUE(connect_folder(v).is_object());
  settle("notes");
  EXPECT_TRUE(docs("general").empty());
  auto ids = docs();
  EXPECT_EQ(ids.size(), 4u);
  // Only another language: nothing is removed.
  ASSERT_TRUE(connect_folder(v, "notes", "Japanese").is_object());
  settle("notes");
  EXPECT_EQ(docs().at((v / "Long.md").string()).id, ids.at((v / "Long.md").string()).id);
  EXPECT_EQ(knowledge::snapshot().terms.at(0).target_lang, "Japanese");

  // Kept notes stay in the library; the terms go either way.
  int changed = knowledge_changed;
  EXPECT_EQ(call("vault_disconnect", {{"keepNotes", true}}), nullptr);
  EXPECT_GT(knowledge_changed, changed);
  EXPECT_TRUE(vault_terms().empty());
  EXPECT_EQ(docs().size(), 4u);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(call("vault_status"), to_json(VaultStatus{}));

  ASSERT_TRUE(connect_folder(v).is_object());
  settle("notes");
  EXPECT_EQ(call("vault_disconnect", {{"keepNotes", false}}), nullptr);
  EXPECT_TRUE(docs().empty());
  EXPECT_TRUE(fs::exists(v / "Long.md"));  // a plain folder is never deleted
  EXPECT_EQ(call("vault_disconnect", {{"keepNotes", false}}), nullptr);  // nothing connected
}

TEST_F(VaultSync, FailedSaveAfterForgettingSyncsAgain) {
  make_vault();
  ASSERT_TRUE(connect_folder(v).is_object());
  settle("notes");
  put_file(tmp.path / "other/Note.md", letters(50));
  // vault.json cannot be replaced: a folder that is not empty stands there.
  fs::path file = tmp.path / "data/parlavo/vault.json";
  fs::remove(file);
  put_file(file / "x", "");
  Json r = connect_folder(tmp.path / "other");
  ASSERT_TRUE(r.is_string());
  EXPECT_TRUE(r.get<std::string>().starts_with("error: ")) << r;
  EXPECT_EQ(lock()->config->path, v.string());
  EXPECT_TRUE(vault_terms().empty());
  // The old vault's next unforced sync brings its terms and notes back.
  auto back = sync(app, false).value();
  EXPECT_EQ(back.terms, 2u);
  EXPECT_EQ(back.queued, 4u);
}

TEST_F(VaultSync, GitVaultsAndTheirClones) {
  Repo repo(tmp.path);
  repo.commit("Team.md", "# Team\n\n" + letters(60) + "\n", "team");
  repo.push();
  Json s = call("vault_connect", {{"config", {{"source", "git"}, {"gitUrl", " " + repo.url() + " "}, {"path", "/ignored"},
                                              {"domain", "notes"}}}});
  ASSERT_TRUE(s.is_object()) << s;
  fs::path clone = git_dir(app, repo.url()).value();
  EXPECT_EQ(s["config"]["path"], clone.string());
  EXPECT_EQ(s["gitHead"], repo.head());
  EXPECT_GT(s["lastPull"].get<uint64_t>(), 0u);
  EXPECT_EQ(s["notes"], 1);
  repo.commit("More.md", letters(70), "more");
  repo.push();
  auto next = sync(app, false).value();
  EXPECT_EQ(next.git_head, repo.head());
  EXPECT_EQ(next.notes, 2u);
  settle("notes");

  EXPECT_EQ(call("vault_disconnect", {{"keepNotes", true}}), nullptr);
  EXPECT_TRUE(fs::exists(clone / ".git"));
  ASSERT_TRUE(call("vault_connect", {{"config", {{"source", "git"}, {"gitUrl", repo.url()}, {"domain", "notes"}}}}).is_object());
  settle("notes");
  EXPECT_EQ(call("vault_disconnect", {{"keepNotes", false}}), nullptr);
  EXPECT_FALSE(fs::exists(clone));

  // A git vault whose folder is not the app's clone of its address is
  // neither updated nor deleted.
  fs::path foreign = tmp.path / "mine/vaults/git-0000000000000000";
  put_file(foreign / "Keep.md", letters(50));
  VaultConfig c;
  c.source = "git";
  c.git_url = repo.url();
  c.domain = "notes";
  c.path = foreign.string();
  lock()->config = c;
  auto r = sync(app, true).value();
  EXPECT_EQ(r.error, "The vault's folder is not this app's clone of " + repo.url());
  EXPECT_EQ(call("vault_disconnect", {{"keepNotes", false}}), nullptr);
  EXPECT_TRUE(fs::exists(foreign / "Keep.md"));
}

TEST_F(VaultSync, MountingTheShare) {
  size_t n = statuses.size();
  lock()->config = VaultConfig{};
  EXPECT_EQ(call("vault_mount"), "error: No share address saved (e.g. smb://nas.local/vault)");
  EXPECT_EQ(statuses.size(), n);
  FakeBin bin(tmp.path / "bin");
  // The share shows up a second after the mounter returns.
  bin.add("gio", fmt::format("(sleep 1; mkdir -p '{}.tmp'; echo '{}' > '{}.tmp/Note.md'; mv '{}.tmp' '{}') >/dev/null 2>&1 &\n",
                             v.string(), letters(50), v.string(), v.string(), v.string()));
  VaultConfig c;
  c.source = "nas";
  c.nas_url = "smb://nas.local/team";
  c.path = v.string();
  c.domain = "notes";
  lock()->config = c;
  auto t0 = std::chrono::steady_clock::now();
  Json s = call("vault_mount");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(s["mounted"], true) << s;
  EXPECT_EQ(s["notes"], 1);
}

TEST_F(VaultSync, NotesLeftInterruptedAreQueuedAgain) {
  make_vault();
  ASSERT_TRUE(connect_folder(v).is_object());
  settle("notes");
  // As the next start finds a note whose indexing was cut short.
  fs::path dir = library::domain_dir(app, "notes").value();
  std::string long_note = (v / "Long.md").string();
  library::with_lib(dir, "notes", [&](library::DomainLib& lib) {
    for (auto& d : lib.docs)
      if (d.source == long_note) {
        d.status = "error";
        d.error = "interrupted";
      }
  });
  auto s = sync(app, true).value();
  EXPECT_EQ(s.queued, 1u);
  settle("notes");
  EXPECT_EQ(docs().at(long_note).status, "ready");
  EXPECT_EQ(sync(app, true).value().queued, 0u);
}

TEST_F(VaultSync, AnEmptyShareRemovesNothing) {
  make_vault();
  Json s = call("vault_connect", {{"config", {{"path", v.string()}, {"source", "nas"}, {"nasUrl", "smb://nas.local/notes"},
                                              {"domain", "notes"}}}});
  ASSERT_TRUE(s.is_object()) << s;
  settle("notes");
  ASSERT_EQ(docs().size(), 4u);
  // The share drops and leaves its mount point behind, holding only what a
  // desktop put there (a trash folder), then nothing at all.
  for (auto& e : fs::directory_iterator(v)) fs::remove_all(e.path());
  put_file(v / ".Trash-0/files/Old.md", letters(60));
  for (bool empty : {false, true}) {
    if (empty) fs::remove_all(v / ".Trash-0");
    auto gone = sync(app, false).value();
    EXPECT_EQ(gone.error, "The NAS share isn't mounted (" + v.string() + ")") << empty;
    EXPECT_FALSE(gone.mounted) << empty;
    EXPECT_EQ(docs().size(), 4u) << empty;
    EXPECT_EQ(vault_terms().size(), 2u) << empty;
  }
}

// A note past the size a note is read to is passed over by name, and what
// the library holds of it stays.
TEST_F(VaultSync, ANoteTooLargeToReadKeepsItsDocument) {
  make_vault();
  ASSERT_TRUE(connect_folder(v).is_object());
  settle("notes");
  ASSERT_EQ(docs().size(), 4u);
  // Read whole, it would hold no text at all (sparse: never written out).
  fs::resize_file(v / "Long.md", 0);
  fs::resize_file(v / "Long.md", 17u << 20);
  auto s = sync(app, false).value();
  EXPECT_EQ(s.error, "Notes passed over: Long.md (read: file is larger than 16 MiB)");
  EXPECT_EQ(s.removed, 0u);
  EXPECT_EQ(docs().size(), 4u);
}

// A note whose name is not UTF-8 is indexed by its own name and, unchanged,
// stays as it is: a later sync neither removes nor queues it again.
TEST_F(VaultSync, ANoteNamedOutsideUtf8StaysIndexed) {
  put_file(v / "Caf\xe9.md", "# Cafe\n\n" + letters(60) + "\n");
  ASSERT_TRUE(connect_folder(v).is_object());
  settle("notes");
  auto listed = docs();
  ASSERT_EQ(listed.size(), 1u);
  const library::LibDoc& d = listed.begin()->second;
  EXPECT_EQ(d.source, (v / "Caf\uFFFD.md").string());
  EXPECT_EQ(d.status, "ready") << d.error.value_or("");
  auto s = sync(app, true).value();
  EXPECT_EQ(s.removed, 0u);
  EXPECT_EQ(s.queued, 0u);
  EXPECT_EQ(docs().begin()->second.id, d.id);
}

TEST_F(VaultSync, ASyncOfAVaultSwitchedAwayStoresNothing) {
  // The old vault is a git vault whose pull takes a while.
  FakeBin bin(tmp.path / "bin");
  fs::path marker = tmp.path / "pulling", go = tmp.path / "go";
  fs::path old_vault = fake_git_vault(bin, fmt::format("touch '{}'; {}exit 1\n", marker.string(), until_made(go)),
                                      {{"Old.md", letters(60)}, {"glossary/g.md", "- heart -> tim\n"}})
                           .path;
  auto running = std::async(std::launch::async, [&] { return sync(app, true); });
  ASSERT_TRUE(made(marker));
  put_file(v / "New.md", letters(60));
  Json s = connect_folder(v);  // while the old vault's pull is held
  std::ofstream(go) << "";
  ASSERT_TRUE(s.is_object()) << s;
  running.get();
  ASSERT_TRUE(synced_event(v, 1)) << "waited 20 s for the new vault's first sync";
  settle("notes");
  EXPECT_EQ(lock()->config->path, v.string());
  EXPECT_TRUE(library::sources_under(app, "notes", old_vault.string() + "/").value().empty());
  EXPECT_TRUE(vault_terms().empty());
  EXPECT_EQ(current_status().config->path, v.string());
  EXPECT_NE(current_status().error, "git fetch: failed");
}

// A connect that meets the old vault's sync answers the new vault at once;
// the new vault is synced as soon as that sync ends, and the old vault's
// clone goes.
TEST_F(VaultSync, ConnectMeetingARunningSync) {
  FakeBin bin(tmp.path / "bin");
  fs::path marker = tmp.path / "pulling", go = tmp.path / "go";
  fs::path old_clone = fake_git_vault(bin, fmt::format("touch '{}'; {}exit 1\n", marker.string(), until_made(go)),
                                      {{"Old.md", letters(60)}})
                           .path;
  auto running = std::async(std::launch::async, [&] { return sync(app, true); });
  ASSERT_TRUE(made(marker));
  put_file(v / "New.md", letters(60));
  // Answered while the old vault's pull is held.
  auto connected = std::async(std::launch::async, [&] { return connect_folder(v); });
  bool answered = connected.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  std::ofstream(go) << "";
  ASSERT_TRUE(answered) << "the connect waited for the running sync";
  Json s = connected.get();
  ASSERT_TRUE(s.is_object()) << s;
  ASSERT_TRUE(s["config"].is_object()) << s;
  EXPECT_EQ(s["config"]["path"], v.string());
  running.get();
  EXPECT_TRUE(synced_event(v, 1)) << "waited 20 s for the new vault's first sync after the old one ended";
  EXPECT_FALSE(fs::exists(old_clone));
}

// A git vault replaced by another vault leaves no clone behind; the
// replacing vault's clone stays.
TEST_F(VaultSync, ReplacedGitVaultsLeaveNoClone) {
  Repo a(tmp.path / "a"), b(tmp.path / "b");
  auto git = [&](const Repo& r) { return Json{{"config", {{"source", "git"}, {"gitUrl", r.url()}, {"domain", "notes"}}}}; };
  ASSERT_TRUE(call("vault_connect", git(a)).is_object());
  fs::path clone_a = git_dir(app, a.url()).value(), clone_b = git_dir(app, b.url()).value();
  ASSERT_TRUE(fs::exists(clone_a / ".git"));
  ASSERT_TRUE(call("vault_connect", git(b)).is_object());
  EXPECT_FALSE(fs::exists(clone_a));
  EXPECT_TRUE(fs::exists(clone_b / ".git"));
  // The same repository again (another domain) keeps its clone.
  Json again = git(b);
  again["config"]["domain"] = "other";
  ASSERT_TRUE(call("vault_connect", again).is_object());
  EXPECT_TRUE(fs::exists(clone_b / ".git"));
  put_file(v / "Note.md", letters(60));
  ASSERT_TRUE(connect_folder(v).is_object());
  EXPECT_FALSE(fs::exists(clone_b));
  settle("other");
}

TEST_F(VaultSync, TwoConnectsOfOneRepository) {
  Repo repo(tmp.path);
  repo.commit("Team.md", "# Team\n\n" + letters(60) + "\n", "team");
  repo.push();
  // A git that takes its time, so that the two runs overlap.
  FakeBin bin(tmp.path / "bin");
  bin.add("git", "sleep 0.3\nexec /usr/bin/git \"$@\"\n");
  Json args = {{"config", {{"source", "git"}, {"gitUrl", repo.url()}, {"domain", "notes"}}}};
  auto a = std::async(std::launch::async, [&] { return call("vault_connect", args); });
  auto b = std::async(std::launch::async, [&] { return call("vault_connect", args); });
  Json ra = a.get(), rb = b.get();
  EXPECT_TRUE(ra.is_object()) << ra;
  EXPECT_TRUE(rb.is_object()) << rb;
  EXPECT_TRUE(fs::exists(git_dir(app, repo.url()).value() / "Team.md"));
}

// Last: its sync thread lives on for the rest of the run.
TEST_F(VaultSync, SavedVaultSyncedInTheBackground) {
  make_vault();
  put_file(tmp.path / "data/parlavo/vault.json", Json{{"path", v.string()}, {"domain", "notes"}}.dump());
  // The sync thread's passes; shared, as the thread outlives the test.
  struct Passes {
    std::mutex mu;
    std::condition_variable cv;
    size_t n = 0;
  };
  auto passes = std::make_shared<Passes>();
  start_with(app, std::chrono::milliseconds(50), std::chrono::milliseconds(100), [passes] {
    std::lock_guard l(passes->mu);
    ++passes->n;
    passes->cv.notify_all();
  });
  EXPECT_EQ(current_status().kind, "folder");
  std::unique_lock l(mu);
  bool synced = cv.wait_for(l, std::chrono::seconds(20), [&] {
    return std::any_of(statuses.begin(), statuses.end(), [](const Json& s) { return s["lastSync"] != 0; });
  });
  l.unlock();
  EXPECT_TRUE(synced);
  settle("notes");
  // Unforced syncs of an unchanged vault only look: three more passes.
  size_t n = syncing_events();
  {
    std::unique_lock p(passes->mu);
    size_t from = passes->n;
    EXPECT_TRUE(passes->cv.wait_for(p, std::chrono::seconds(60), [&] { return passes->n >= from + 3; }))
        << "the sync thread stopped";
  }
  EXPECT_EQ(syncing_events(), n);
  *lock() = State{};  // the thread idles from here on
}

// The setup hook itself in a fresh home: the order of its steps, the files
// it makes, the one embedder slot it hands out, and the mesh event sink.
#include "app/run.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <future>

#include "app/linux_shortcuts.h"
#include "app_support.h"
#include "knowledge/vectors.h"
#include "test_support.h"
#include "util/kvstore.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// Sets variables for one test and puts the old values back.
struct Env {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  ~Env() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }
};

// The hooks as the wiring left them, restored when the test ends.
struct SavedHooks {
  core::StartupHooks saved = core::startup_hooks();
  ~SavedHooks() { core::startup_hooks() = saved; }
};

std::vector<std::string> tables(const fs::path& db) {
  if (!fs::exists(db)) return {"<missing>"};
  auto h = kv::Database::open(db);
  if (!h) return {"<cannot open: " + h.error() + ">"};
  auto t = h->tables();
  if (!t) return {"<cannot list: " + t.error() + ">"};
  std::sort(t->begin(), t->end());
  return *t;
}

size_t lines_starting(const std::string& text, const std::string& head) {
  size_t n = 0;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (text.compare(at, head.size(), head) == 0) ++n;
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return n;
}

}  // namespace

TEST(Setup, StepsInOrderTheFilesTheyMakeAndOneEmbedderSlot) {
  TempDir home;
  Env env;
  env.set("HOME", (home.path / "home").string());
  env.set("XDG_DATA_HOME", (home.path / "data").string());
  env.set("XDG_RUNTIME_DIR", (home.path / "run").string());
  env.set("PARLAVO_RESOURCE_DIR", (home.path / "resources").string());  // no geo data there
  fs::create_directories(home.path / "resources" / "geo");

  auto fixture = std::make_unique<AppFixture>();  // the real wiring: the knowledge store's hooks among them
  auto& f = *fixture;
  for (const char* w : {"main", "tray-popup", "translate-popup"}) f.app.windows().create({w, 400, 300, {}, {}, w == std::string("main")});
  auto& st = f.app.state<state::AppState>();
  EXPECT_FALSE(std::async(std::launch::async, [] { return knowledge::embedder_loaded(); }).get());

  SavedHooks keep;
  auto& hooks = core::startup_hooks();
  std::vector<std::string> steps;
  auto wrap_path = [&](auto& hook, std::string name) {
    auto real = hook;
    hook = [&steps, real, name](const fs::path& p) {
      steps.push_back(name + " " + p.filename().string());
      if (real) real(p);
    };
  };
  wrap_path(hooks.knowledge_init, "knowledge_init");
  wrap_path(hooks.intent_init, "intent_init");
  wrap_path(hooks.set_geo_dir, "geo");
  auto wrap_slot = [&](auto& hook, std::string name) {
    auto real = hook;
    hook = [&steps, &st, real, name](const util::Slot<embedder::Embedder>& s) {
      steps.push_back(name + (s.same_as(st.embedder) ? " the AppState slot" : " another slot"));
      if (real) real(s);
    };
  };
  wrap_slot(hooks.knowledge_embedder, "knowledge_embedder");
  wrap_slot(hooks.intent_embedder, "intent_embedder");
  hooks.mesh_open = [&](const fs::path& dir, core::MeshEventSink sink) -> Status {
    steps.push_back("mesh_open " + dir.filename().string() + (sink ? " with a sink" : ""));
    return Err("mesh state unreadable");
  };
  for (auto [hook, name] : {std::pair{&hooks.vault_start, "vault"}, {&hooks.reminders_start, "reminders"},
                            {&hooks.practice_start, "practice"}, {&hooks.idle_unload_start, "idle_unload"},
                            {&hooks.journal_start, "journal"}})
    *hook = [&steps, name](const host::AppHandle&) { steps.push_back(name); };

  testing::internal::CaptureStderr();
  auto s = app::setup(f.app);
  std::string err = testing::internal::GetCapturedStderr();
  linux_shortcuts::stop_listener();
  ASSERT_TRUE(s) << s.error();

  const std::vector<std::string> expect = {
      "knowledge_init knowledge.json", "intent_init intent_bank.json",
      "knowledge_embedder the AppState slot", "intent_embedder the AppState slot",
      "geo geo", "mesh_open mesh with a sink",
      "vault", "reminders", "practice", "idle_unload", "journal"};
  EXPECT_EQ(steps, expect);
  EXPECT_EQ(lines_starting(err, "[mesh] "), 1u) << err;
  EXPECT_EQ(lines_starting(err, "[mesh] mesh state unreadable"), 1u) << err;

  const fs::path data = home.path / "data" / "parlavo";
  EXPECT_TRUE(fs::is_directory(data));
  {
    // Opened off the start-up path; its first use waits for that open.
    auto g = st.progress_db.lock();
    ASSERT_TRUE(g && !g->empty());
    ASSERT_TRUE((*g)->ensure_open());
  }
  EXPECT_EQ(tables(data / app::kProgressDbFile), (std::vector<std::string>{"course_progress", "evolve_queue", "video_progress"}));
  EXPECT_FALSE(f.app.tray().menu().empty());

  // The knowledge store got the very slot the embedder commands load into:
  // busy there, it is busy for the store (which counts a busy slot as loaded).
  {
    auto held = st.embedder.lock();
    ASSERT_TRUE(held);
    EXPECT_TRUE(std::async(std::launch::async, [] { return knowledge::embedder_loaded(); }).get());
  }
  EXPECT_FALSE(std::async(std::launch::async, [] { return knowledge::embedder_loaded(); }).get());

  // Closing the main window hides it.
  ASSERT_TRUE(f.app.windows().request_close("main"));
  ASSERT_TRUE(f.app.windows().exists("main"));
  EXPECT_FALSE(f.app.windows().get("main")->visible);

  // What setup left in the application (listeners, window handlers, the
  // tray) does not keep it alive once its last handle goes.
  std::weak_ptr<tray::TrayMenu> menu = f.app.try_state<tray::TrayMenu>();
  fixture.reset();
  EXPECT_TRUE(menu.expired());
}

TEST(Setup, MeshSinkEmitsValidNamesAndAsksForTheirNotification) {
  AppFixture f;
  f.app.windows().create({"main", 400, 300, {}, {}, true});
  SavedHooks keep;
  std::vector<std::pair<std::string, bool>> asked;
  core::startup_hooks().mesh_notification = [&](const std::string& name, const util::Json&, bool vi)
      -> std::optional<std::pair<std::string, std::string>> {
    asked.emplace_back(name, vi);
    return std::nullopt;
  };
  auto events = f.app.events().subscribe(std::string("main"));
  auto sink = app::mesh_event_sink(f.app);
  sink("mesh-status", util::Json{{"online", true}});
  sink("mesh:peer/joined_2", util::Json::object());
  sink("bad name!", util::Json{{"x", 1}});
  sink("", util::Json::object());
  std::vector<std::string> got;
  while (auto e = events->next(0ms)) got.push_back(e->name + " " + e->payload);
  EXPECT_EQ(got, (std::vector<std::string>{R"(mesh-status {"online":true})", "mesh:peer/joined_2 {}"}));
  // Every event is offered for a notification, in the interface language.
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_FALSE(asked[0].second);
  {
    auto& menu = f.app.state<tray::TrayMenu>();
    std::lock_guard lk(menu.lang_m);
    menu.lang = "vi";
  }
  sink("mesh-status", util::Json::object());
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_TRUE(asked.back().second);
}

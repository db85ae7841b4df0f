#include "app/run.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

#include "core/dispatcher.h"
#include "app/linux_shortcuts.h"
#include "app/tray_menu.h"
#include "app/wiring.h"
#include "host/bridge.h"
#include "host/client.h"
#include "host/instance.h"
#include "host/paths.h"
#include "platform/x11.h"
#include "translate/local.h"
#include "util/files.h"
#include "util/log.h"
#include "util/tasks.h"

#include "source_dir.h"

namespace app {

std::atomic<int32_t> EXIT_CODE{0};

namespace {

// The windows of the embedded configuration; the pet window is made at run time.
void build_context(const host::AppHandle& app) {
  app.windows().create({"main", 1400, 860, std::pair{900.0, 600.0}, std::nullopt, true});
  app.windows().create({"tray-popup", 300, 390, std::pair{300.0, 390.0}, std::pair{300.0, 390.0}, false});
  app.windows().create({"translate-popup", 440, 90, std::pair{440.0, 60.0}, std::pair{440.0, 320.0}, false});
}

// Built on a thread of its own with an 8 MiB stack, as the framework's
// generated context needs that much.
void build_context_on_big_stack(const host::AppHandle& app) {
  bool ok = false;
  util::Worker builder;
  auto started = builder.start(
      "context",
      [&](std::stop_token) {
        try {
          build_context(app);
          ok = true;
        } catch (...) {
        }
      },
      8u << 20);
  if (!started) {
    std::cerr << "unable to create thread with 8MiB stack\n";
    std::_Exit(101);
  }
  builder.stop();  // the body takes no stop: this waits until it is built
  if (!ok) {
    std::cerr << "the generated context failed during creation\n";
    std::_Exit(101);
  }
}

void on_run_event(host::AppHandle& app, const host::RunEvent& ev) {
  if (ev.kind == host::RunEvent::Kind::ExitRequested) {
    EXIT_CODE = ev.code.value_or(0);
    return;
  }
  // Exit: stop running generations, let the framework clean up, flush the
  // knowledge counters, and end at once: no thread is joined, no state torn down.
  if (auto st = app.try_state<state::AppState>()) st->cancel_flag->store(true);
  commands::gguf_cancel_tokens().cancel_all();
  app.cleanup_before_exit();
  if (auto& flush = core::startup_hooks().knowledge_flush) flush();
  std::fflush(stdout);
  std::_Exit(EXIT_CODE.load());
}

// SIGINT, SIGTERM and SIGHUP are the system's exit requests (no code).
void watch_signals(const host::AppHandle& app) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The program's own: it lives until the program ends. The wait is in
  // short steps so that a stop is seen.
  static util::Worker watcher;
  (void)watcher.start("signals", [app, set](std::stop_token stop) {
    const timespec step{0, 200'000'000};
    while (!stop.stop_requested()) {
      if (sigtimedwait(&set, nullptr, &step) > 0) {
        app.exit(std::nullopt);
        return;
      }
    }
  });
}

// Tells the windows that a store was set aside. One set aside at start-up,
// before any window listens, is told once a window's event stream opens
// (within 30 s, as the late reminders are).
struct Teller {
  std::mutex m;
  std::vector<std::pair<std::string, util::Json>> held;
  bool waiting = false;
  util::Worker worker;
};
Teller& teller() {
  static Teller t;
  return t;
}

void tell_windows(const host::AppHandle& app, std::string name, util::Json payload) {
  if (app.events().wait_for_window(std::chrono::milliseconds(0))) {
    (void)app.emit(name, payload);
    return;
  }
  auto& t = teller();
  std::lock_guard lk(t.m);
  t.held.emplace_back(std::move(name), std::move(payload));
  if (t.waiting) return;
  t.waiting = true;
  auto started = t.worker.start("tell-windows", [w = app.weak()](std::stop_token stop) {
    for (int i = 0; i < 150 && !stop.stop_requested(); ++i) {
      auto app = w.lock();
      if (!app || app->events().wait_for_window(std::chrono::milliseconds(200))) break;
    }
    auto& t = teller();
    std::vector<std::pair<std::string, util::Json>> held;
    {
      std::lock_guard lk(t.m);
      held.swap(t.held);
      t.waiting = false;
    }
    if (auto app = w.lock())
      for (const auto& [n, p] : held) (void)app->emit(n, p);
  });
  if (!started) {
    util::log("app", "the windows cannot be told of a set-aside store: {}", started.error());
    t.held.clear();
    t.waiting = false;
  }
}

util::Json set_aside_payload(const std::filesystem::path& kept_as, size_t recovered) {
  return util::Json{{"keptAs", kept_as.string()}, {"recovered", recovered}};
}

// The progress database opens off the start-up path: another program
// holding its lock must not hold up the start, nor leave the store
// unusable once it lets go (the store is opened again when next needed).
// A damaged file set aside is told to the windows, as the other stores do.
void open_progress_db(const host::AppHandle& app, state::AppState& st, const std::filesystem::path& dir) {
  const auto path = dir / kProgressDbFile;
  {
    auto slot = st.progress_db.lock();
    if (!slot) return;
    auto db = kv::Database::deferred(path, {"video_progress", "course_progress", "evolve_queue"}, "progress");
    // Held by the application's own state: a weak handle, or neither is freed.
    db.on_set_aside([w = app.weak()](const kv::Database::SetAside& a) {
      if (auto app = w.lock()) tell_windows(*app, "progress-set-aside", set_aside_payload(a.moved_to, a.recovered));
    });
    slot->put(std::make_shared<kv::Database>(std::move(db)));
  }
  util::blocking_pool().post([slot = st.progress_db, path] {
    auto g = slot.lock();
    if (!g || g->empty()) return;
    if (auto s = (*g)->ensure_open(); !s)
      util::log("progress", "{} cannot be opened yet: {}; it is tried again when needed", path.string(), s.error());
  });
}

// One application per user: a second start leaves the first's files alone,
// brings its main window forward and ends. None: this process is the first.
// An instance owns its data folder, its runtime folder (bridge.json, the
// trigger socket) and its temporary folder; a start that shares any of them
// with a running one is a second start, whatever the others are.
std::optional<int> hand_over_to_running() {
  std::vector<std::filesystem::path> locks;
  if (auto dir = host::app_data_dir()) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    locks.push_back(host::instance_lock_file(*dir));
  }  // else the setup hook reports what it cannot find
  if (auto run = host::runtime_dir()) locks.push_back(host::instance_lock_file(*run));
  if (auto tmp = host::temp_dir_lock_file(); !tmp.empty()) locks.push_back(tmp);
  for (size_t i = 0; i < locks.size(); ++i) {
    const auto& lock = locks[i];
    auto ours = host::take_instance_lock(lock);
    if (!ours && i > 0) {
      // A folder where no lock can be made (read-only, say) fails later with
      // its own error where it is used.
      util::log("app", "{}", ours.error());
      continue;
    }
    if (!ours) {
      std::cerr << "error while running application: " << ours.error() << "\n";
      return 1;
    }
    if (*ours) continue;
    // The first may still be starting: give it a few seconds to open its bridge.
    if (auto shown = host::call_running("show_main_window", std::chrono::seconds(5)); !shown) {
      std::cerr << "Parlavo is already running (it holds " << lock.string() << ") but does not answer: " << shown.error()
                << "\n";
      return 1;
    }
    util::log("app", "already running: its main window is shown");
    return 0;
  }
  // The one instance now: a bridge.json an earlier run left (a crash, a
  // kill) would send clients to a dead port until ours is written.
  std::error_code ec;
  std::filesystem::remove(host::default_bridge_file(), ec);
  return std::nullopt;
}

}  // namespace

core::MeshEventSink mesh_event_sink(const host::AppHandle& app) {
  return [app](const std::string& name, const util::Json& payload) {
    if (host::valid_event_name(name)) (void)app.emit(name, payload);
    bool vi = false;
    if (auto menu = app.try_state<tray::TrayMenu>()) vi = menu->language() == "vi";
    auto& text = core::startup_hooks().mesh_notification;
    if (!text) return;
    if (auto n = text(name, payload, vi)) (void)host::notify(n->first, n->second);
  };
}

Status setup(const host::AppHandle& app) {
  auto& hooks = core::startup_hooks();
  auto& st = app.state<state::AppState>();

  // 1. Data folder, knowledge store and intent bank.
  if (auto dir = app.app_data_dir()) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    // Before any store is read or written: what writes killed midway left,
    // in the folder and in the stores' folders in it (practice/days,
    // library/<domain>, projects/<id>, mesh).
    if (auto freed = util::remove_stale_temps_below(*dir, 2))
      util::log("app", "removed {} bytes of unfinished writes from {}", freed, dir->string());
    if (hooks.knowledge_on_set_aside)
      hooks.knowledge_on_set_aside([w = app.weak()](const std::filesystem::path& kept_as, size_t recovered) {
        if (auto app = w.lock()) tell_windows(*app, "knowledge-set-aside", set_aside_payload(kept_as, recovered));
      });
    if (hooks.knowledge_init) hooks.knowledge_init(*dir / "knowledge.json");
    if (hooks.intent_init) hooks.intent_init(*dir / "intent_bank.json");
  }
  // 2. One embedder slot for every user of it.
  if (hooks.knowledge_embedder) hooks.knowledge_embedder(st.embedder);
  if (hooks.intent_embedder) hooks.intent_embedder(st.embedder);

  // 3. Geography data for the location lookup.
  std::filesystem::path geo = std::filesystem::path(PARLAVO_SOURCE_DIR) / "resources" / "geo";
  if (auto res = app.resource_dir()) {
    std::error_code ec;
    if (std::filesystem::exists(*res / "geo" / "places.tsv.gz", ec)) geo = *res / "geo";
  }
  if (hooks.set_geo_dir) hooks.set_geo_dir(geo);

  // 4. Team mesh; the app runs without it when it cannot be opened.
  if (auto local = app.app_local_data_dir(); local && hooks.mesh_open) {
    if (auto s = hooks.mesh_open(*local / "mesh", mesh_event_sink(app)); !s) util::log("mesh", "{}", s.error());
  }

  // 5. Background services, in this order.
  for (auto* start : {&hooks.vault_start, &hooks.reminders_start, &hooks.practice_start, &hooks.idle_unload_start,
                      &hooks.journal_start})
    if (*start) (*start)(app);

  // 6. Progress database.
  auto local = app.app_local_data_dir();
  if (!local) return Err("app_local_data_dir: {}", local.error());
  {
    std::error_code ec;
    std::filesystem::create_directories(*local, ec);
  }
  open_progress_db(app, st, *local);

  // 7. Window background effects.
  auto& w = app.windows();
  if (w.exists("main")) (void)w.set_effect("main", {7, 0, std::nullopt});
  if (w.exists("translate-popup")) {
    (void)w.set_effect("translate-popup", {13, 1, 16.0});
    (void)w.set_all_workspaces("translate-popup", true);
  }

  // 8-10. Tray menu, the quick-state listener, the tray icon.
  auto& menu = app.state<tray::TrayMenu>();
  TRY_STATUS(tray::build_menu(app, menu));
  app.listen_any("quick-state", [weak = app.weak()](const std::string& payload) {
    if (auto app = weak.lock()) tray::on_quick_state(*app, payload);
  });
  TRY_STATUS(tray::build_icon(app));

  // 11. Closing the main window only hides it.
  w.on_event("main", [weak = app.weak()](host::WindowEvent ev) {
    if (ev != host::WindowEvent::CloseRequested) return false;
    if (auto app = weak.lock()) (void)app->windows().hide("main");
    return true;
  });

  // Key bindings of the desktop reach the app through the trigger socket.
  if (auto s = linux_shortcuts::start_listener(app); !s) util::log("shortcuts", "{}", s.error());
  return Ok();
}

int run() {
  signal(SIGPIPE, SIG_IGN);
  if (auto status = hand_over_to_running()) return *status;
  // Streaming copies an earlier run left behind (a crash, a kill) go now
  // that this process is the one instance.
  if (auto cleared = host::clear_temp_dir(); !cleared) util::log("app", "temporary folder: {}", cleared.error());
  else if (*cleared > 0) util::log("app", "removed {} temporary files of an earlier run", *cleared);
  host::AppHandle app;
  watch_signals(app);
  // The X server going away (the session ended) ends the application the ordinary way.
  platform::x11::on_display_lost([app] { app.exit(1); });
  // Connected before anything else starts, so that the display's loss is
  // noticed from the first moment (the tray icon's start-up included).
  if (auto x = platform::x11::start(); !x) util::log("x11", "{}", x.error());

  std::shared_ptr<state::AppState> st;
  try {
    st = std::make_shared<state::AppState>();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 101;
  }
  app.manage(st);
  app.manage(std::make_shared<tray::TrayMenu>());

  auto dispatcher = std::make_shared<dispatch::Dispatcher>();
  wire(*dispatcher);

  build_context_on_big_stack(app);
  app.set_run_event_handler(on_run_event);

  auto bridge = std::make_shared<host::Bridge>(
      app, [dispatcher, app](host::InvokeRequest req, host::Responder& r) { return dispatcher->handle(std::move(req), r, app); });
  // The bridge holds the handle: the handle's cleanups hold it weakly, or
  // neither would ever be freed. run() keeps it alive.
  app.on_cleanup([weak = std::weak_ptr(bridge)] {
    if (auto bridge = weak.lock()) {
      bridge->stop(std::chrono::milliseconds(500));
      bridge->remove_token_file();
    }
    linux_shortcuts::stop_listener();
  });

  app.main_loop().post([app, bridge] {
    // A start that fails leaves no socket or bridge file behind.
    auto fail = [&bridge](const std::string& why) {
      std::cerr << "error while running application: " << why << "\n";
      linux_shortcuts::stop_listener();
      bridge->remove_token_file();
      std::_Exit(1);
    };
    if (auto s = setup(app); !s) fail(s.error());
    auto dir = host::runtime_dir();
    if (!dir) fail(dir.error());
    if (auto s = bridge->start(*dir / "bridge.json"); !s) fail(s.error());
    util::log("app", "ready; bridge on 127.0.0.1:{}", bridge->port());
  });
  app.main_loop().run();
  return EXIT_CODE.load();
}

}  // namespace app

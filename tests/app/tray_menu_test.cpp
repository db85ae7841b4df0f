/*
 * Drives the tray through the same entry points as a user: menu events, icon clicks and commands.
 * The fixture subscribes to the main window's events, creates both windows, then builds the menu
 * and the icon, since the tests expect all of these to exist. Results are read back from the menu
 * labels, from the events queued for the main window and from the state of the windows.
 */
#include "app/tray_menu.h"

#include <gtest/gtest.h>

#include "app/run.h"
#include "app_support.h"

using namespace std::chrono_literals;

namespace {

// Takes a snapshot keyed by item id, so call it again after each change. Separators are skipped,
// and looking up an unknown id gives an empty string, which makes the comparison fail without a
// crash.
std::map<std::string, std::string> labels(const host::AppHandle& app) {
  std::map<std::string, std::string> out;
  for (auto& e : app.tray().menu())
    if (!e.separator) out[e.id] = e.text;
  return out;
}

struct TrayFixture : AppFixture {
  // The base class is constructed first, so `app` is ready here, and subscribing before the
  // constructor body runs catches events sent during the setup.
  std::shared_ptr<host::Subscription> main_events = app.events().subscribe(std::string("main"));
  TrayFixture() {
    app.windows().create({"main", 1400, 860, {}, {}, true});
    app.windows().create({"tray-popup", 300, 390, {}, {}, false});
    auto& menu = app.state<tray::TrayMenu>();
    EXPECT_TRUE(tray::build_menu(app, menu));
    // Captures the fixture and not a counted reference to the application, so the listener does
    // not prolong the application's life.
    app.listen_any("quick-state", [this](const std::string& p) { tray::on_quick_state(app, p); });
    EXPECT_TRUE(tray::build_icon(app));
  }
  // Empties the queue without waiting and returns each event as "name payload". A second call
  // returns just what arrived in between.
  std::vector<std::string> drain() {
    std::vector<std::string> names;
    while (auto e = main_events->next(0ms)) names.push_back(e->name + " " + e->payload);
    return names;
  }
};

}  // namespace

TEST(Tray, MenuOrderAndLanguages) {
  TrayFixture f;
  auto menu = f.app.tray().menu();
  ASSERT_EQ(menu.size(), 8u);
  EXPECT_TRUE(menu[2].separator && menu[6].separator);
  EXPECT_EQ(menu[0].id, "show");
  EXPECT_EQ(menu[7].text, "Quit");
  EXPECT_EQ(f.app.tray().tooltip(), "Parlavo");
  EXPECT_EQ(tray::tray_label("en", "unknown"), "");

  // The match is exact: upper-case "VI", an unsupported language and an empty string all end up as
  // English.
  for (const char* other : {"VI", "fr", ""}) {
    f.call("set_ui_language", R"({"lang":"vi"})");  // from Vietnamese, so the relabelling shows
    f.call("set_ui_language", (std::string(R"({"lang":")") + other + "\"}").c_str());
    EXPECT_EQ(labels(f.app)["quit"], "Quit") << other;
    // The event carries the language that was settled on, "en", and not the string that was asked
    // for.
    EXPECT_EQ(f.drain().back(), R"(ui-language "en")");
  }
  f.call("set_ui_language", R"({"lang":"vi"})");
  EXPECT_EQ(labels(f.app)["show"], "Hiện Parlavo");
  EXPECT_EQ(labels(f.app)["quick-live"], "Bắt đầu phụ đề trực tiếp");
  EXPECT_EQ(f.drain().back(), R"(ui-language "vi")");
}

TEST(Tray, QuickStateRelabelsStartAndStopItems) {
  TrayFixture f;
  ASSERT_TRUE(f.app.emit("quick-state", {{"live", true}}));
  EXPECT_EQ(labels(f.app)["quick-live"], "Stop Live Captions");
  EXPECT_EQ(labels(f.app)["quick-voice"], "Start Speak & Translate");
  // Not JSON: ignored; non-boolean flags count as false.
  f.app.events().publish({"quick-state", "{not json", std::nullopt});
  // The broken payload left the earlier `live` state in place; it did not reset the labels.
  EXPECT_EQ(labels(f.app)["quick-live"], "Stop Live Captions");
  ASSERT_TRUE(f.app.emit("quick-state", {{"live", "yes"}, {"voice", true}}));
  EXPECT_EQ(labels(f.app)["quick-live"], "Start Live Captions");
  EXPECT_EQ(labels(f.app)["quick-voice"], "Stop Speak & Translate");
}

TEST(Tray, MenuActions) {
  TrayFixture f;
  // Throws away whatever the setup queued, so the exact comparison below sees these three menu
  // events alone.
  f.drain();
  f.app.tray().menu_event("quick-ocr");
  f.app.tray().menu_event("pet");
  f.app.tray().menu_event("nonsense");
  // The `quick-` prefix is cut from the id to give the action, while "pet" has an event of its own
  // with a null payload. The unknown id adds nothing to the list.
  EXPECT_EQ(f.drain(), (std::vector<std::string>{R"(quick-action {"action":"ocr"})", "pet-toggle null"}));

  // Both minimized and hidden, so "show" has to undo the two states as well as give focus.
  ASSERT_TRUE(f.app.windows().minimize("main"));
  ASSERT_TRUE(f.app.windows().hide("main"));
  f.app.tray().menu_event("show");
  auto w = *f.app.windows().get("main");
  EXPECT_TRUE(w.visible && w.focused && !w.minimized);
}

TEST(Tray, PopupPlacementAndToggle) {
  // Worked through: 100 / 2 - 140 = -90, which is held at 0, and 50 / 2 + 6 = 31. In the next case
  // 1000 / 2 - 140 = 360 and 0 + 6 = 6.
  EXPECT_EQ(tray::popup_position(100, 50, 2.0), (std::pair{0.0, 31.0}));
  EXPECT_EQ(tray::popup_position(1000, 0, 2.0), (std::pair{360.0, 6.0}));

  TrayFixture f;
  f.app.tray().click_event({host::MouseButton::Right, true, 500, 10});
  f.app.tray().click_event({host::MouseButton::Left, false, 500, 10});  // the press: ignored
  EXPECT_FALSE(f.app.windows().get("tray-popup")->visible);
  f.app.tray().click_event({host::MouseButton::Left, true, 500, 10});
  auto w = *f.app.windows().get("tray-popup");
  EXPECT_TRUE(w.visible && w.focused);
  // At a scale of 1 the click at (500, 10) gives 500 - 140 = 360 and 10 + 6 = 16.
  EXPECT_EQ(w.x, 360.0);
  EXPECT_EQ(w.y, 16.0);
  // A second release on the icon closes the popup that the first one opened.
  f.app.tray().click_event({host::MouseButton::Left, true, 500, 10});
  EXPECT_FALSE(f.app.windows().get("tray-popup")->visible);
}

TEST(Tray, ShowMainWindowCommand) {
  TrayFixture f;
  ASSERT_TRUE(f.app.windows().minimize("main"));
  auto a = f.call("show_main_window");
  EXPECT_EQ(a->json, util::Json(nullptr));
  EXPECT_FALSE(f.app.windows().get("main")->minimized);
}

// The tray's handlers reach the application without keeping it alive.
TEST(Tray, HandlersLetTheApplicationGo) {
  std::weak_ptr<tray::TrayMenu> menu;
  {
    TrayFixture f;
    // A weak pointer observes the menu state without owning it, so it shows whether anything else
    // still does once the fixture is gone.
    menu = f.app.try_state<tray::TrayMenu>();
    f.app.tray().menu_event("show");  // a handler that ran holds nothing either
    ASSERT_FALSE(menu.expired());
  }
  // A handler that stored an owning handle to the application would form a cycle, and the state
  // would survive the block above.
  EXPECT_TRUE(menu.expired());
}

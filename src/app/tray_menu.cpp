/*
 * Fills the tray menu, answers clicks on its entries and on the icon, and keeps the item texts in
 * step with the interface language and the live and voice flags. Choices either act on the main
 * window, travel to it as events or end the app. A language change or a quick-state event updates
 * TrayMenu first and then calls relabel, which does nothing until build_menu has marked the items
 * as built. Where both mutexes are held at once, lang_m is taken before items_m.
 */
#include "app/tray_menu.h"

#include <algorithm>
#include <array>

#include "core/dispatcher.h"

namespace tray {

namespace {

struct Label {
  std::string_view key, en, vi;
};

// These are label keys, not menu ids: the one item "quick-live" shows "live-start" or "live-stop",
// depending on the flag.
constexpr std::array<Label, 8> kLabels{{
    {"show", "Show Parlavo", "Hiện Parlavo"},
    {"pet", "Show / Hide Chibi Pet", "Hiện / Ẩn thú cưng"},
    {"live-start", "Start Live Captions", "Bắt đầu phụ đề trực tiếp"},
    {"live-stop", "Stop Live Captions", "Dừng phụ đề trực tiếp"},
    {"voice-start", "Start Speak & Translate", "Bắt đầu Nói & dịch"},
    {"voice-stop", "Stop Speak & Translate", "Dừng Nói & dịch"},
    {"ocr", "Capture & Translate Screen Region", "Chụp & dịch vùng màn hình"},
    {"quit", "Quit", "Thoát"},
}};

// Ids are those given in build_menu, and an unknown id does nothing. The quick actions send the
// same event whether their label currently reads Start or Stop, so the receiver has to know which
// one applies.
void on_menu(const host::AppHandle& app, const std::string& id) {
  if (id == "show") {
    if (!app.windows().exists("main")) return;
    (void)app.windows().show("main");
    (void)app.windows().focus("main");
    (void)app.windows().unminimize("main");
  } else if (id == "pet") {
    (void)app.emit_to("main", "pet-toggle", nullptr);
  } else if (id == "quick-live") {
    (void)app.emit_to("main", "quick-action", {{"action", "live"}});
  } else if (id == "quick-voice") {
    (void)app.emit_to("main", "quick-action", {{"action", "voice"}});
  } else if (id == "quick-ocr") {
    (void)app.emit_to("main", "quick-action", {{"action", "ocr"}});
  } else if (id == "quit") {
    app.exit(0);
  }
}

void on_click(const host::AppHandle& app, const host::TrayClick& c) {
  // Acting on the release alone makes one click toggle once; reacting to the press too would show
  // the popup and hide it again.
  if (c.button != host::MouseButton::Left || !c.released) return;
  auto& w = app.windows();
  if (!w.exists("tray-popup")) return;
  auto visible = w.is_visible("tray-popup");
  // A visibility query that fails counts as hidden, so the click still brings the popup up.
  if (visible && *visible) {
    (void)w.hide("tray-popup");
    return;
  }
  // No monitor is known on a headless host: scale 1.
  double scale = 1.0;
  auto [x, y] = popup_position(c.x, c.y, scale);
  (void)w.set_position("tray-popup", x, y);
  (void)w.show("tray-popup");
  (void)w.focus("tray-popup");
  (void)app.emit("tray-popup-show", nullptr);
}

}  // namespace

std::string tray_label(std::string_view lang, std::string_view key) {
  for (const auto& l : kLabels)
    if (l.key == key) return std::string(lang == "vi" ? l.vi : l.en);
  return {};
}

// The division comes before the offsets, so those are in logical units: (1000, 40) at scale 2
// gives (360, 26). Near the left edge x stops at 0, as for x = 100 at scale 1. The scale must not
// be zero.
std::pair<double, double> popup_position(double x, double y, double scale) {
  return {std::max(x / scale - 140.0, 0.0), y / scale + 6.0};
}

std::string TrayMenu::language() {
  std::lock_guard lk(lang_m);
  return lang;
}

void TrayMenu::relabel(const host::AppHandle& app) {
  // Copies the language and releases lang_m before items_m is taken. Locking them the other way
  // round could deadlock with build_menu, which holds lang_m while it waits for items_m.
  std::string l = language();
  std::lock_guard lk(items_m);
  if (!items.built) return;
  auto& t = app.tray();
  // One text that cannot be set does not keep the others from being set.
  (void)t.set_text("show", tray_label(l, "show"));
  (void)t.set_text("pet", tray_label(l, "pet"));
  (void)t.set_text("quick-live", tray_label(l, live ? "live-stop" : "live-start"));
  (void)t.set_text("quick-voice", tray_label(l, voice ? "voice-stop" : "voice-start"));
  (void)t.set_text("quick-ocr", tray_label(l, "ocr"));
  (void)t.set_text("quit", tray_label(l, "quit"));
}

Status build_menu(const host::AppHandle& app, TrayMenu& menu) {
  // Held until built is set. Otherwise a language change in between would find built still false,
  // skip its relabel and leave the menu in the old language.
  std::lock_guard lang_lk(menu.lang_m);
  const std::string& l = menu.lang;
  std::vector<host::MenuEntry> entries = {
      {"show", tray_label(l, "show")},
      {"pet", tray_label(l, "pet")},
      {"", "", true},
      {"quick-live", tray_label(l, "live-start")},
      {"quick-voice", tray_label(l, "voice-start")},
      {"quick-ocr", tray_label(l, "ocr")},
      {"", "", true},
      {"quit", tray_label(l, "quit")},
  };
  TRY_STATUS(app.tray().set_menu(std::move(entries)));
  std::lock_guard items_lk(menu.items_m);
  menu.items.built = true;
  return Ok();
}

Status build_icon(const host::AppHandle& app) {
  TRY_STATUS(app.tray().build(
      "Parlavo",
      [w = app.weak()](const std::string& id) {
        // The tray keeps this callback, so it holds a weak handle that does not keep the app
        // alive; once the app is gone, the event is dropped.
        if (auto app = w.lock()) on_menu(*app, id);
      },
      [w = app.weak()](const host::TrayClick& c) {
        if (auto app = w.lock()) on_click(*app, c);
      }));
  return host::start_indicator(app);
}

void on_quick_state(const host::AppHandle& app, const std::string& payload) {
  auto j = util::parse_json(payload);
  if (!j) return;
  // A missing or non-boolean key reads as false, so {"live": true} also clears voice. Text that
  // does not parse leaves both flags alone.
  auto flag = [&](const char* key) {
    return j->is_object() && j->contains(key) && (*j)[key].is_boolean() && (*j)[key].get<bool>();
  };
  auto& menu = app.state<TrayMenu>();
  menu.live = flag("live");
  menu.voice = flag("voice");
  menu.relabel(app);
}

void show_main_window(const host::AppHandle& app) {
  if (!app.windows().exists("main")) return;
  (void)app.windows().unminimize("main");
  (void)app.windows().show("main");
  (void)app.windows().focus("main");
}

Status set_ui_language(const host::AppHandle& app, const std::string& lang) {
  std::string code = lang == "vi" ? "vi" : "en";
  auto& menu = app.state<TrayMenu>();
  {
    // The scope ends before relabel, which locks lang_m again through language(); std::mutex is
    // not recursive.
    std::lock_guard lk(menu.lang_m);
    menu.lang = code;
  }
  menu.relabel(app);
  return app.emit("ui-language", code);
}

void register_commands(dispatch::Dispatcher& d) {
  d.on("set_ui_language", [](dispatch::Ctx& c, std::string lang) -> Status { return set_ui_language(c.app, lang); });
  d.on("show_main_window", [](dispatch::Ctx& c) -> Status {
    show_main_window(c.app);
    return Ok();
  });
}

}  // namespace tray

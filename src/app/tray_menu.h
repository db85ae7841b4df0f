// The tray menu (six items in English or Vietnamese), the tray popup a left
// click toggles, the main window's show operation and the interface language.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/app_handle.h"
#include "util/result.h"

namespace dispatch { class Dispatcher; }

namespace tray {

// The label of `key` in `lang` (Vietnamese exactly when lang is "vi").
std::string tray_label(std::string_view lang, std::string_view key);

// Where a left click at physical (x, y) puts the popup's top-left corner.
std::pair<double, double> popup_position(double x, double y, double scale);

// Ids of the six text items, in menu order.
struct TrayItems {
  bool built = false;
};

struct TrayMenu {
  std::mutex items_m;      // the built items (taken after lang_m, never before)
  TrayItems items;
  std::mutex lang_m;
  std::string lang = "en";  // "en" or "vi"
  std::atomic<bool> live{false};
  std::atomic<bool> voice{false};

  // Sets the six item texts from the language and the two flags.
  void relabel(const host::AppHandle& app);
  std::string language();
};

// Builds the menu into the tray and stores the items (setup hook).
Status build_menu(const host::AppHandle& app, TrayMenu& menu);
// Builds the icon with its menu and handlers (setup hook).
Status build_icon(const host::AppHandle& app);
// The handler of the `quick-state` event from any window.
void on_quick_state(const host::AppHandle& app, const std::string& payload);

void show_main_window(const host::AppHandle& app);
Status set_ui_language(const host::AppHandle& app, const std::string& lang);

void register_commands(dispatch::Dispatcher& d);

}  // namespace tray

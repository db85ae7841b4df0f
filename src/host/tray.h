// The tray icon and its menu as a model: entries with ids and texts, a menu
// handler and a click handler. With a desktop session an indicator may show
// it; headless it is driven through the bridge.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace host {

struct MenuEntry {
  std::string id;  // empty for a separator
  std::string text;
  bool separator = false;
};

enum class MouseButton { Left, Right, Middle };

struct TrayClick {
  MouseButton button = MouseButton::Left;
  bool released = true;  // the button's release (a press is the other half)
  double x = 0, y = 0;   // physical pixels
};

class Tray {
 public:
  using MenuHandler = std::function<void(const std::string& id)>;
  using ClickHandler = std::function<void(const TrayClick&)>;
  using TextObserver = std::function<void(const std::string& id, const std::string& text)>;

  // The menu's entries, top to bottom.
  Status set_menu(std::vector<MenuEntry> menu);
  // Builds the icon showing the menu; the menu opens on a right click only.
  Status build(std::string tooltip, MenuHandler on_menu, ClickHandler on_click);
  bool built() const;
  Status set_text(const std::string& id, std::string text);
  std::vector<MenuEntry> menu() const;
  std::string tooltip() const;

  // Told of every changed item text (the on-screen indicator follows it).
  void on_text_changed(TextObserver fn);

  // Input from the indicator or the bridge.
  void menu_event(const std::string& id);
  void click_event(const TrayClick& c);

 private:
  mutable std::mutex m_;
  bool built_ = false;
  std::string tooltip_;
  std::vector<MenuEntry> menu_;
  MenuHandler on_menu_;
  ClickHandler on_click_;
  std::vector<TextObserver> observers_;
};

// Shows the tray as an indicator icon when a desktop session exists
// (DISPLAY or WAYLAND_DISPLAY); headless, the tray stays a model only.
Status start_indicator(const class AppHandle& app);

}  // namespace host

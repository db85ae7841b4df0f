/*
 * Keeps the tray's state behind one mutex and passes input on to the stored handlers. Handlers and
 * observers are copied under the lock and called after its release, so they may call back into the
 * tray without deadlock. Menu and click events do nothing until build() has stored a handler.
 */
#include "host/tray.h"

#include <algorithm>

namespace host {

Status Tray::set_menu(std::vector<MenuEntry> menu) {
  std::lock_guard lk(m_);
  menu_ = std::move(menu);
  return Ok();
}

Status Tray::build(std::string tooltip, MenuHandler on_menu, ClickHandler on_click) {
  std::lock_guard lk(m_);
  tooltip_ = std::move(tooltip);
  on_menu_ = std::move(on_menu);
  on_click_ = std::move(on_click);
  built_ = true;
  return Ok();
}

bool Tray::built() const {
  std::lock_guard lk(m_);
  return built_;
}

Status Tray::set_text(const std::string& id, std::string text) {
  std::vector<TextObserver> obs;
  {
    std::lock_guard lk(m_);
    // Separators are skipped, so an empty id cannot match one.
    auto it = std::find_if(menu_.begin(), menu_.end(), [&](auto& e) { return !e.separator && e.id == id; });
    if (it == menu_.end()) return Err("menu item not found: {}", id);
    // An unchanged text succeeds without telling the observers.
    if (it->text == text) return Ok();
    it->text = text;
    obs = observers_;
  }
  for (auto& fn : obs) fn(id, text);
  return Ok();
}

void Tray::on_text_changed(TextObserver fn) {
  std::lock_guard lk(m_);
  observers_.push_back(std::move(fn));
}

std::vector<MenuEntry> Tray::menu() const {
  std::lock_guard lk(m_);
  return menu_;
}

std::string Tray::tooltip() const {
  std::lock_guard lk(m_);
  return tooltip_;
}

void Tray::menu_event(const std::string& id) {
  MenuHandler h;
  {
    std::lock_guard lk(m_);
    h = on_menu_;
  }
  if (h) h(id);
}

void Tray::click_event(const TrayClick& c) {
  ClickHandler h;
  {
    std::lock_guard lk(m_);
    h = on_click_;
  }
  if (h) h(c);
}

}  // namespace host

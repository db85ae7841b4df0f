/*
 * Keeps each logical window's state in a map keyed by label and changes it on request. Most
 * setters go through with(), which locks, finds the window and applies a small function to it; an
 * unknown label gives an error and changes nothing. Event handlers sit in a second map under the
 * same mutex. A close request asks them first and removes the window only if none objects.
 */
#include "host/windows.h"

namespace host {

util::Json to_json(const WindowState& w) {
  // Writes the same keys for every window: a missing effect, or an effect without a radius,
  // becomes null rather than an absent key.
  util::Json j = {{"label", w.label},       {"visible", w.visible}, {"focused", w.focused},
                  {"minimized", w.minimized}, {"x", w.x},           {"y", w.y},
                  {"width", w.width},       {"height", w.height}, {"allWorkspaces", w.all_workspaces}};
  if (w.effect) {
    util::Json e = {{"material", w.effect->material}, {"state", w.effect->state}};
    e["radius"] = w.effect->radius ? util::Json(*w.effect->radius) : util::Json(nullptr);
    j["effect"] = e;
  } else {
    j["effect"] = nullptr;
  }
  return j;
}

void Windows::create(const WindowConfig& cfg) {
  std::lock_guard lk(m_);
  WindowState w;
  w.label = cfg.label;
  w.width = cfg.width;
  w.height = cfg.height;
  w.visible = cfg.visible;
  w.focused = cfg.visible;
  // Replaces a window that already has this label, so its position, effect and other flags go back
  // to the defaults.
  windows_[cfg.label] = w;
}

bool Windows::exists(const std::string& label) const {
  std::lock_guard lk(m_);
  return windows_.count(label) != 0;
}

std::optional<WindowState> Windows::get(const std::string& label) const {
  std::lock_guard lk(m_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<WindowState> Windows::all() const {
  std::lock_guard lk(m_);
  std::vector<WindowState> out;
  for (auto& [k, v] : windows_) out.push_back(v);
  return out;
}

// `f` runs with m_ held, and std::mutex is not recursive, so it must not call another method of
// this class.
template <class F>
Status Windows::with(const std::string& label, F f) {
  std::lock_guard lk(m_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return Err("window not found: {}", label);
  f(it->second);
  return Ok();
}

Status Windows::show(const std::string& l) { return with(l, [](WindowState& w) { w.visible = true; }); }
Status Windows::hide(const std::string& l) {
  return with(l, [](WindowState& w) { w.visible = false; w.focused = false; });
}
Status Windows::focus(const std::string& l) {
  // Does not use with(), because the other windows change too. The label is looked up before any
  // flag is cleared, so an unknown one leaves the focus where it was.
  std::lock_guard lk(m_);
  auto it = windows_.find(l);
  if (it == windows_.end()) return Err("window not found: {}", l);
  for (auto& [k, w] : windows_) w.focused = false;
  it->second.focused = true;
  return Ok();
}
Status Windows::unminimize(const std::string& l) { return with(l, [](WindowState& w) { w.minimized = false; }); }
Status Windows::minimize(const std::string& l) {
  return with(l, [](WindowState& w) { w.minimized = true; w.focused = false; });
}
Result<bool> Windows::is_visible(const std::string& l) const {
  std::lock_guard lk(m_);
  auto it = windows_.find(l);
  if (it == windows_.end()) return Err("window not found: {}", l);
  return it->second.visible;
}
Status Windows::set_position(const std::string& l, double x, double y) {
  return with(l, [&](WindowState& w) { w.x = x; w.y = y; });
}
Status Windows::set_size(const std::string& l, double width, double height) {
  return with(l, [&](WindowState& w) { w.width = width; w.height = height; });
}
Status Windows::set_effect(const std::string& l, WindowEffect e) {
  return with(l, [&](WindowState& w) { w.effect = e; });
}
Status Windows::set_all_workspaces(const std::string& l, bool on) {
  return with(l, [&](WindowState& w) { w.all_workspaces = on; });
}

void Windows::on_event(const std::string& label, EventHandler fn) {
  std::lock_guard lk(m_);
  handlers_[label].push_back(std::move(fn));
}

Status Windows::request_close(const std::string& label) {
  // A copy, so that the handlers run without the lock and may call back into this class.
  std::vector<EventHandler> hs;
  {
    std::lock_guard lk(m_);
    if (!windows_.count(label)) return Err("window not found: {}", label);
    if (auto it = handlers_.find(label); it != handlers_.end()) hs = it->second;
  }
  bool prevented = false;
  // The handler stands left of ||, so each one is called even after an earlier one has prevented
  // the close.
  for (auto& h : hs) prevented = h(WindowEvent::CloseRequested) || prevented;
  if (!prevented) {
    std::lock_guard lk(m_);
    windows_.erase(label);
  }
  return Ok();
}

}  // namespace host

// Logical windows: with no web view on this platform a window is its state
// (exists, visible, focused, minimised, position, size, background effect),
// changed by commands and events like the real windows would be.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace host {

struct WindowConfig {
  std::string label;
  double width = 0, height = 0;
  std::optional<std::pair<double, double>> min_size, max_size;
  bool visible = false;  // at start
};

// A visual-effect background behind a window's content.
struct WindowEffect {
  int material = 0;
  int state = 0;
  std::optional<double> radius;
};

struct WindowState {
  std::string label;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  double x = 0, y = 0, width = 0, height = 0;
  std::optional<WindowEffect> effect;
  bool all_workspaces = false;
};

util::Json to_json(const WindowState& w);

enum class WindowEvent { CloseRequested, Focused, Blurred };

class Windows {
 public:
  // Returns true to prevent the default action (closing, for CloseRequested).
  using EventHandler = std::function<bool(WindowEvent)>;

  void create(const WindowConfig& cfg);
  bool exists(const std::string& label) const;
  std::optional<WindowState> get(const std::string& label) const;
  std::vector<WindowState> all() const;

  Status show(const std::string& label);
  Status hide(const std::string& label);
  Status focus(const std::string& label);
  Status unminimize(const std::string& label);
  Status minimize(const std::string& label);
  Result<bool> is_visible(const std::string& label) const;
  Status set_position(const std::string& label, double x, double y);
  Status set_size(const std::string& label, double width, double height);
  Status set_effect(const std::string& label, WindowEffect e);
  Status set_all_workspaces(const std::string& label, bool on);

  void on_event(const std::string& label, EventHandler fn);
  // A close request as from the window's close button: handlers may prevent
  // it; otherwise the window is destroyed.
  Status request_close(const std::string& label);

 private:
  template <class F>
  Status with(const std::string& label, F f);
  mutable std::mutex m_;
  std::map<std::string, WindowState> windows_;
  std::map<std::string, std::vector<EventHandler>> handlers_;
};

}  // namespace host

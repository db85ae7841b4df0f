// The framework's own requests ("plugin:<name>|<command>"): what a web view
// would do through its window, event and tray plugins.
#include "host/bridge.h"

namespace host {

namespace {

// Absent, null and wrongly typed members all give the same error; an empty string passes.
// contains() must come before p[key], because a const object cannot add the member on lookup.
Result<std::string> str_arg(const util::Json& p, const char* key) {
  if (!p.is_object() || !p.contains(key) || !p[key].is_string())
    return Err("missing string `{}`", key);
  return p[key].get<std::string>();
}

// An optional member: absent or null gives the fallback; another type is refused.
Result<std::string> opt_str(const util::Json& p, const char* key, std::string fallback) {
  if (!p.is_object() || !p.contains(key) || p[key].is_null()) return fallback;
  if (!p[key].is_string()) return Err("`{}` must be a string", key);
  return p[key].get<std::string>();
}
// Same rules as opt_str with a fixed fallback of 0; an integer is accepted and converted, 3 to
// 3.0.
Result<double> opt_num(const util::Json& p, const char* key) {
  if (!p.is_object() || !p.contains(key) || p[key].is_null()) return 0.0;
  if (!p[key].is_number()) return Err("`{}` must be a number", key);
  return p[key].get<double>();
}

// Success carries no value, so the window gets a JSON null.
Answer status_answer(const Status& s) {
  return s ? Answer::of_json(nullptr) : Answer::of_error(s.error());
}

Answer window_cmd(const AppHandle& app, const std::string& cmd, const util::Json& p) {
  // Read before the command is looked at, so an unknown command without a label reports the
  // missing label.
  auto label = str_arg(p, "label");
  if (!label) return Answer::of_error(label.error());
  auto& w = app.windows();
  if (cmd == "close") return status_answer(w.request_close(*label));
  if (cmd == "show") return status_answer(w.show(*label));
  if (cmd == "hide") return status_answer(w.hide(*label));
  if (cmd == "minimize") return status_answer(w.minimize(*label));
  if (cmd == "unminimize") return status_answer(w.unminimize(*label));
  if (cmd == "set_focus") return status_answer(w.focus(*label));
  if (cmd == "state") {
    auto st = w.get(*label);
    // When get() finds no state the answer is null, not an error, unlike a failed status from the
    // commands above.
    return Answer::of_json(st ? to_json(*st) : util::Json(nullptr));
  }
  return Answer::of_error("unknown window command: " + cmd);
}

Answer tray_cmd(const AppHandle& app, const std::string& cmd, const util::Json& p) {
  auto& tray = app.tray();
  if (cmd == "menu") {
    util::Json items = util::Json::array();
    for (auto& e : tray.menu())
      items.push_back(e.separator ? util::Json{{"separator", true}} : util::Json{{"id", e.id}, {"text", e.text}});
    return Answer::of_json({{"built", tray.built()}, {"tooltip", tray.tooltip()}, {"items", items}});
  }
  if (cmd == "select") {
    auto id = str_arg(p, "id");
    if (!id) return Answer::of_error(id.error());
    // The handler runs on this thread before the answer is made. The id is not looked up in the
    // menu, so an unknown one reaches the handler too and is still answered with null.
    tray.menu_event(*id);
    return Answer::of_json(nullptr);
  }
  if (cmd == "click") {
    TrayClick c;
    auto button = opt_str(p, "button", "left");
    auto state = opt_str(p, "state", "up");
    auto x = opt_num(p, "x");
    auto y = opt_num(p, "y");
    // All four are read first, then the first error in this order is answered: with both `button`
    // and `x` of a wrong type, the message names `button`. The dereferences below rely on this
    // loop having returned on any error.
    for (const auto* e : {button ? nullptr : &button.error(), state ? nullptr : &state.error(), x ? nullptr : &x.error(),
                          y ? nullptr : &y.error()})
      if (e) return Answer::of_error(*e);
    // Any other name, such as "back", counts as the left button.
    c.button = *button == "right" ? MouseButton::Right : *button == "middle" ? MouseButton::Middle : MouseButton::Left;
    // Any string but "up" is taken as a press.
    c.released = *state == "up";
    c.x = *x;
    c.y = *y;
    tray.click_event(c);
    return Answer::of_json(nullptr);
  }
  return Answer::of_error("unknown tray command: " + cmd);
}

}  // namespace

Answer handle_plugin(const AppHandle& app, const InvokeRequest& req) {
  // The caller must have matched the prefix: substr throws when the command is shorter than 7
  // characters. "plugin:window|show" splits into "window" and "show"; a second bar would stay in
  // the command.
  std::string_view rest = std::string_view(req.command).substr(7);  // after "plugin:"
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return Answer::of_error("plugin request without a command: " + req.command);
  std::string plugin(rest.substr(0, bar)), cmd(rest.substr(bar + 1));
  // A raw byte body is read as an object without members. `empty` is a named local because `p` may
  // refer to it until the function returns.
  const util::Json empty = util::Json::object();
  const util::Json& p = std::holds_alternative<util::Json>(req.payload) ? std::get<util::Json>(req.payload) : empty;
  // Last-one-wins would let a label or an event name differ from what a
  // reader of the body sees first.
  if (auto d = check_duplicates(req); !d) return Answer::of_error(d.error());

  if (plugin == "window") return window_cmd(app, cmd, p);
  if (plugin == "tray") return tray_cmd(app, cmd, p);
  if (plugin == "event" && cmd == "emit") {
    auto name = str_arg(p, "event");
    if (!name) return Answer::of_error(name.error());
    // str_arg() has already proved that p is an object. An absent payload is sent as null.
    util::Json payload = p.contains("payload") ? p["payload"] : util::Json(nullptr);
    // A string target picks emit_to(); with a null or absent one the event goes through emit().
    Status s = p.contains("target") && p["target"].is_string()
                   ? app.emit_to(p["target"].get<std::string>(), *name, payload)
                   : app.emit(*name, payload);
    return status_answer(s);
  }
  // Also reached by the event plugin for commands other than "emit".
  return Answer::of_error(fmt::format("plugin {} has no command {}", plugin, cmd));
}

}  // namespace host

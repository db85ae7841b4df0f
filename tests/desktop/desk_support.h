// The desktop commands behind a real dispatcher.
#pragma once

#include <memory>
#include <string>

#include "core/dispatcher.h"
#include "desktop/commands.h"
#include "dispatch_support.h"

struct Desk {
  host::AppHandle app;
  dispatch::Dispatcher d;
  Desk() {
    static auto st = std::make_shared<state::AppState>();  // the llama backend is once per process
    app.manage(st);
    desktop::register_commands(d, [] { return setup_check::System{"linux", "12", true, true}; });
  }
  // The answer as JSON, or the error text prefixed with "error: ".
  util::Json call(const std::string& name, const util::Json& args = util::Json::object()) {
    return json_or_error(dispatch_answer(d, app, name, args));
  }
};

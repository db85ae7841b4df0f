// Runs commands through a real dispatcher and application state.
#pragma once

#include "core/dispatcher.h"
#include "core/state.h"
#include "app/tray_menu.h"
#include "app/wiring.h"
#include "dispatch_support.h"
#include "host/app_handle.h"

struct AppFixture {
  host::AppHandle app;
  dispatch::Dispatcher d;

  AppFixture() {
    static auto st = std::make_shared<state::AppState>();  // the llama backend is once per process
    app.manage(st);
    app.manage(std::make_shared<tray::TrayMenu>());
    app::wire(d);
  }

  // Sends one request and waits for its answer; none when the name is unknown.
  std::optional<host::Answer> call(const std::string& name, host::InvokeRequest req) {
    req.command = name;
    return dispatch_wait(d, app, std::move(req));
  }
  std::optional<host::Answer> call(const std::string& name, const char* json = "{}") {
    return dispatch_wait(d, app, name, *util::parse_json(json));
  }
};

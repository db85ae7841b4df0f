// Runs commands through a real dispatcher and application state.
#pragma once

#include <future>

#include "app/dispatcher.h"
#include "app/state.h"
#include "app/tray_menu.h"
#include "app/wiring.h"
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
    auto p = std::make_shared<std::promise<host::Answer>>();
    auto fut = p->get_future();
    host::Responder r = [p](host::Answer a) { p->set_value(std::move(a)); };
    if (!d.handle(std::move(req), r, app)) return std::nullopt;
    return fut.get();
  }
  std::optional<host::Answer> call(const std::string& name, const char* json = "{}") {
    host::InvokeRequest req;
    req.payload = *util::parse_json(json);
    return call(name, std::move(req));
  }
};

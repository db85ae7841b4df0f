// The library's commands on a real dispatcher with a data folder of their
// own, and a streaming cloud writer on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "core/dispatcher.h"
#include "core/state.h"
#include "dispatch_support.h"
#include "host/app_handle.h"
#include "knowledge/store.h"
#include "library/commands.h"
#include "runtimes/llm_support.h"
#include "test_support.h"

namespace library {

// One streamed chat-completions event carrying `content`.
inline std::string chat_event(const std::string& content) {
  util::Json delta = {{"delta", {{"content", content}}}};
  return "data: " + util::dump_json(util::Json{{"choices", util::Json::array({delta})}}) + "\n\n";
}

struct LibraryApp : ::testing::Test {
  TempDir tmp;
  host::AppHandle app;
  dispatch::Dispatcher d;
  std::shared_ptr<state::AppState> st;
  writer_test::Server server;

  LibraryApp() {
    setenv("XDG_DATA_HOME", (tmp.path / "data").c_str(), 1);
    knowledge::init({});
    static auto shared = std::make_shared<state::AppState>();
    st = shared;
    app.manage(st);
    register_commands(d);
    server.start();
  }
  // The writer choice for the stub server.
  util::Json cloud() const {
    return {{"kind", "cloud"}, {"provider", "openai"}, {"baseUrl", server.url("/v1")}, {"apiKey", "k"}, {"model", "m"}};
  }
};

}  // namespace library

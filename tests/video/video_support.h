// The video commands behind a real dispatcher, with a fresh progress
// database file per fixture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/dispatcher.h"
#include "dispatch_support.h"
#include "test_support.h"
#include "util/json.h"
#include "util/kvstore.h"
#include "video/commands.h"

struct VideoCommands {
  host::AppHandle app;
  dispatch::Dispatcher d;
  std::shared_ptr<state::AppState> st;
  TempDir dir;

  VideoCommands() {
    static auto shared = std::make_shared<state::AppState>();  // the llama backend is once per process
    st = shared;
    app.manage(st);
    video::register_commands(d);
    auto db = kv::Database::open(dir.path / "progress.sqlite");
    EXPECT_TRUE(db);
    EXPECT_TRUE(db->create_tables({"video_progress", "course_progress", "evolve_queue"}));
    st->progress_db.lock()->put(std::make_shared<kv::Database>(std::move(*db)));
  }
  ~VideoCommands() { (void)st->progress_db.lock()->take(); }

  // The answer as JSON, or the error text prefixed with "error: ".
  util::Json call(const std::string& name, const util::Json& args = util::Json::object()) {
    return json_or_error(dispatch_answer(d, app, name, args));
  }
  kv::Database& db() { return *st->progress_db.lock()->get(); }
};

// Fixtures of the chat tests: a fresh knowledge store per test, message
// builders and an event recorder on a real application handle.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assistant/buddy.h"
#include "knowledge/store.h"
#include "test_support.h"
#include "util/json.h"

struct BuddyTest : ::testing::Test {
  TempDir dir;
  void SetUp() override { knowledge::init(dir.path / "knowledge.json"); }
};

inline buddy::BuddyConfig config(std::string backend = "local") {
  buddy::BuddyConfig c;
  c.native_lang = "Vietnamese";
  c.target_lang = "English";
  c.domain = "general";
  c.backend = std::move(backend);
  return c;
}

inline buddy::ChatMsg user(std::string s) { return {"user", std::move(s)}; }
inline buddy::ChatMsg bot(std::string s) { return {"assistant", std::move(s)}; }

// Every event of the given names, in arrival order.
struct Events {
  struct Seen {
    std::string name;
    util::Json payload;
  };
  std::mutex m;
  std::vector<Seen> seen;

  Events(const host::AppHandle& app, std::initializer_list<const char*> names) {
    for (const char* n : names)
      app.listen_any(n, [this, n = std::string(n)](const std::string& payload) {
        auto j = util::parse_json(payload);
        std::lock_guard lk(m);
        seen.push_back({n, j ? *j : util::Json(payload)});
      });
  }
  std::vector<Seen> of(const std::string& name) {
    std::lock_guard lk(m);
    std::vector<Seen> out;
    for (const auto& s : seen)
      if (s.name == name) out.push_back(s);
    return out;
  }
  // Waits up to 20 s for n events of the name.
  bool wait_for(const std::string& name, size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (of(name).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

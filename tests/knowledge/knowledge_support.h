// Fixtures of the knowledge tests: a fresh store file per test and a
// deterministic embedder in the shared slot.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "knowledge/internal.h"
#include "knowledge/lookup.h"
#include "knowledge/store.h"
#include "knowledge/vectors.h"
#include "runtimes/embedder.h"
#include "test_support.h"
#include "util/files.h"

// Texts embed to vectors given by the test, else to a bag of their
// characters; counts every call.
struct FakeVectors {
  std::mutex m;
  std::map<std::string, std::vector<float>> table;
  std::atomic<int> calls{0};
  std::set<std::string> seen;  // every text embedded

  bool embedded(const std::string& text) {
    std::lock_guard lk(m);
    return seen.contains(text);
  }

  Result<std::vector<float>> compute(std::string_view text) {
    ++calls;
    std::lock_guard lk(m);
    seen.insert(std::string(text));
    if (auto it = table.find(std::string(text)); it != table.end()) return it->second;
    std::vector<float> v(16, 0.0f);
    for (unsigned char c : text) v[c % 16] += 1.0f;
    return v;
  }
};

inline FakeVectors& fake_vectors() {
  static FakeVectors f;
  return f;
}

// The one slot the store was handed (set once per process, as at start-up).
inline util::Slot<embedder::Embedder>& test_slot() {
  static util::Slot<embedder::Embedder> slot;
  static std::once_flag once;
  std::call_once(once, [] { knowledge::set_embedder(slot); });
  return slot;
}

inline void load_fake_embedder() {
  auto g = test_slot().lock();
  g->put(std::make_shared<embedder::Embedder>(
      [](std::string_view t) { return fake_vectors().compute(t); }));
}

inline void unload_embedder() {
  auto g = test_slot().lock();
  g->take();
}

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline void wait_indexer_idle() {
  ASSERT_TRUE(wait_for([] { return !knowledge::detail::indexing(); }));
}

inline size_t vector_count() {
  size_t n = 0;
  knowledge::detail::with_vectors([&](const knowledge::detail::VectorMap& m) { n = m.size(); });
  return n;
}

inline bool has_vector(const std::string& id) {
  bool has = false;
  knowledge::detail::with_vectors([&](const knowledge::detail::VectorMap& m) { has = m.contains(id); });
  return has;
}

// A unit vector at cosine `c` to (1, 0, 0, ...).
inline std::vector<float> at_cosine(float c, size_t dims = 16) {
  std::vector<float> v(dims, 0.0f);
  v[0] = c;
  v[1] = std::sqrt(1.0f - c * c);
  return v;
}

inline std::vector<float> axis(size_t i, size_t dims = 16) {
  std::vector<float> v(dims, 0.0f);
  v[i] = 1.0f;
  return v;
}

// Each test starts from its own empty folder, a clean flag and no embedder.
class KnowledgeTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file;

  void SetUp() override {
    test_slot();
    wait_indexer_idle();
    unload_embedder();
    knowledge::init({});
    knowledge::flush();  // clears the dirty flag a previous test may have left
    file = dir.path / "knowledge.json";
    knowledge::init(file);
  }
  void TearDown() override { wait_indexer_idle(); }

  std::string file_text() const { return util::read_file(file).value_or("<missing>"); }
};

// Fixtures of the blog writer's tests: a counting embedder whose vectors
// follow a few topic words, a scripted writer, and journals on disk.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "projects/blog.h"
#include "projects/journal.h"
#include "runtimes/embedder.h"
#include "test_support.h"
#include "util/text.h"

namespace blog_test {

// Each axis stands for one word; a text's raw vector counts the axis words
// it holds (the embedder normalises). A text with none of them points along
// the last axis, so unrelated texts are orthogonal to every topic.
inline const std::vector<std::string>& axes() {
  static const std::vector<std::string> a = {"cache", "latency", "worker", "decoder", "memory", "install", "queue"};
  return a;
}

struct FakeEmbedder {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
  blog::EmbedderSlot slot;

  // `fixed`: exact texts answered with a given raw vector.
  explicit FakeEmbedder(std::vector<std::pair<std::string, std::vector<float>>> fixed = {}) {
    auto calls_ = calls;
    auto seen_ = seen;
    auto m_ = m;
    auto engine = std::make_shared<embedder::Embedder>(
        [calls_, seen_, m_, fixed](std::string_view text) -> Result<std::vector<float>> {
          ++*calls_;
          {
            std::lock_guard lk(*m_);
            seen_->emplace_back(text);
          }
          for (const auto& [t, v] : fixed)
            if (t == text) return v;
          std::vector<float> v(axes().size() + 1, 0.0f);
          std::string lower = util::to_lower(text);
          bool any = false;
          for (size_t i = 0; i < axes().size(); ++i)
            for (size_t at = lower.find(axes()[i]); at != std::string::npos; at = lower.find(axes()[i], at + 1)) {
              v[i] += 1;
              any = true;
            }
          if (!any) v.back() = 1;
          return v;
        });
    slot.lock_even_poisoned().put(engine);
  }
  int count() const { return calls->load(); }
};

// A unit vector at angle acos(c) from axis 0 in the plane of axes 0 and 1,
// for scores set to the hundredth.
inline std::vector<float> at_cosine(float c, size_t other = 1) {
  std::vector<float> v(blog::kDims, 0.0f);
  v[0] = c;
  v[other] = std::sqrt(std::max(0.0f, 1 - c * c));
  return v;
}

inline std::vector<float> axis(size_t i) {
  std::vector<float> v(blog::kDims, 0.0f);
  v[i] = 1;
  return v;
}

// A writer that answers from a script and records what it was asked.
struct ScriptedWriter {
  struct Call {
    std::string system, user;
    std::optional<std::string> grammar;
    float temperature;
    uint32_t max_tokens;
  };
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
  std::shared_ptr<std::deque<Result<std::string>>> replies = std::make_shared<std::deque<Result<std::string>>>();
  // Runs before a reply is given, with the call's index (cancels and the like).
  std::shared_ptr<std::function<void(size_t)>> before = std::make_shared<std::function<void(size_t)>>();

  blog::Generator generator() const {
    return [m = m, calls = calls, replies = replies, before = before](const blog::GenArgs& a) -> Result<std::string> {
      size_t k;
      Result<std::string> r = Err("script ran out");
      {
        std::lock_guard lk(*m);
        k = calls->size();
        calls->push_back({std::string(a.system), std::string(a.user),
                          a.grammar ? std::optional<std::string>(std::string(*a.grammar)) : std::nullopt,
                          a.temperature, a.max_tokens});
        if (!replies->empty()) {
          r = replies->front();
          replies->pop_front();
        }
      }
      if (*before) (*before)(k);
      // Streams the reply in two growing pieces, as a writer does.
      if (r && a.on_piece) {
        a.on_piece(r->substr(0, r->size() / 2));
        a.on_piece(*r);
      }
      return r;
    };
  }
  void say(std::string reply) { replies->push_back(std::move(reply)); }
};

struct Events {
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::pair<std::string, util::Json>>> list =
      std::make_shared<std::vector<std::pair<std::string, util::Json>>>();
  blog::Emit emit() const {
    return [m = m, list = list](const std::string& n, const util::Json& p) {
      std::lock_guard lk(*m);
      list->emplace_back(n, p);
    };
  }
  std::vector<util::Json> named(const std::string& name) const {
    std::lock_guard lk(*m);
    std::vector<util::Json> out;
    for (const auto& [n, p] : *list)
      if (n == name) out.push_back(p);
    return out;
  }
};

inline journal::Entry entry(std::string id, std::string kind, std::string title, std::string body, uint64_t ts,
                            util::Json meta = util::Json::object()) {
  journal::Entry e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.title = std::move(title);
  e.body = std::move(body);
  e.ts = ts;
  e.meta = std::move(meta);
  return e;
}

// A project "demo" with the given journal under `root`, its folder `folder`.
inline journal::Project project_with(const std::filesystem::path& root, const std::filesystem::path& folder,
                                     const std::vector<journal::Entry>& entries) {
  journal::Project p;
  p.id = "demo-abc123";
  p.name = "Demo";
  p.path = folder.string();
  p.status = "ok";
  EXPECT_TRUE(journal::save_projects(root, {p}));
  EXPECT_TRUE(journal::save_journal(root, p.id, entries));
  return p;
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  ASSERT_TRUE(journal::write_atomic(p, text));
}

inline std::string words(size_t n, const std::string& w = "word") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i ? " " : "") + w;
  return s;
}

}  // namespace blog_test

// Nodes on 127.0.0.1 for the mesh tests: events recorded, a clock and a
// discovery of the test's own, so nothing leaves the loopback interface.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "mesh/mesh.h"
#include "test_support.h"

namespace mesh_test {

using mesh::Json;

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> list;
  // Runs on the node's thread before an event is recorded: a test holds
  // that thread there (set it under `mu`).
  std::function<void(const std::string&)> before;
  void add(const std::string& n, const Json& p) {
    std::unique_lock l(mu);
    if (auto hook = before) {
      l.unlock();
      hook(n);
      l.lock();
    }
    list.emplace_back(n, p);
    cv.notify_all();
  }
  size_t count(const std::string& n) {
    std::lock_guard l(mu);
    return std::count_if(list.begin(), list.end(), [&](const auto& e) { return e.first == n; });
  }
  // The first event of that name (after `skip` of them) within the time.
  std::optional<Json> wait(const std::string& n, size_t skip = 0, int ms = 30000) {
    std::unique_lock l(mu);
    std::optional<Json> found;
    cv.wait_for(l, std::chrono::milliseconds(ms), [&] {
      size_t seen = 0;
      for (const auto& e : list)
        if (e.first == n && seen++ == skip) {
          found = e.second;
          return true;
        }
      return false;
    });
    return found;
  }
  void clear() {
    std::lock_guard l(mu);
    list.clear();
  }
};

// Discovery that the test drives through Node::on_browse.
struct QuietDiscovery : mesh::Discovery {
  std::string fail;
  std::mutex mu;
  std::condition_variable cv;
  bool down = false;
  Status start(const mesh::ServiceInfo&) override {
    if (!fail.empty()) return Err(fail);
    return Ok();
  }
  std::optional<mesh::BrowseEvent> next() override {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return down; });
    return std::nullopt;
  }
  void shutdown() override {
    std::lock_guard l(mu);
    down = true;
    cv.notify_all();
  }
};

struct TestNode {
  TempDir dir;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<std::atomic<uint64_t>> clock = std::make_shared<std::atomic<uint64_t>>(1'700'000'000);
  std::optional<mesh::Node> node;

  static mesh::Options options(std::shared_ptr<std::atomic<uint64_t>> clock, std::string mdns_fail = {}) {
    mesh::Options o;
    o.bind = "127.0.0.1";
    o.port = 0;
    o.clock = [clock] { return clock->load(); };
    o.discovery = [mdns_fail]() -> std::unique_ptr<mesh::Discovery> {
      auto d = std::make_unique<QuietDiscovery>();
      d->fail = mdns_fail;
      return d;
    };
    // The application's own limits: a loaded disk makes a session's fsyncs take seconds, and the
    // tests of a silent or trickling peer set theirs.
    o.io_limit = std::chrono::milliseconds(8000);
    o.session_deadline = std::chrono::milliseconds(10000);
    o.delivery_pause = std::chrono::milliseconds(200);
    return o;
  }

  explicit TestNode(const std::string& name = "", bool start = true,
                    const std::function<void(mesh::Options&)>& tweak = {}) {
    auto ev = events;
    auto o = options(clock);
    if (tweak) tweak(o);
    auto n = mesh::Node::open(dir.path / "mesh", [ev](const std::string& e, const Json& p) { ev->add(e, p); }, o);
    EXPECT_TRUE(n) << n.error();
    node = *n;
    if (!name.empty()) node->set_profile({name, name + " dept"});
    if (start) EXPECT_TRUE(node->start());
    events->clear();
  }
  ~TestNode() {
    if (node) node->stop();
  }
  mesh::Node& operator*() { return *node; }
  mesh::Node* operator->() { return &*node; }
};

// `a` sees `b` on the network at 127.0.0.1.
inline void see(TestNode& a, TestNode& b) {
  mesh::BrowseEvent e;
  e.full_name = "parlavo-" + b->id().substr(0, 16) + "._parlavo._tcp.local.";
  e.txt = {{"id", b->id()}, {"v", "2"}};
  e.addresses = {0x7f000001};
  e.port = b->port();
  a->on_browse(e);
}

inline void see_each_other(TestNode& a, TestNode& b) {
  see(a, b);
  see(b, a);
}

inline bool eventually(const std::function<bool()>& f, int ms = 30000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

}  // namespace mesh_test

// The command bridge as a front end meets it: a command that does no work on
// a kept-alive connection and on a new connection each time, and an event
// emitted in the application until a /events reader has it. Real bridge,
// real loopback sockets; the command answers at once, so what is timed is
// the bridge. Median of rounds.
//   bridge_bench [rounds] [calls per round]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "host/bridge.h"
#include "measure.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

bool answer_at_once(host::InvokeRequest, host::Responder& r) {
  r(host::Answer::of_json(false));
  return true;
}

httplib::Client client(const host::BridgeInfo& info) {
  httplib::Client c("127.0.0.1", info.port);
  c.set_bearer_token_auth(info.token);
  c.set_tcp_nodelay(true);
  c.set_keep_alive(true);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 200;
  // In $TMPDIR, and removed on every way out of main.
  TempDir scratch;
  const std::filesystem::path& dir = scratch.path;
  host::AppHandle app;
  host::Bridge bridge(app, answer_at_once);
  if (auto s = bridge.start(dir / "bridge.json"); !s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    return 1;
  }
  const auto info = *host::read_bridge_info(dir / "bridge.json");

  // The reader notes when each event arrives; the sender emits one at a time.
  std::mutex m;
  std::condition_variable cv;
  int received = 0;
  Clock::time_point arrived;
  std::thread reader([&] {
    auto c = client(info);
    c.set_read_timeout(60, 0);
    c.Get("/events?window=main", [&](const char* data, size_t len) {
      if (std::string_view(data, len).find("event: bench") == std::string_view::npos) return true;
      std::lock_guard lk(m);
      ++received;
      arrived = Clock::now();
      cv.notify_all();
      return true;
    });
  });
  // Wait until the stream is subscribed: emit until one arrives.
  for (;;) {
    (void)app.emit("bench", util::Json{{"n", -1}});
    std::unique_lock lk(m);
    if (cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return received > 0; })) break;
  }

  std::vector<double> kept, fresh, events;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> round;
    auto c = client(info);
    for (int i = 0; i < calls; ++i) {
      auto t = Clock::now();
      auto res = c.Post("/invoke/mlx_supported", "{}", "application/json");
      if (!res || res->status != 200) return std::fprintf(stderr, "call failed\n"), 1;
      round.push_back(ms_since(t));
    }
    kept.push_back(bench::median(round));

    round.clear();
    for (int i = 0; i < calls; ++i) {
      auto t = Clock::now();
      auto one = client(info);
      one.set_keep_alive(false);
      auto res = one.Post("/invoke/mlx_supported", "{}", "application/json");
      if (!res || res->status != 200) return std::fprintf(stderr, "call failed\n"), 1;
      round.push_back(ms_since(t));
    }
    fresh.push_back(bench::median(round));

    round.clear();
    for (int i = 0; i < calls; ++i) {
      std::unique_lock lk(m);
      const int before = received;
      auto t = Clock::now();
      lk.unlock();
      (void)app.emit("bench", util::Json{{"n", i}, {"text", "a caption token"}});
      lk.lock();
      if (!cv.wait_for(lk, std::chrono::seconds(5), [&] { return received > before; }))
        return std::fprintf(stderr, "event lost\n"), 1;
      round.push_back(std::chrono::duration<double, std::milli>(arrived - t).count());
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // one event at a time, as captions come
    }
    events.push_back(bench::median(round));
  }
  double load[3] = {};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("load average %.2f %.2f %.2f; median of %d rounds of %d\n", load[0], load[1], load[2], rounds, calls);
  std::printf("command, kept-alive connection   %.3f ms\n", bench::median(kept));
  std::printf("command, new connection          %.3f ms\n", bench::median(fresh));
  std::printf("event emitted until read         %.3f ms\n", bench::median(events));
  bridge.stop(std::chrono::milliseconds(0));
  std::fflush(stdout);
  std::_Exit(0);  // the reader's stream ends with the process
}

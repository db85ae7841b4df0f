// The command bridge under a hostile or busy neighbourhood: a good command
// (a new connection each time, as `parlavo call` makes one) while
//   50 connections send a request head without the token, a byte a second,
//   50 send one with the token, a byte a second,
//   50 connect and send nothing,
//   50 make one call with the token and then idle on the kept-alive connection,
//   200 read /events, with an event emitted every 20 ms;
// connections the bridge closes are opened again at once. Rounds alternate
// quiet (none of these) and loaded; each round makes `calls` calls 200 ms
// apart. Real bridge, real loopback sockets; a call that fails or takes
// more than 5 s counts as 5 s.
//   bridge_load_bench [rounds] [calls per round]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "host/bridge.h"
#include "measure.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

bool answer_at_once(host::InvokeRequest, host::Responder& r) {
  r(host::Answer::of_json(false));
  return true;
}

enum class Kind { SlowNoToken, SlowToken, IdleNoToken, IdleToken, Events };

struct Peer {
  Kind kind;
  int fd = -1;
  size_t sent = 0;          // bytes of `script` sent
  Clock::time_point next;   // the next byte, for the slow ones
  bool up = false;          // connected and (for readers) answered
};

int open_nonblocking(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Keeps every peer connected and doing its part until `run` drops.
class Neighbours {
 public:
  Neighbours(const host::BridgeInfo& info) : info_(info) {
    for (Kind k : {Kind::SlowNoToken, Kind::SlowToken, Kind::IdleNoToken, Kind::IdleToken})
      for (int i = 0; i < 50; ++i) peers_.push_back({k});
    for (int i = 0; i < 200; ++i) peers_.push_back({Kind::Events});
  }
  void start() {
    run_ = true;
    thread_ = std::thread([this] { loop(); });
  }
  void stop() {
    run_ = false;
    thread_.join();
    for (auto& p : peers_) drop(p);
  }
  size_t up() const { return up_; }
  size_t reconnects() const { return reconnects_; }

 private:
  std::string script(Kind k) const {
    std::string auth = "Authorization: Bearer " + info_.token + "\r\n";
    std::string host = "Host: 127.0.0.1:" + std::to_string(info_.port) + "\r\n";
    switch (k) {
      case Kind::SlowNoToken: return "POST /invoke/mlx_supported HTTP/1.1\r\n" + host + std::string(400, 'x');
      case Kind::SlowToken: return "POST /invoke/mlx_supported HTTP/1.1\r\n" + host + auth + std::string(400, 'x');
      case Kind::IdleNoToken: return "";
      case Kind::IdleToken:
        return "POST /invoke/mlx_supported HTTP/1.1\r\n" + host + auth + "Content-Length: 2\r\n\r\n{}";
      case Kind::Events: return "GET /events?window=main HTTP/1.1\r\n" + host + auth + "\r\n";
    }
    return "";
  }
  void drop(Peer& p) {
    if (p.fd >= 0) ::close(p.fd);
    if (p.up) --up_;
    p = Peer{p.kind};
  }
  void loop() {
    std::vector<pollfd> fds;
    char buf[65536];
    while (run_) {
      const auto now = Clock::now();
      for (auto& p : peers_) {
        if (p.fd < 0) {
          p.fd = open_nonblocking(info_.port);
          p.next = now;
          ++reconnects_;
          if (p.fd >= 0 && (p.kind == Kind::IdleNoToken || p.kind == Kind::SlowNoToken || p.kind == Kind::SlowToken)) {
            p.up = true;
            ++up_;
          }
          continue;
        }
        const std::string s = script(p.kind);
        bool slow = p.kind == Kind::SlowNoToken || p.kind == Kind::SlowToken;
        if (p.sent < s.size() && now >= p.next) {
          size_t n = slow ? 1 : s.size() - p.sent;
          ssize_t w = ::send(p.fd, s.data() + p.sent, n, MSG_NOSIGNAL);
          if (w > 0) p.sent += static_cast<size_t>(w);
          else if (errno != EAGAIN && errno != ENOTCONN) drop(p);
          p.next = now + std::chrono::seconds(1);
        }
      }
      fds.clear();
      for (auto& p : peers_)
        if (p.fd >= 0) fds.push_back({p.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      size_t i = 0;
      for (auto& p : peers_) {
        if (p.fd < 0) continue;
        const auto& f = fds[i++];
        if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t r = ::recv(p.fd, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          drop(p);
        } else if (r > 0 && !p.up) {
          p.up = true;
          ++up_;
        }
      }
    }
  }
  host::BridgeInfo info_;
  std::vector<Peer> peers_;
  std::atomic<bool> run_{false};
  std::atomic<size_t> up_{0}, reconnects_{0};
  std::thread thread_;
};

// One good call on a new connection, in ms (5000 when it fails).
double good_call(const host::BridgeInfo& info) {
  auto t = Clock::now();
  httplib::Client c("127.0.0.1", info.port);
  c.set_bearer_token_auth(info.token);
  c.set_tcp_nodelay(true);
  c.set_keep_alive(false);
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(5, 0);
  auto res = c.Post("/invoke/mlx_supported", "{}", "application/json");
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  if (!res || res->status != 200) return 5000;
  return std::min(ms, 5000.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 30;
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
  Neighbours neighbours(info);

  std::vector<double> quiet_medians, loaded_medians;
  double quiet_max = 0, loaded_max = 0;
  size_t failures = 0;
  size_t up_min = SIZE_MAX;
  for (int r = 0; r < rounds; ++r) {
    for (bool loaded : {false, true}) {
      std::atomic<bool> emitting{loaded};
      std::thread emitter;
      if (loaded) {
        neighbours.start();
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (neighbours.up() < 400 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        emitter = std::thread([&] {
          for (int n = 0; emitting; ++n) {
            (void)app.emit("bench", util::Json{{"n", n}, {"text", "a caption token"}});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        });
      }
      std::vector<double> ms;
      for (int i = 0; i < calls; ++i) {
        if (loaded) up_min = std::min(up_min, neighbours.up());
        double t = good_call(info);
        if (t >= 5000) ++failures;
        ms.push_back(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      if (loaded) {
        emitting = false;
        emitter.join();
        neighbours.stop();
      }
      double mx = *std::max_element(ms.begin(), ms.end());
      (loaded ? loaded_medians : quiet_medians).push_back(bench::median(ms));
      (loaded ? loaded_max : quiet_max) = std::max(loaded ? loaded_max : quiet_max, mx);
    }
  }
  double load[3] = {};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("load average %.2f %.2f %.2f; %d rounds of %d calls each side\n", load[0], load[1], load[2], rounds, calls);
  std::printf("quiet:  median %.3f ms, max %.3f ms\n", bench::median(quiet_medians), quiet_max);
  std::printf("loaded: median %.3f ms, max %.3f ms (%zu calls failed or took 5 s; at least %zu of 400 neighbours up "
              "during calls; %zu connections opened)\n",
              bench::median(loaded_medians), loaded_max, failures, up_min == SIZE_MAX ? 0 : up_min,
              neighbours.reconnects());
  bridge.stop(std::chrono::milliseconds(0));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // _Exit runs no destructor
  std::fflush(stdout);
  std::_Exit(0);
}

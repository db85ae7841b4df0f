// Mesh sessions on 127.0.0.1: the time of one whole call (connect, Noise XX
// handshake, one request, one reply) against a bare TCP exchange of the same
// two frames without crypto, alternating; then calls per second with 8
// clients, and calls while clients hang mid-handshake.
//   taskset -c 2 build/bench/mesh_bench
#include "measure.h"
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "mesh/frames.h"
#include "mesh/mesh.h"

using namespace std::chrono;

namespace {

using bench::median;

// Stands in for network discovery and reports no service, so the nodes learn of each other through
// see() alone.
struct Silent : mesh::Discovery {
  std::atomic<bool> down{false};
  Status start(const mesh::ServiceInfo&) override { return Ok(); }
  // Polls `down` every 20 ms and returns nothing once it is set, so a thread waiting here ends
  // within about 20 ms of shutdown().
  std::optional<mesh::BrowseEvent> next() override {
    while (!down) std::this_thread::sleep_for(milliseconds(20));
    return std::nullopt;
  }
  void shutdown() override { down = true; }
};

mesh::Node make(const std::filesystem::path& dir) {
  mesh::Options o;
  o.bind = "127.0.0.1";
  // Port 0 lets the system pick a free port; see() passes the chosen one on, so it has to run
  // after make().
  o.port = 0;
  o.discovery = [] { return std::make_unique<Silent>(); };
  o.max_connections = 256;
  o.max_per_address = 256;
  auto n = mesh::Node::open(dir, {}, o);
  if (!n || !n->start()) std::abort();
  return *n;
}

void see(mesh::Node& a, mesh::Node& b) {
  mesh::BrowseEvent e;
  e.full_name = b.id();
  e.txt = {{"id", b.id()}};
  e.addresses = {0x7f000001};
  e.port = b.port();
  a.on_browse(e);
}


// The floor: a TCP server that answers one frame with one frame.
uint16_t echo_server(std::atomic<bool>& stop) {
  // The socket already listens when the port is returned, so a client may connect before the
  // thread reaches accept().
  auto l = mesh::listen_on("127.0.0.1", 0);
  uint16_t port = *mesh::local_port(l->get());
  // release() gives up the descriptor so that `lf`, inside the detached thread, becomes its owner.
  std::thread([fd = l->release(), &stop] {
    mesh::Fd lf(fd);
    while (!stop) {
      // Connections are served one after another, one frame each, which is enough because main
      // makes its bare calls in sequence.
      int c = ::accept(lf.get(), nullptr, nullptr);
      if (c < 0) continue;
      mesh::Fd conn(c);
      if (auto f = mesh::read_frame(conn.get())) (void)mesh::write_frame(conn.get(), R"({"ok":true})");
    }
  }).detach();
  return port;
}

double bare_call(uint16_t port) {
  // The clock starts before the connect, so connection setup counts here as it does in a whole
  // mesh call.
  auto t0 = steady_clock::now();
  auto c = mesh::connect_to(0x7f000001, port, seconds(3));
  (void)mesh::write_frame(c->get(), R"({"fromDept":"","fromName":"","kind":"hello"})");
  (void)mesh::read_frame(c->get());
  return duration<double, std::milli>(steady_clock::now() - t0).count();
}

double mesh_call(mesh::Node& a, const std::string& id) {
  auto t0 = steady_clock::now();
  auto r = a.call(id, mesh::Json{{"kind", "hello"}});
  // A failed call is reported on stderr; the elapsed time is returned either way.
  if (!r) std::fprintf(stderr, "call: %s\n", r.error().c_str());
  return duration<double, std::milli>(steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  // The process id in the name keeps the folders of simultaneous runs apart.
  auto root = std::filesystem::temp_directory_path() / ("mesh-bench-" + std::to_string(::getpid()));
  auto a = make(root / "a"), b = make(root / "b");
  see(a, b);
  see(b, a);
  a.add_peer(b.id(), "B", "");
  b.add_peer(a.id(), "A", "");
  std::atomic<bool> stop{false};
  uint16_t echo = echo_server(stop);

  for (int i = 0; i < 50; ++i) mesh_call(a, b.id()), bare_call(echo);  // warm up
  std::vector<double> mesh_rounds, bare_rounds;
  for (int round = 0; round < 7; ++round) {
    std::vector<double> m, t;
    // Mesh and bare calls take turns, so a change in the machine's speed during a round touches
    // both. The 200 times of a round give one median (element 100 after sorting), and the seven
    // medians give the printed figure.
    for (int i = 0; i < 200; ++i) {
      m.push_back(mesh_call(a, b.id()));
      t.push_back(bare_call(echo));
    }
    mesh_rounds.push_back(median(m));
    bare_rounds.push_back(median(t));
  }
  std::printf("whole call, median of 7 rounds x 200: mesh %.3f ms, bare TCP %.3f ms\n", median(mesh_rounds),
              median(bare_rounds));

  // 8 clients at once, 2 seconds.
  std::atomic<long> done{0};
  std::atomic<bool> go{true};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&] {
      while (go) {
        // Successful calls alone are counted. Calls still running when `go` falls are counted too
        // if they succeed; 5000 in the two seconds would print as 2500 calls/s.
        if (a.call(b.id(), mesh::Json{{"kind", "hello"}})) ++done;
      }
    });
  std::this_thread::sleep_for(seconds(2));
  go = false;
  for (auto& t : clients) t.join();
  std::printf("8 clients: %.0f calls/s\n", done.load() / 2.0);

  // Clients that stop mid-handshake.
  std::vector<mesh::Fd> stuck;
  for (int i = 0; i < 32; ++i) {
    auto c = mesh::connect_to(0x7f000001, b.port(), seconds(1));
    (void)mesh::write_all(c->get(), "N");
    // Moving the connection into `stuck` keeps it open while the calls below are timed.
    stuck.push_back(std::move(*c));
  }
  std::vector<double> m;
  for (int i = 0; i < 200; ++i) m.push_back(mesh_call(a, b.id()));
  std::printf("with 32 clients stuck mid-handshake: mesh %.3f ms median, worst %.3f ms\n", median(m),
              *std::max_element(m.begin(), m.end()));
  stop = true;
  a.stop();
  b.stop();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

#include "host/bridge.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// Echoes the request; "fail" answers an error; "raw" answers bytes;
// any name starting with "x" is unknown.
// "never" keeps its responder and never answers; the bridge's pool threads
// add to the list while a test reads it.
std::mutex never_mu;
std::vector<host::Responder> never_answered;
size_t never_count() {
  std::lock_guard lock(never_mu);
  return never_answered.size();
}

bool fake_invoke(host::InvokeRequest req, host::Responder& r) {
  if (req.command.starts_with("x")) return false;
  if (req.command == "never") {
    std::lock_guard lock(never_mu);
    never_answered.push_back(std::move(r));
    return true;
  }
  if (req.command == "fail") r(host::Answer::of_error("busy"));
  else if (req.command == "raw") r(host::Answer::of_bytes(std::string("\x01\x00\x02", 3)));
  else if (auto* b = std::get_if<host::Bytes>(&req.payload))
    r(host::Answer::of_json({{"bytes", b->data.size()}, {"rate", req.headers["x-sample-rate"]}}));
  else r(host::Answer::of_json({{"command", req.command}, {"args", std::get<util::Json>(req.payload)}}));
  return true;
}

struct BridgeFixture : ::testing::Test {
  TempDir dir;
  host::AppHandle app;
  host::Bridge bridge{app, fake_invoke};
  host::BridgeInfo info;
  void SetUp() override {
    ASSERT_TRUE(bridge.start(dir.path / "bridge.json"));
    info = *host::read_bridge_info(dir.path / "bridge.json");
  }
  httplib::Client client(bool with_token = true) {
    httplib::Client c("127.0.0.1", info.port);
    if (with_token) c.set_bearer_token_auth(info.token);
    return c;
  }
};

}  // namespace

TEST_F(BridgeFixture, TokenFileIsPrivateAndMatchesThePort) {
  EXPECT_EQ(info.port, bridge.port());
  EXPECT_EQ(info.token.size(), 64u);
  auto perms = std::filesystem::status(dir.path / "bridge.json").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(BridgeFixture, RefusesMissingTokenForeignHostAndOrigin) {
  EXPECT_EQ(client(false).Post("/invoke/a", "{}", "application/json")->status, 401);
  auto c = client(false);
  c.set_bearer_token_auth(std::string(64, '0'));
  EXPECT_EQ(c.Post("/invoke/a", "{}", "application/json")->status, 401);
  EXPECT_EQ(client().Post("/invoke/a", {{"Host", "evil.example:80"}}, "{}", "application/json")->status, 403);
  EXPECT_EQ(client().Post("/invoke/a", {{"Origin", "http://evil.example"}}, "{}", "application/json")->status, 403);
  EXPECT_EQ(client().Post("/invoke/a", {{"Origin", "http://127.0.0.1:" + std::to_string(info.port)}}, "{}",
                          "application/json")->status, 200);
}

TEST_F(BridgeFixture, AnswersJsonBytesErrorsAndUnknownNames) {
  auto ok = client().Post("/invoke/echo", R"({"text":"hi"})", "application/json");
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"command":"echo","args":{"text":"hi"}})");

  auto err = client().Post("/invoke/fail", "{}", "application/json");
  EXPECT_EQ(err->status, 400);
  EXPECT_EQ(err->body, R"({"error":"busy"})");

  auto missing = client().Post("/invoke/xyz", "{}", "application/json");
  EXPECT_EQ(missing->body, R"({"error":"Command xyz not found"})");

  auto raw = client().Post("/invoke/raw", "{}", "application/json");
  EXPECT_EQ(raw->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(raw->body, std::string("\x01\x00\x02", 3));

  auto body = client().Post("/invoke/play", {{"x-sample-rate", "16000"}}, std::string(12, '\0'), "application/octet-stream");
  EXPECT_EQ(body->body, R"({"bytes":12,"rate":"16000"})");

  // A repeated member is for the command's argument reader to refuse; the
  // payload holds its last value. Broken JSON is the bridge's own refusal.
  auto dup = client().Post("/invoke/echo", R"({"a":1,"a":2})", "application/json");
  EXPECT_EQ(dup->status, 200);
  EXPECT_EQ(dup->body, R"({"command":"echo","args":{"a":2}})");
  auto broken = client().Post("/invoke/echo", R"({"a":)", "application/json");
  EXPECT_EQ(broken->status, 400);
  EXPECT_TRUE(broken->body.starts_with(R"({"error":"invalid JSON body: )")) << broken->body;
}

// A request that is never answered must not hold up the stop (the
// application's exit): the listener is left behind after a bounded wait.
TEST(Bridge, StopDoesNotWaitForeverOnARunningRequest) {
  TempDir dir;
  host::AppHandle app;
  host::Bridge bridge{app, fake_invoke};
  ASSERT_TRUE(bridge.start(dir.path / "bridge.json"));
  auto info = *host::read_bridge_info(dir.path / "bridge.json");
  std::thread caller([&] {
    httplib::Client c("127.0.0.1", info.port);
    c.set_bearer_token_auth(info.token);
    c.set_read_timeout(1, 0);
    (void)c.Post("/invoke/never", "{}", "application/json");
  });
  ASSERT_TRUE(wait_until("the never-answered request to reach its command", [] { return never_count() > 0; },
                         std::chrono::seconds(60)));
  auto t0 = std::chrono::steady_clock::now();
  bridge.stop(std::chrono::milliseconds(100));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  caller.join();
}

TEST_F(BridgeFixture, TrayClickChecksItsMembers) {
  auto ok = client().Post("/invoke/plugin:tray|click", R"({"button":"right","x":3})", "application/json");
  EXPECT_EQ(ok->status, 200) << ok->body;
  auto bad = client().Post("/invoke/plugin:tray|click", R"({"x":"a"})", "application/json");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, R"({"error":"`x` must be a number"})");
}

TEST_F(BridgeFixture, StreamsEventsForTheWindowAndTakesWindowEvents) {
  std::string received;  // the reader's until it is joined
  std::atomic<bool> got_any{false};
  std::thread reader([&] {
    auto c = client();
    c.Get("/events?window=main", [&](const char* d, size_t n) {
      received.append(d, n);
      got_any = true;
      return received.find("quick-action") == std::string::npos;
    });
  });
  std::string heard;
  app.listen_any("quick-state", [&](const std::string& p) { heard = p; });
  // Wait until the stream is subscribed, then emit through the window plugin.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !got_any && std::chrono::steady_clock::now() < end;) {
    (void)app.emit_to("pet", "pet-only", nullptr);
    (void)client().Post("/invoke/plugin:event|emit", R"({"event":"quick-state","payload":{"live":true}})", "application/json");
    (void)app.emit_to("main", "quick-action", {{"action", "live"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reader.join();
  EXPECT_NE(received.find("event: quick-action\ndata: {\"action\":\"live\"}\n\n"), std::string::npos);
  EXPECT_EQ(received.find("pet-only"), std::string::npos);
  EXPECT_EQ(heard, R"({"live":true})");
}

// The bridge writes an answer's headers and body apart; with TCP's small-write
// delay the body waits for the client's delayed acknowledgement (40 ms) on
// every kept-alive call. The client here sends each request in one go.
TEST_F(BridgeFixture, KeptAliveCallsAnswerWithoutTheSmallWriteDelay) {
  auto c = client();
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  std::vector<double> ms;
  for (int i = 0; i < 21; ++i) {
    auto t = std::chrono::steady_clock::now();
    auto res = c.Post("/invoke/ping", "{}", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  EXPECT_LT(ms[ms.size() / 2], 30.0);
}

namespace {

// A raw loopback connection to the bridge, for what no HTTP client sends.
struct RawConn {
  int fd = -1;
  explicit RawConn(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawConn() {
    if (fd >= 0) ::close(fd);
  }
  bool send(std::string_view s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Everything until the peer closes (or `enough` has come), or what came within `limit`.
  std::string read_until_closed(std::chrono::milliseconds limit, bool* closed = nullptr, std::string_view enough = {}) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return got;
      }
      got.append(buf, static_cast<size_t>(n));
      if (!enough.empty() && got.find(enough) != std::string::npos) break;
    }
    if (closed) *closed = false;
    return got;
  }
};

}  // namespace

// A head that never completes (a byte now and then) is cut off after the
// head deadline, however often its bytes come.
TEST_F(BridgeFixture, AHeadThatTricklesIsCutOff) {
  RawConn c(info.port);
  ASSERT_GE(c.fd, 0);
  const auto t0 = std::chrono::steady_clock::now();
  std::string head = "POST /invoke/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'a');
  bool closed = false;
  for (size_t i = 0; i < head.size() && !closed; ++i) {
    if (!c.send(head.substr(i, 1))) break;
    (void)c.read_until_closed(std::chrono::milliseconds(250), &closed);
    ASSERT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << "still open after 20 s";
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// Many slow heads, idle connections and event readers take no capacity a
// command needs: a call on a new connection still answers at once.
TEST_F(BridgeFixture, SlowPeersAndEventReadersLeaveRoomForACommand) {
  std::vector<std::unique_ptr<RawConn>> crowd;
  const std::string auth = "Authorization: Bearer " + info.token + "\r\n";
  for (int i = 0; i < 150; ++i) {
    crowd.push_back(std::make_unique<RawConn>(info.port));
    ASSERT_TRUE(crowd.back()->send("POST /invoke/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (i % 2 ? auth : "")));
  }
  for (int i = 0; i < 100; ++i) {
    crowd.push_back(std::make_unique<RawConn>(info.port));
    ASSERT_TRUE(crowd.back()->send("GET /events?window=main HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n"));
  }
  // Every reader is subscribed once its stream has begun.
  for (size_t i = 150; i < crowd.size(); ++i)
    ASSERT_NE(crowd[i]->read_until_closed(std::chrono::milliseconds(5000), nullptr, "200 OK").find("200 OK"),
              std::string::npos)
        << "event reader " << i << " got no answer";
  for (int i = 0; i < 5; ++i) {
    auto t = std::chrono::steady_clock::now();
    auto c = client();
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(5, 0);
    auto res = c.Post("/invoke/ping", "{}", "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(1000));
  }
}

// Past the cap on connections without the token, the oldest goes: the
// newcomer is served.
TEST_F(BridgeFixture, UnauthenticatedConnectionsAreCapped) {
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 600; ++i) idle.push_back(std::make_unique<RawConn>(info.port));
  auto c = client();
  c.set_read_timeout(5, 0);
  auto res = c.Post("/invoke/ping", "{}", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  bool closed = false;
  (void)idle.front()->read_until_closed(std::chrono::milliseconds(3000), &closed);
  EXPECT_TRUE(closed) << "the oldest idle connection is still open";
}

TEST_F(BridgeFixture, RefusesABodyPastTheCapWithoutReadingIt) {
  // Announced too large: refused on the head, the body never sent.
  RawConn c(info.port);
  ASSERT_TRUE(c.send(fmt::format("POST /invoke/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                                 "Content-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
                                 info.token, host::kMaxBodyBytes + 1)));
  bool closed = false;
  std::string got = c.read_until_closed(std::chrono::milliseconds(5000), &closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
  EXPECT_NE(got.find(R"({"error":"request body larger than 16 MiB"})"), std::string::npos) << got;
  EXPECT_TRUE(closed);

  // Sent in chunks with no length: refused once it passes the cap.
  RawConn chunked(info.port);
  std::thread sender([&] {
    if (!chunked.send(fmt::format("POST /invoke/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                                  "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
                                  info.token)))
      return;
    const std::string piece = fmt::format("{:x}\r\n{}\r\n", 1 << 20, std::string(1 << 20, 'a'));
    for (size_t sent = 0; sent <= host::kMaxBodyBytes; sent += 1 << 20)
      if (!chunked.send(piece)) return;
    (void)chunked.send("0\r\n\r\n");
  });
  // Up to the bridge's own body deadline: a sanitized build on a loaded
  // machine takes many seconds to parse 16 MiB of chunks.
  got = chunked.read_until_closed(std::chrono::milliseconds(60000), &closed);
  sender.join();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got.substr(0, 200);

  // A body at the cap is taken.
  auto ok = client().Post("/invoke/echo", std::string(host::kMaxBodyBytes, 'b'), "application/octet-stream");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, fmt::format(R"({{"bytes":{},"rate":""}})", host::kMaxBodyBytes));
}

TEST_F(BridgeFixture, DeepBodiesAreRefusedOnEveryPath) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (std::string cmd : {"echo", "plugin:event|emit"}) {
    std::string body = cmd == "echo" ? deep : R"({"event":"x","payload":)" + deep + "}";
    auto res = client().Post("/invoke/" + cmd, body, "application/json");
    ASSERT_TRUE(res) << cmd;
    EXPECT_EQ(res->status, 400) << cmd;
    EXPECT_EQ(res->body, R"({"error":"invalid JSON body: JSON nested deeper than 512 levels"})") << cmd;
  }
  EXPECT_EQ(client().Post("/invoke/echo", "{}", "application/json")->status, 200);
}

TEST_F(BridgeFixture, PluginRequestsRefuseRepeatedMembers) {
  for (std::string body : {R"({"label":"main","label":"pet"})", R"({"event":"a","payload":{"k":1,"k":2}})"}) {
    std::string cmd = body.find("label") != std::string::npos ? "plugin:window|show" : "plugin:event|emit";
    auto res = client().Post("/invoke/" + cmd, body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << cmd;
    EXPECT_TRUE(res->body.starts_with(R"({"error":"duplicate field `)")) << res->body;
  }
}

// A stop ends event streams the way HTTP ends a stream, so a reader can
// tell a quit from a crash.
TEST_F(BridgeFixture, EventStreamsEndCleanlyAtStop) {
  std::atomic<bool> began{false};
  httplib::Result res{nullptr, httplib::Error::Unknown};
  std::thread reader([&] {
    auto c = client();
    c.set_read_timeout(30, 0);
    res = c.Get("/events?window=main", [&](const char*, size_t) {
      began = true;
      return true;
    });
  });
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !began && std::chrono::steady_clock::now() < end;) {
    (void)app.emit("tick", nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(began);
  bridge.stop(std::chrono::milliseconds(100));
  reader.join();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
}

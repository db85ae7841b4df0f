#include "host/bridge.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// Echoes the request; "fail" answers an error; "raw" answers bytes;
// any name starting with "x" is unknown.
// "never" keeps its responder and never answers.
std::vector<host::Responder> never_answered;

bool fake_invoke(host::InvokeRequest req, host::Responder& r) {
  if (req.command.starts_with("x")) return false;
  if (req.command == "never") {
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
  for (int i = 0; i < 500 && never_answered.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(never_answered.empty());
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
  for (int i = 0; i < 200 && !got_any; ++i) {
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

/*
 * Runs `http::fetch` against servers on loopback and checks which outcomes count as a response and
 * which as an error. `Server` answers through httplib from a background thread for the length of
 * one test, while `RawServer` sends a reply cut off at a chosen byte. The last test needs no
 * server, as it only takes URLs apart.
 */
#include "util/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "http_support.h"

namespace {

struct Server {
  httplib::Server svr;
  int port = 0;
  std::thread th;
  Server() {
    svr.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("héllo", "text/plain"); });
    svr.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Authorization") + "|" + req.body, "text/plain");
    });
    svr.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    svr.Get("/redirect-ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
    svr.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      // Claims 100 bytes, sends 5 and closes.
      res.set_content_provider(100, "application/octet-stream", [](size_t off, size_t, httplib::DataSink& sink) {
        // The first call has offset 0, writes 5 bytes and returns true. The next has offset 5 and
        // returns false, so httplib gives up with 95 promised bytes unsent.
        if (off == 0) sink.write("12345", 5);
        return off == 0;
      });
    });
    svr.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
      std::string order;
      // httplib keeps the parts in a multimap sorted by name, so the answer is in name order, not
      // in the order sent.
      for (auto& [k, f] : req.files) order += k + "=" + f.content + ";";
      res.set_content(order, "text/plain");
    });
    // Binding before the thread starts means `port` is set, and url() usable, as soon as the
    // constructor returns.
    port = svr.bind_to_any_port("127.0.0.1");
    th = listen_in_background(svr);
  }
  ~Server() {
    // stop() lets the listening thread end. It must be joined before the members go, since
    // destroying a joinable std::thread terminates the process.
    svr.stop();
    th.join();
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

}  // namespace

TEST(Http, StatusBodiesAndHeaders) {
  Server s;
  auto ok = http::fetch({.url = s.url("/ok")});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "héllo");
  EXPECT_EQ(ok->header("Content-Type"), "text/plain");

  http::Request post{.method = "POST", .url = s.url("/echo"), .headers = {{"Authorization", "Bearer k"}}, .body = "{}"};
  EXPECT_EQ(http::fetch(post)->body, "Bearer k|{}");
  EXPECT_EQ(http::fetch({.url = s.url("/missing")})->status, 404);
}

TEST(Http, FailuresAreCurlMessages) {
  Server s;
  auto cut = http::fetch({.url = s.url("/short")});
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().find("transfer closed"), std::string::npos) << cut.error();
  EXPECT_FALSE(http::fetch({.url = s.url("/redirect-ftp")}));
  EXPECT_FALSE(http::fetch({.url = "file:///etc/passwd"}));
  EXPECT_FALSE(http::fetch({.url = "http://127.0.0.1:1/"}));

  // Cut inside the headers (curl itself calls that a 200): no response, and
  // nobody is told one arrived.
  for (size_t n : {20, 55}) {
    RawServer head_cut({{std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n")
                             .substr(0, n)}});
    bool answered = false;
    auto r = http::fetch({.url = head_cut.url("/"), .on_response = [&](const http::Response&) { return answered = true; }});
    ASSERT_FALSE(r) << n << ": status " << r->status;
    EXPECT_EQ(r.error(), "Connection closed before the response headers were complete");
    EXPECT_FALSE(answered);
  }
}

TEST(Http, StreamingCancelAndForms) {
  Server s;
  std::string seen;
  // Returning false cancels the fetch, but the bytes already handed over stay in `seen`.
  auto stopped = http::fetch({.url = s.url("/ok"), .on_body = [&](std::string_view d) {
                                seen.append(d);
                                return false;
                              }});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "cancelled");
  EXPECT_EQ(seen, "héllo");
  auto form = http::fetch({.method = "POST", .url = s.url("/form"),
                           .form = {{"model", "m"}, {"file", "RIFF", "a.wav", "audio/wav"}}});
  EXPECT_EQ(form->body, "file=RIFF;model=m;");
}

TEST(Http, OriginsAndLoopback) {
  EXPECT_EQ(http::origin_of("https://API.Example.com/v2/x"), "https://api.example.com:443");
  EXPECT_EQ(http::origin_of("ftp://x"), "");
  EXPECT_TRUE(http::is_loopback_host("http://127.0.0.1:8080/v1"));
  EXPECT_TRUE(http::is_loopback_host("http://localhost/"));
  // A name that merely begins with "127." is not a loopback address and may resolve to any host.
  EXPECT_FALSE(http::is_loopback_host("http://127.example.com/"));
  EXPECT_FALSE(http::is_loopback_host("http://10.0.0.1/"));
}

// A loopback HTTP server for the writer's tests, and commands run through a
// real dispatcher with the application state.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatcher.h"
#include "core/state.h"
#include "dispatch_support.h"
#include "host/app_handle.h"
#include "http_support.h"
#include "runtimes/llm.h"

namespace writer_test {

inline llm::Cancel flag() { return std::make_shared<std::atomic<bool>>(false); }

// One piece of a streamed body; `pause` before it is sent, so pieces arrive
// as separate reads.
struct Piece {
  std::string bytes;
  int pause_ms = 30;
};

// What the server got.
struct Seen {
  std::string path;
  httplib::Headers headers;
  std::string body;
  std::string header(const char* name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second;
  }
};

struct Server {
  httplib::Server svr;
  int port = 0;
  std::thread th;
  std::mutex m;
  std::vector<Seen> seen;
  std::atomic<bool> closing{false};

  Server() = default;
  void start() {
    port = svr.bind_to_any_port("127.0.0.1");
    th = listen_in_background(svr);
  }
  ~Server() {
    closing = true;
    svr.stop();
    if (th.joinable()) th.join();
  }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  void record(const httplib::Request& req) {
    std::lock_guard lk(m);
    seen.push_back({req.path, req.headers, req.body});
  }
  std::vector<Seen> requests() {
    std::lock_guard lk(m);
    return seen;
  }

  // Streams the pieces as server-sent events; `broken` hangs up before the
  // end; `hold_ms` keeps the stream open (silent) after the pieces.
  void stream(const std::string& path, std::vector<Piece> pieces, bool broken = false, int hold_ms = 0) {
    svr.Post(path, [this, pieces, broken, hold_ms](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_chunked_content_provider("text/event-stream", [this, pieces, broken, hold_ms](size_t, httplib::DataSink& sink) {
        for (const auto& p : pieces) {
          std::this_thread::sleep_for(std::chrono::milliseconds(p.pause_ms));
          sink.write(p.bytes.data(), p.bytes.size());
        }
        if (broken) return false;
        for (int waited = 0; waited < hold_ms && !closing && sink.is_writable(); waited += 20)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sink.done();
        return true;
      });
    });
  }
  void reply(const std::string& path, int status, std::string body, std::string location = "") {
    svr.Post(path, [this, status, body, location](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = status;
      if (!location.empty()) res.set_header("Location", location);
      res.set_content(body, "application/json");
    });
  }
};

struct EnvVar {
  std::string name;
  EnvVar(std::string n, const std::string& value) : name(std::move(n)) { setenv(name.c_str(), value.c_str(), 1); }
  ~EnvVar() { unsetenv(name.c_str()); }
};

// The writer's commands on a dispatcher, with one application state per
// process (its llama backend is once per process).
struct Commands {
  host::AppHandle app;
  dispatch::Dispatcher d;
  std::shared_ptr<state::AppState> st;

  Commands() {
    static auto shared = std::make_shared<state::AppState>();
    st = shared;
    app.manage(st);
    llm::register_commands(d);
  }
  ~Commands() {
    // Leave the shared state as found.
    buddy::SHARES_WRITER = false;
    st->writer.lock()->take();
    st->model.lock()->take();
  }

  host::Answer call(const std::string& name, const std::string& json = "{}") {
    return dispatch_wait(d, app, name, *util::parse_json(json)).value_or(host::Answer::of_error(kNotHandled));
  }
  // The answer's error text, or a marker with the value.
  std::string error_of(const std::string& name, const std::string& json = "{}") {
    auto a = call(name, json);
    return a.kind == host::Answer::Kind::Error ? a.error : "<ok: " + util::dump_json(a.json) + ">";
  }
  util::Json value_of(const std::string& name, const std::string& json = "{}") {
    auto a = call(name, json);
    EXPECT_NE(a.kind, host::Answer::Kind::Error) << name << ": " << a.error;
    return a.json;
  }
};

}  // namespace writer_test

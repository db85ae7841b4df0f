#include "host/bridge.h"

#include <sys/random.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include <httplib.h>

#include "host/paths.h"
#include "util/files.h"
#include "util/log.h"
#include "util/tasks.h"

namespace host {

namespace {

std::string random_token() {
  unsigned char buf[32];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string hex;
  for (unsigned char c : buf) hex += fmt::format("{:02x}", c);
  return hex;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void send_error(httplib::Response& res, int status, const std::string& msg) {
  res.status = status;
  res.set_content(util::dump_json(util::Json{{"error", msg}}), "application/json");
}

}  // namespace

struct Bridge::Impl {
  AppHandle app;
  InvokeHandler invoke;
  httplib::Server svr;
  std::string token;
  int port = 0;
  std::thread thread;
  std::atomic<bool> listen_ended{false};
  std::atomic<int> inflight{0};
  std::atomic<bool> stopping{false};
  // Requests whose answer exists but has not been written yet; an exit
  // waits for these, never for requests still working.
  std::mutex answered_m;
  std::condition_variable answered_cv;
  std::set<const httplib::Request*> answered;

  void mark_answered(const httplib::Request* req) {
    std::lock_guard lk(answered_m);
    answered.insert(req);
  }
  void mark_written(const httplib::Request* req) {
    std::lock_guard lk(answered_m);
    if (answered.erase(req)) answered_cv.notify_all();
  }
  std::mutex streams_m;
  std::vector<std::weak_ptr<Subscription>> streams;  // closed on stop

  bool host_allowed(const httplib::Request& req) const {
    auto host = req.get_header_value("Host");
    for (std::string name : {"127.0.0.1", "localhost"})
      if (host == name || host == name + ":" + std::to_string(port)) return true;
    return false;
  }

  bool origin_allowed(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;
    auto origin = req.get_header_value("Origin");
    for (std::string name : {"127.0.0.1", "localhost"})
      if (origin == "http://" + name + ":" + std::to_string(port)) return true;
    return false;
  }

  httplib::Server::HandlerResponse gate(const httplib::Request& req, httplib::Response& res) {
    if (!host_allowed(req) || !origin_allowed(req)) {
      send_error(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    auto auth = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (auth.size() <= kBearer.size() || auth.compare(0, kBearer.size(), kBearer) != 0 ||
        !equal_constant_time(std::string_view(auth).substr(kBearer.size()), token)) {
      send_error(res, 401, "unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void on_invoke(const httplib::Request& req, httplib::Response& res) {
    InvokeRequest r;
    r.command = req.matches[1];
    for (auto& [k, v] : req.headers) r.headers[lower(k)] = v;
    if (auto w = req.get_header_value("X-Parlavo-Window"); !w.empty()) r.window = w;
    if (lower(req.get_header_value("Content-Type")).starts_with("application/octet-stream")) {
      r.payload = Bytes{req.body};
    } else if (req.body.empty()) {
      r.payload = util::Json::object();
    } else {
      if (auto s = set_json_body(r, req.body); !s) return send_error(res, 400, s.error());
    }

    Answer answer;
    if (r.command.starts_with("plugin:")) {
      answer = handle_plugin(app, r);
    } else {
      auto p = std::make_shared<std::promise<Answer>>();
      auto fut = p->get_future();
      // Counted from the moment the handler answers, which may be just
      // before it asks the application to exit.
      Responder responder = [this, p, at = &req](Answer a) {
        mark_answered(at);
        p->set_value(std::move(a));
      };
      std::string name = r.command;
      if (!invoke(std::move(r), responder)) {
        return send_error(res, 404, fmt::format("Command {} not found", name));
      }
      answer = fut.get();
    }
    switch (answer.kind) {
      case Answer::Kind::Json:
        res.set_content(util::dump_json(answer.json), "application/json");
        break;
      case Answer::Kind::Bytes:
        res.set_content(std::move(answer.bytes), "application/octet-stream");
        break;
      case Answer::Kind::Error:
        send_error(res, 400, answer.error);
        break;
    }
  }

  void on_events(const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> window;
    if (req.has_param("window")) window = req.get_param_value("window");
    auto sub = app.events().subscribe(window);
    {
      std::lock_guard lk(streams_m);
      std::erase_if(streams, [](auto& w) { return w.expired(); });
      streams.push_back(sub);
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub](size_t, httplib::DataSink& sink) {
          if (stopping || sub->closed()) return false;
          auto ev = sub->next(std::chrono::seconds(15));
          std::string chunk;
          if (!ev) {
            chunk = ": keepalive\n\n";
          } else {
            auto parsed = util::parse_json(ev->payload);
            std::string data = parsed ? util::dump_json(*parsed) : util::dump_json(util::Json(ev->payload));
            chunk = fmt::format("event: {}\ndata: {}\n\n", ev->name, data);
          }
          if (!sink.is_writable()) return false;
          return sink.write(chunk.data(), chunk.size());
        },
        [sub](bool) { sub->close(); });
  }
};

Bridge::Bridge(AppHandle app, InvokeHandler invoke) : d_(std::make_unique<Impl>()) {
  d_->app = std::move(app);
  d_->invoke = std::move(invoke);
}

Bridge::~Bridge() { stop(std::chrono::milliseconds(0)); }

int Bridge::port() const { return d_ ? d_->port : 0; }

Status Bridge::start(const std::filesystem::path& token_file) {
  auto* d = d_.get();
  d->token = random_token();
  // Long tasks and event streams each hold a connection.
  d->svr.new_task_queue = [] { return new httplib::ThreadPool(64); };
  d->svr.set_keep_alive_max_count(1000);
  d->svr.set_read_timeout(30, 0);
  d->svr.set_write_timeout(30, 0);
  // Answers and events are small writes: without this, Nagle holds each
  // one back until the client's delayed acknowledgement (about 40 ms).
  d->svr.set_tcp_nodelay(true);
  // Answers in flight are counted from routing until the logger, which runs
  // after the response has been written; event streams are not counted.
  d->svr.set_pre_routing_handler([d](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/invoke/")) d->inflight++;
    return d->gate(req, res);
  });
  d->svr.set_logger([d](const httplib::Request& req, const httplib::Response&) {
    if (!req.path.starts_with("/invoke/")) return;
    d->inflight--;  // before the stop that waits for this answer reads it
    d->mark_written(&req);
  });
  d->svr.Post(R"(/invoke/(.+))", [d](const httplib::Request& req, httplib::Response& res) { d->on_invoke(req, res); });
  d->svr.Get("/events", [d](const httplib::Request& req, httplib::Response& res) { d->on_events(req, res); });

  d->port = d->svr.bind_to_any_port("127.0.0.1");
  if (d->port <= 0) return Err("bridge: could not bind a loopback port");
  d->thread = std::thread([d] {
    util::set_thread_name("bridge");
    d->svr.listen_after_bind();  // returns once every handler has returned
    d->listen_ended = true;
  });
  // A stop() before the server runs is lost and the listener would never
  // end: wait until it accepts (or has given up).
  while (!d->svr.is_running() && !d->listen_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  util::Json info = {{"port", d->port}, {"token", d->token}};
  if (auto w = util::write_atomic(token_file, util::dump_json(info), 0600); !w)
    return Err("bridge: {}: {}", token_file.string(), w.error());
  return Ok();
}

void Bridge::stop(std::chrono::milliseconds grace) {
  if (!d_ || !d_->thread.joinable()) return;
  {
    // Answers already given go out (quit_app's own among them); requests
    // still at work are not waited for.
    std::unique_lock lk(d_->answered_m);
    d_->answered_cv.wait_for(lk, grace, [&] { return d_->answered.empty(); });
  }
  d_->stopping = true;
  {
    std::lock_guard lk(d_->streams_m);
    for (auto& w : d_->streams)
      if (auto s = w.lock()) s->close();
  }
  d_->svr.stop();
  // The listener waits for every handler. Event streams end at once now;
  // a request still at work may wait on a long task or on the main loop
  // that is stopping us, so with one running the listener is left (with
  // its state) to the process's end instead of being waited for.
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!d_->listen_ended && d_->inflight.load() == 0 && std::chrono::steady_clock::now() < patience)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (d_->listen_ended) {
    d_->thread.join();
    return;
  }
  util::log("bridge", "requests still running at stop; not waiting for them");
  d_->thread.detach();
  (void)d_.release();
}

}  // namespace host

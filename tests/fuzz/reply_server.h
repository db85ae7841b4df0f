// A loopback HTTP service for harnesses of server replies: one server per
// process on 127.0.0.1, answering each path with the body the current input
// gives it.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "http_support.h"

namespace fuzz {

class ReplyServer {
 public:
  static ReplyServer& get() {
    static ReplyServer* s = new ReplyServer();  // lives as long as the process
    return *s;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The answer of requests whose path ends with `suffix` (the longest match wins).
  void set(const std::string& suffix, int status, std::string content_type, std::string body) {
    std::lock_guard lk(m_);
    replies_[suffix] = {status, std::move(content_type), std::move(body)};
  }
  void clear() {
    std::lock_guard lk(m_);
    replies_.clear();
  }

 private:
  struct Reply {
    int status = 404;
    std::string type = "text/plain";
    std::string body;
  };

  ReplyServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Reply r;
      {
        std::lock_guard lk(m_);
        size_t best = 0;
        for (const auto& [suffix, reply] : replies_)
          if (req.path.ends_with(suffix) && suffix.size() >= best) {
            best = suffix.size();
            r = reply;
          }
      }
      res.status = r.status;
      res.set_content(r.body, r.type);
    };
    svr_.Get(".*", handler);
    svr_.Post(".*", handler);
    svr_.Delete(".*", handler);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    th_.detach();
  }

  httplib::Server svr_;
  std::thread th_;
  int port_ = 0;
  std::mutex m_;
  std::map<std::string, Reply> replies_;
};

// The HTTP status an input's first byte picks: mostly success, sometimes a
// refusal, so the error paths read the body too.
inline int status_from(uint8_t b) {
  static constexpr int kStatuses[] = {200, 200, 200, 200, 200, 200, 201, 400, 401, 404, 429, 500, 503};
  return kStatuses[b % (sizeof kStatuses / sizeof kStatuses[0])];
}

}  // namespace fuzz

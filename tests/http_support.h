// Loopback HTTP servers for tests.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Listens on a thread and returns once the server accepts: a stop() before
// that is lost, and the listening thread would never end.
inline std::thread listen_in_background(httplib::Server& svr) {
  std::thread th([&svr] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return th;
}

// A server on 127.0.0.1 that answers every request with the same bytes,
// written as given, then closes the connection, or resets it when `reset`:
// replies cut where no HTTP server library would cut them. Each piece is
// sent after a pause, so the client has read what came before it.
struct RawServer {
  struct Piece {
    std::string bytes;
    int pause_ms = 0;
  };

  RawServer(std::vector<Piece> pieces, bool reset = false) : pieces_(std::move(pieces)), reset_(reset) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) std::abort();
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stop_ = true;
    th_.join();
    ::close(fd_);
  }

  std::string url(std::string_view path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  // Every request as received: head and body.
  std::vector<std::string> requests() {
    std::lock_guard lk(m_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      answer(c);
    }
  }
  // Reads the whole request first: closing with unread bytes would reset
  // the connection on its own.
  void answer(int c) {
    std::string req;
    char buf[4096];
    size_t need = std::string::npos;
    while (req.size() < need) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      if (auto end = req.find("\r\n\r\n"); end != std::string::npos && need == std::string::npos) {
        size_t length = 0;
        if (auto at = req.find("Content-Length: "); at != std::string::npos && at < end)
          length = std::strtoul(req.c_str() + at + 16, nullptr, 10);
        need = end + 4 + length;
      }
    }
    {
      std::lock_guard lk(m_);
      seen_.push_back(req);
    }
    for (const auto& piece : pieces_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(piece.pause_ms));
      if (::send(c, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) break;
    }
    if (reset_) {
      linger l{1, 0};  // close with RST
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(c);
  }

  std::vector<Piece> pieces_;
  bool reset_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex m_;
  std::vector<std::string> seen_;
};

// A server listening on its thread until the end of the scope.
struct ServerThread {
  httplib::Server& svr;
  std::thread th;
  explicit ServerThread(httplib::Server& s) : svr(s), th(listen_in_background(s)) {}
  ~ServerThread() {
    svr.stop();
    th.join();
  }
};

// Loopback HTTP servers for tests.
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

// Listens on a thread and returns once the server accepts: a stop() before
// that is lost, and the listening thread would never end.
inline std::thread listen_in_background(httplib::Server& svr) {
  std::thread th([&svr] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return th;
}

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

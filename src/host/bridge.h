// The local command bridge: HTTP on 127.0.0.1 with a bearer token.
//   POST /invoke/<command>   JSON argument object, or raw bytes
//   GET  /events?window=W    server-sent events for that window
// The port and token are written to <runtime dir>/bridge.json (0600).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "host/app_handle.h"
#include "host/bridge_info.h"
#include "host/invoke.h"
#include "util/result.h"

namespace host {

// The largest request body taken; a larger one is answered 413. The largest
// body a command has use for is voice_out_play's raw samples: its queue holds
// a minute, and a minute of 48 kHz mono 32-bit float is 11.5 MB.
inline constexpr size_t kMaxBodyBytes = 16u << 20;

class Bridge {
 public:
  Bridge(AppHandle app, InvokeHandler invoke);
  ~Bridge();

  // Binds a free loopback port, starts serving and writes the token file.
  Status start(const std::filesystem::path& token_file);
  // Stops serving after answers in flight have gone out (at most `grace`);
  // event streams end cleanly. Requests still running are not waited for:
  // their answers, when they come, go nowhere.
  void stop(std::chrono::milliseconds grace);
  int port() const;
  // Removes the token file start() wrote, if it still holds our token: a
  // file another instance wrote since is left alone.
  void remove_token_file();

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

// Handles the framework's own "plugin:<name>|<command>" requests (windows,
// events, tray), which never reach the dispatcher.
Answer handle_plugin(const AppHandle& app, const InvokeRequest& req);

}  // namespace host

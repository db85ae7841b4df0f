/*
 * Talks to a running application over its loopback HTTP bridge, for one-shot commands and for
 * following events. Each client reads the port and token from the bridge file, builds an HTTP
 * client from them, and turns a failed exchange or a refused request into text for the user. The
 * two command-line entry points answer with exit codes: 0 for success, 1 when the bridge cannot be
 * used or refuses, 2 for bad arguments, which are found before anything is sent. Results go to
 * stdout and errors to stderr, so output can be piped.
 */
#include "host/client.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <thread>

#include <fmt/ranges.h>
#include <httplib.h>

#include "host/bridge_info.h"
#include "util/files.h"
#include "util/json.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;
// Also serves as the read limit of the probe that client_events sends after a broken stream.
constexpr int kConnectLimitSeconds = 5;

Result<BridgeInfo> bridge() { return read_bridge_info(default_bridge_file()); }

// Percent-encodes everything but unreserved characters, for a URL path or query.
std::string url_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // The loop variable is unsigned because isalnum is undefined for negative values. Bytes are
    // encoded singly: "a|b" becomes "a%7Cb", and a two-byte UTF-8 letter becomes two escapes.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Writes by length, so raw answers with zero bytes come out whole. The flush lets a reader at the
// other end of a pipe see each event as it arrives.
void write_stdout(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// A refused request: the bridge's error text, else the status.
std::string refusal(const httplib::Response& res) {
  // The body may be something other than the bridge's JSON, so each step down to the string is
  // tested; an empty body with status 500 gives "HTTP 500".
  auto j = util::parse_json(res.body);
  if (j && j->is_object() && j->contains("error") && (*j)["error"].is_string()) return (*j)["error"].get<std::string>();
  return fmt::format("HTTP {}", res.status);
}

// `read_limit` bounds each wait for bytes, not the whole exchange, so a long answer that keeps
// flowing is not cut.
httplib::Client connect_to(const BridgeInfo& info, std::chrono::seconds read_limit) {
  httplib::Client cli("127.0.0.1", info.port);
  cli.set_bearer_token_auth(info.token);
  cli.set_tcp_nodelay(true);  // headers and body go out at once, not a delayed ACK apart
  cli.set_connection_timeout(kConnectLimitSeconds, 0);
  cli.set_read_timeout(read_limit.count(), 0);
  return cli;
}

// What a failed exchange means for the user, and what to do about it.
std::string unreachable(httplib::Error e, const BridgeInfo& info, std::string_view what, Clock::duration waited,
                        std::chrono::seconds read_limit) {
  switch (e) {
    case httplib::Error::Connection:
      return fmt::format(
          "Parlavo is not running: nothing answers on 127.0.0.1:{} (named in {}); it may have crashed. Start it with "
          "`parlavo`",
          info.port, default_bridge_file().string());
    case httplib::Error::ConnectionTimeout:
      return fmt::format("Parlavo did not take the connection within {} s; it may be hung (quit it with Ctrl+C in its "
                         "terminal, then start it again)",
                         kConnectLimitSeconds);
    case httplib::Error::Read:
      // The library reports a timeout and a closed connection alike as Read, so the time waited
      // tells them apart, with a second of slack. With a limit of 10 s, a failure after 9.2 s
      // counts as no answer, one after 3 s as a closed connection.
      if (waited + std::chrono::seconds(1) >= read_limit)
        return fmt::format("Parlavo did not answer {} within {} s; it may be hung (quit it with Ctrl+C in its "
                           "terminal, then start it again)",
                           what, read_limit.count());
      return fmt::format("Parlavo closed the connection before answering {}; it may have crashed (see its log)", what);
    case httplib::Error::Write:
      return fmt::format("Parlavo closed the connection while {} was sent; it may have crashed (see its log)", what);
    default:
      return fmt::format("Parlavo is not reachable: {}", httplib::to_string(e));
  }
}

}  // namespace

Status call_running(const std::string& command, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  std::string last;
  for (;;) {
    // The file is read anew on each pass, since an application still starting may write its port
    // and token between two tries.
    if (auto info = bridge(); !info) {
      last = info.error();
    } else {
      const std::chrono::seconds limit(10);
      auto cli = connect_to(*info, limit);
      const auto t0 = Clock::now();
      auto res = cli.Post("/invoke/" + url_encode(command), "{}", "application/json");
      if (res && res->status == 200) return Ok();
      // An answer with another status comes from a live bridge, so waiting would not help: the
      // refusal is returned at once, whatever patience is left.
      if (res) return Err(refusal(*res));
      last = unreachable(res.error(), *info, command, Clock::now() - t0, limit);
    }
    // Tested after a try, so a patience of zero still makes one. A try under way is not cut short,
    // so the call can outlast `patience`.
    if (std::chrono::steady_clock::now() >= until) return Err(last);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int client_call(const std::vector<std::string>& args, std::chrono::seconds answer_limit) {
  if (args.empty()) {
    std::cerr << "usage: parlavo call <command> [json] [--data-file FILE] [-H name:value]\n";
    return 2;
  }
  std::string command = args[0];
  std::string body = "{}";
  std::string content_type = "application/json";
  httplib::Headers headers;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--data-file" && i + 1 < args.size()) {
      // The index moves on to the file name here, which is why the message below can name the file
      // through args[i].
      auto data = util::read_file(args[++i]);
      if (!data) {
        std::cerr << args[i] << ": " << data.error() << "\n";
        return 2;
      }
      body = std::move(*data);
      content_type = "application/octet-stream";
    } else if (args[i] == "-H" && i + 1 < args.size()) {
      const std::string& h = args[++i];
      // Splits at the first colon, so the value may hold more of them: "X-Time: 10:30" gives the
      // name "X-Time" and the value "10:30".
      auto colon = h.find(':');
      if (colon == std::string::npos) {
        std::cerr << "header without a colon: " << h << "\n";
        return 2;
      }
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      headers.emplace(h.substr(0, colon), value);
    } else {
      body = args[i];
    }
  }

  auto info = bridge();
  if (!info) {
    std::cerr << info.error() << "\n";
    return 1;
  }
  auto cli = connect_to(*info, answer_limit);
  std::string path = "/invoke/" + url_encode(command);
  const auto t0 = Clock::now();
  auto res = cli.Post(path, headers, body, content_type);
  if (!res) {
    // quit_app may end the application before its answer is read.
    if (command == "quit_app" && res.error() != httplib::Error::Connection) {
      // Prints a JSON null in place of the lost answer. A refused connection is left out of this
      // case, because then the command reached nobody.
      write_stdout("null\n");
      return 0;
    }
    std::cerr << unreachable(res.error(), *info, command, Clock::now() - t0, answer_limit) << "\n";
    return 1;
  }
  if (res->status == 200) {
    // Raw bytes are printed unchanged, as an added newline would corrupt them; other answers get
    // one to end the line.
    if (res->get_header_value("Content-Type") == "application/octet-stream") write_stdout(res->body);
    else write_stdout(res->body + "\n");
    return 0;
  }
  std::cerr << refusal(*res) << "\n";
  return 1;
}

int client_events(const std::vector<std::string>& args) {
  std::string window = "main";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--window" && i + 1 < args.size()) {
      window = args[++i];
    } else {
      std::cerr << "usage: parlavo events [--window W]\n";
      return 2;
    }
  }
  // A window that does not exist would stream nothing, silently, for ever.
  if (std::ranges::find(kWindowLabels, window) == std::end(kWindowLabels)) {
    std::cerr << fmt::format("no window {} (windows: {})", window, fmt::join(kWindowLabels, ", ")) << "\n";
    return 2;
  }
  auto info = bridge();
  if (!info) {
    std::cerr << info.error() << "\n";
    return 1;
  }
  // The bridge sends a keep-alive line every 15 s on a quiet stream.
  const std::chrono::seconds limit(60);
  // Four keep-alive intervals fit into the limit (60 / 15), so a quiet stream does not time out.
  auto cli = connect_to(*info, limit);

  std::string buffer, name;
  bool got_any = false;
  // Chunks may be cut anywhere, so text waits in `buffer` until its newline comes: "event: a\nda"
  // sets the name and keeps "da", and a following "ta: 1\n" completes the data line, which is then
  // printed.
  auto on_data = [&](const char* data, size_t len) {
    got_any = true;
    buffer.append(data, len);
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      // The name is held until the data line that follows it. Lines with neither prefix, such as
      // the blank one between events, are passed over.
      if (line.starts_with("event: ")) {
        name = line.substr(7);
      } else if (line.starts_with("data: ")) {
        auto payload = util::parse_json(line.substr(6));
        // A payload that does not parse is printed as null, so each output line stays valid JSON.
        util::Json out = {{"event", name}, {"payload", payload ? *payload : util::Json(nullptr)}};
        write_stdout(util::dump_json(out) + "\n");
      }
    }
    // Returning true tells the HTTP library to go on receiving; false would cancel the request.
    return true;
  };
  const auto t0 = Clock::now();
  auto res = cli.Get("/events?window=" + url_encode(window), on_data);
  if (!res) {
    // A read that fails mid-stream (not a quiet one: those get keep-alive
    // lines) is the application gone without ending the stream.
    if (res.error() == httplib::Error::Read && got_any) {
      // The bridge cuts a stream whose reader took nothing for half a
      // minute (e.g. a pipe nobody read); if it still answers, that is what
      // happened, not a crash.
      auto probe = connect_to(*info, std::chrono::seconds(kConnectLimitSeconds));
      // "/" is none of the bridge's paths, so a 404 is the sign of life looked for; another status
      // or no answer counts as a crash.
      if (auto alive = probe.Get("/"); alive && alive->status == 404)
        std::cerr << fmt::format("Parlavo closed the event stream: it was read too slowly (nothing taken for {} s). "
                                 "Events after the last line printed were not received; the application still runs\n",
                                 kWriteStallLimit.count());
      else std::cerr << "Parlavo ended the event stream without closing it; it may have crashed (see its log)\n";
    }
    else std::cerr << unreachable(res.error(), *info, "the event stream", Clock::now() - t0, limit) << "\n";
    return 1;
  }
  if (res->status != 200) {
    std::cerr << refusal(*res) << "\n";
    return 1;
  }
  return 0;  // the application ended the stream: it quit
}

}  // namespace host

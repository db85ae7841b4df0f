// The bridge runs on Asio with Beast's HTTP parser, on one network thread:
// a connection costs a socket and a little memory, never a thread, so slow
// or idle peers and long event streams cannot take the capacity commands
// need. Every read has a deadline of its own; request heads must arrive
// whole within a few seconds. Bodies are read only after the token is
// checked, and commands run off the network thread.
#include "host/bridge.h"

#include <sys/random.h>
#include <sys/resource.h>

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without it

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "host/bridge_info.h"
#include "host/paths.h"
#include "util/files.h"
#include "util/log.h"
#include "util/tasks.h"
#include "util/text.h"

namespace host {

// Named, not anonymous: the coroutine frames of Bridge's members hold these.
namespace bridge_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kHeadDeadline = 5s;   // a request head, from its first byte (a new connection: from accept)
constexpr auto kIdleLimit = 60s;     // a kept-alive connection between requests
constexpr auto kBodyDeadline = 60s;  // a whole body, once the head is accepted
// A slow reader that keeps taking bytes is never cut.
constexpr auto kWriteStall = kWriteStallLimit;
constexpr auto kReplyDeadline = 5min;  // a whole answer, however it trickles
// At most this much per write: the one network thread takes its turns
// between connections in slices, so many readers of large events do not
// keep a command's answer waiting for rounds of megabyte copies.
constexpr size_t kWriteSlice = 64 * 1024;
constexpr auto kKeepalive = 15s;     // a comment line on a quiet event stream
constexpr const char* kKeepaliveLine = ": keepalive\n\n";
constexpr size_t kMaxHead = 16 * 1024;
// Connections that have not yet shown the token; past this the oldest goes,
// so a newcomer (whose head arrives at once) always gets its turn.
constexpr size_t kMaxPending = 512;

// Requests are read and routed (short jobs) on a pool of their own: model
// work or a store filling the blocking pool never holds up the routing of a
// command. Closed as the program ends, like the program's other pools.
util::Pool& request_pool() {
  static util::Pool* p = new util::Pool("request", 0, 64);
  static struct CloseAtExit {
    ~CloseAtExit() { (void)p->close(std::chrono::seconds(5)); }
  } at_exit;
  return *p;
}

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

// Beast 1.74 has its own string_view type.
std::string_view sv(beast::string_view v) { return {v.data(), v.size()}; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; in a query "+" is a space as well.
std::string url_decode(std::string_view s, bool query) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(query && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (url_decode(pair.substr(0, eq), true) == name)
      return eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    default: return "Error";
  }
}

// One whole answer to a request.
struct Reply {
  int status = 200;
  std::string content_type;  // empty: no body
  std::string body;
};

Reply error_reply(int status, const std::string& msg) {
  return {status, "application/json", util::dump_json(util::Json{{"error", msg}})};
}

// Wakes a coroutine sleeping on a timer from another thread: the waker posts
// onto the network thread, where the coroutine sets and clears `timer`.
struct Wake {
  asio::steady_timer* timer = nullptr;
};

// Where a command's reply waits for the coroutine that writes it.
struct ReplySlot {
  std::mutex m;
  std::optional<Reply> reply;
  bool abandoned = false;  // the connection went first
  bool counted = false;    // in Core::unwritten
  std::shared_ptr<Wake> wake = std::make_shared<Wake>();
};

// One connection as the network thread sees it.
struct Conn {
  beast::tcp_stream* stream;
  asio::steady_timer* sleep = nullptr;  // what the session waits on besides the socket
  bool pending = true;                  // no request with the token yet
  bool events = false;                  // an event stream: ends itself at stop
  bool unread = false;                  // refused with its body unread: linger before closing
  std::list<Conn*>::iterator pending_at;
  void close() {
    beast::error_code ec;
    stream->socket().shutdown(tcp::socket::shutdown_both, ec);
    stream->socket().close(ec);
    if (sleep) sleep->cancel();
  }
};

}  // namespace bridge_server

using namespace bridge_server;

struct Bridge::Impl {
  // What commands and wakers share; it lives until the last of them is done.
  struct Core;
  std::shared_ptr<Core> core;
  util::Worker network;
  bool serving = false;  // started and not yet stopped
};

struct Bridge::Impl::Core : std::enable_shared_from_this<Core> {
  AppHandle app;
  InvokeHandler invoke;
  std::string token;
  std::filesystem::path token_file;
  int port = 0;
  std::atomic<bool> stopping{false};
  // Replies that exist but have not been written yet; a stop waits for
  // these (quit_app's own answer among them), never for requests at work.
  std::mutex unwritten_m;
  std::condition_variable unwritten_cv;
  int unwritten = 0;
  std::mutex streams_m;
  std::vector<std::weak_ptr<Subscription>> streams;  // closed on stop
  // Network thread only.
  std::set<Conn*> conns;
  std::list<Conn*> pending;
  // Last, so it goes first: its sessions' frames still find the rest.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};

  void wake(const std::shared_ptr<Wake>& w) {
    asio::post(io, [w] {
      if (w->timer) w->timer->cancel();
    });
  }

  void deliver(const std::shared_ptr<ReplySlot>& slot, Reply r) {
    {
      std::lock_guard lk(slot->m);
      if (slot->abandoned) return;
      slot->reply = std::move(r);
      slot->counted = true;
      std::lock_guard lu(unwritten_m);
      ++unwritten;
    }
    wake(slot->wake);
  }

  void written(ReplySlot& slot) {
    std::lock_guard lk(slot.m);
    slot.abandoned = true;
    if (!slot.counted) return;
    slot.counted = false;
    std::lock_guard lu(unwritten_m);
    --unwritten;
    unwritten_cv.notify_all();
  }

  std::optional<Reply> gate(const http::request_header<>& head) const {
    auto allowed = [&](std::string_view v, std::string_view prefix) {
      for (std::string name : {"127.0.0.1", "localhost"}) {
        std::string bare = std::string(prefix) + name;
        if (v == bare + ":" + std::to_string(port) || (prefix.empty() && v == bare)) return true;
      }
      return false;
    };
    if (!allowed(sv(head[http::field::host]), "")) return error_reply(403, "forbidden");
    if (head.find(http::field::origin) != head.end() && !allowed(sv(head[http::field::origin]), "http://"))
      return error_reply(403, "forbidden");
    std::string_view auth = sv(head[http::field::authorization]);
    constexpr std::string_view kBearer = "Bearer ";
    if (auth.size() <= kBearer.size() || !auth.starts_with(kBearer) ||
        !equal_constant_time(auth.substr(kBearer.size()), token))
      return error_reply(401, "unauthorized");
    return std::nullopt;
  }

  // Runs on the request pool: the body is read, the command routed (a
  // store's or a model's work goes on elsewhere), all off the network thread.
  void run_command(std::shared_ptr<ReplySlot> slot, InvokeRequest r, std::string body, bool octet) {
    if (octet) {
      r.payload = Bytes{std::move(body)};
    } else if (body.empty()) {
      r.payload = util::Json::object();
    } else if (auto s = set_json_body(r, body); !s) {
      return deliver(slot, error_reply(400, s.error()));
    }
    auto to_reply = [](Answer a) -> Reply {
      switch (a.kind) {
        case Answer::Kind::Json: return {200, "application/json", util::dump_json(a.json)};
        case Answer::Kind::Bytes: return {200, "application/octet-stream", std::move(a.bytes)};
        case Answer::Kind::Error: break;
      }
      return error_reply(400, a.error);
    };
    if (r.command.starts_with("plugin:")) return deliver(slot, to_reply(handle_plugin(app, r)));
    std::string name = r.command;
    Responder responder = [self = shared_from_this(), slot, to_reply](Answer a) {
      self->deliver(slot, to_reply(std::move(a)));
    };
    if (!invoke(std::move(r), responder)) deliver(slot, error_reply(404, fmt::format("Command {} not found", name)));
  }

  // How a write ended: true when all of it went.
  struct Written {
    beast::error_code ec;
    explicit operator bool() const { return !ec; }
    bool stalled() const { return ec == beast::error::timeout; }
  };

  // Writes the pieces in order. The time limit is on progress (kWriteStall
  // without a byte taken), and on the whole only until `until`.
  // (Pieces, not a list: g++ 12 cannot keep an initializer list across a suspension.)
  asio::awaitable<Written> write_all(beast::tcp_stream& s, std::optional<Clock::time_point> until, std::string_view a,
                                     std::string_view b = {}, std::string_view c = {}) {
    std::array<asio::const_buffer, 3> parts{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
    beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(parts);
    Written w;
    while (beast::buffer_bytes(rest) > 0) {
      auto limit = Clock::now() + kWriteStall;
      if (until) limit = std::min(limit, *until);
      s.expires_at(limit);
      size_t n = co_await s.async_write_some(beast::buffers_prefix(kWriteSlice, rest),
                                             asio::redirect_error(asio::use_awaitable, w.ec));
      if (w.ec) break;
      rest.consume(n);
    }
    co_return w;
  }

  asio::awaitable<bool> write_reply(beast::tcp_stream& s, const Reply& r, bool keep_alive) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason(r.status));
    if (!r.content_type.empty()) head += fmt::format("Content-Type: {}\r\n", r.content_type);
    head += fmt::format("Content-Length: {}\r\n", r.body.size());
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    const auto until = Clock::now() + kReplyDeadline;
    const Written w = co_await write_all(s, until, head, r.body);
    co_return bool(w);
  }

  // Sleeps until `slot` has its reply, the stop, or the connection's end.
  asio::awaitable<std::optional<Reply>> await_reply(Conn& conn, ReplySlot& slot) {
    asio::steady_timer timer(io, asio::steady_timer::time_point::max());
    conn.sleep = &timer;
    slot.wake->timer = &timer;
    std::optional<Reply> out;
    for (;;) {
      {
        std::lock_guard lk(slot.m);
        if (slot.reply) {
          out = std::move(slot.reply);
          break;
        }
      }
      if (stopping || !conn.stream->socket().is_open()) break;
      beast::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    conn.sleep = nullptr;
    slot.wake->timer = nullptr;
    co_return out;
  }

  asio::awaitable<void> serve_events(Conn& conn, std::optional<std::string> window) {
    auto& s = *conn.stream;
    conn.events = true;
    auto sub = app.events().subscribe(window);
    {
      std::lock_guard lk(streams_m);
      std::erase_if(streams, [](auto& w) { return w.expired(); });
      streams.push_back(sub);
    }
    asio::steady_timer timer(io);
    auto wake_me = std::make_shared<Wake>();
    wake_me->timer = &timer;
    conn.sleep = &timer;
    sub->set_notify([w = weak_from_this(), wake_me] {
      if (auto self = w.lock()) self->wake(wake_me);
    });
    struct Leave {
      Conn& conn;
      std::shared_ptr<Wake> wake;
      std::shared_ptr<Subscription> sub;
      ~Leave() {
        sub->set_notify(nullptr);
        sub->close();
        wake->timer = nullptr;
        conn.sleep = nullptr;
      }
    } leave{conn, wake_me, sub};

    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
    // The stream never ends on a whole-write limit, only when its reader
    // takes nothing for kWriteStall; that is logged once per stream.
    auto sent = [&](const Written& w) {
      if (w.stalled())
        util::log("bridge", "closed an event stream of window {}: its reader took nothing for {} s",
                  util::escape_control(window.value_or("*")), kWriteStall.count());
      return bool(w);
    };
    if (!sent(co_await write_all(s, std::nullopt, head))) co_return;
    for (;;) {
      // Each event was formatted once when it was published; only the chunk
      // frame around it is this stream's own.
      while (auto ev = sub->take()) {
        std::string size = fmt::format("{:x}\r\n", ev->wire.size());
        if (!sent(co_await write_all(s, std::nullopt, size, ev->wire, "\r\n"))) co_return;
      }
      if (stopping || sub->closed()) {
        // The end of the stream, as a reader expects it after a quit.
        (void)co_await write_all(s, std::nullopt, "0\r\n\r\n");
        co_return;
      }
      beast::error_code ec;
      timer.expires_after(kKeepalive);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        static const std::string keepalive = fmt::format("{:x}\r\n{}\r\n", std::strlen(kKeepaliveLine), kKeepaliveLine);
        if (!sent(co_await write_all(s, std::nullopt, keepalive))) co_return;
      }
    }
  }

  // One request on `conn`, its head read: answers whether the connection
  // stays open for another.
  asio::awaitable<bool> serve_request(Conn& conn, beast::flat_buffer& buf, http::request_parser<http::string_body>& parser) {
    auto& s = *conn.stream;
    const auto& head = parser.get();
    if (auto refused = gate(head)) {
      // The body, if any, is never read: the connection closes after this.
      conn.unread = true;
      (void)co_await write_reply(s, *refused, false);
      co_return false;
    }
    if (conn.pending) {
      pending.erase(conn.pending_at);
      conn.pending = false;
    }
    std::string_view target = sv(head.target());
    auto q = target.find('?');
    std::string path = url_decode(target.substr(0, q), false);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

    if (head.method() == http::verb::get && path == "/events") {
      co_await serve_events(conn, query_param(query, "window"));
      co_return false;
    }
    constexpr std::string_view kInvoke = "/invoke/";
    if (head.method() != http::verb::post || !path.starts_with(kInvoke) || path.size() == kInvoke.size()) {
      // Named, not a temporary: g++ 12 destroys a temporary in a co_await
      // of a co_return expression twice.
      const Reply not_found{404, {}, {}};
      const bool keep = head.keep_alive();
      const bool ok = co_await write_reply(s, not_found, keep);
      co_return ok && keep;
    }

    const auto too_large = error_reply(413, fmt::format("request body larger than {} MiB", kMaxBodyBytes >> 20));
    if (auto n = parser.content_length(); n && *n > kMaxBodyBytes) {
      conn.unread = true;
      (void)co_await write_reply(s, too_large, false);
      co_return false;
    }
    beast::error_code ec;
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!co_await write_all(s, Clock::now() + kReplyDeadline, kContinue)) co_return false;
    }
    parser.body_limit(kMaxBodyBytes);
    s.expires_after(kBodyDeadline);
    co_await http::async_read(s, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) {
      conn.unread = true;
      (void)co_await write_reply(s, too_large, false);
      co_return false;
    }
    if (ec) co_return false;
    const bool keep_alive = parser.get().keep_alive();

    InvokeRequest r;
    r.command = path.substr(kInvoke.size());
    for (const auto& f : parser.get()) r.headers[util::ascii_lower(sv(f.name_string()))] = std::string(sv(f.value()));
    if (auto w = r.headers.find("x-parlavo-window"); w != r.headers.end() && !w->second.empty()) r.window = w->second;
    auto ct = r.headers.find("content-type");
    bool octet = ct != r.headers.end() && util::ascii_lower(ct->second).starts_with("application/octet-stream");
    auto slot = std::make_shared<ReplySlot>();
    request_pool().post([self = shared_from_this(), slot, r = std::move(r), body = std::move(parser.release().body()),
                                octet]() mutable { self->run_command(slot, std::move(r), std::move(body), octet); });
    auto reply = co_await await_reply(conn, *slot);
    bool ok = reply && co_await write_reply(s, *reply, keep_alive);
    written(*slot);
    co_return ok && keep_alive;
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    Conn conn{&stream};
    conns.insert(&conn);
    conn.pending_at = pending.insert(pending.end(), &conn);
    struct Leave {
      Core& core;
      Conn& conn;
      ~Leave() {
        core.conns.erase(&conn);
        if (conn.pending) core.pending.erase(conn.pending_at);
      }
    } leave{*this, conn};
    beast::flat_buffer buf;
    try {
      for (bool first = true; !stopping; first = false) {
        beast::error_code ec;
        if (!first && buf.size() == 0) {
          // Between requests a connection may idle; once a head starts it
          // must be complete within the head deadline.
          stream.expires_after(kIdleLimit);
          auto n = co_await stream.async_read_some(buf.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          buf.commit(n);
        }
        http::request_parser<http::string_body> parser;
        parser.header_limit(kMaxHead);
        // The length a head announces is checked once the head is accepted,
        // so it can be answered; the limit itself goes on before the body.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        stream.expires_after(kHeadDeadline);
        co_await http::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;  // too slow, too large, malformed or gone
        if (!co_await serve_request(conn, buf, parser)) break;
      }
    } catch (const std::exception& e) {
      util::log("bridge", "connection failed: {}", e.what());
    }
    beast::error_code ec;
    if (conn.unread && stream.socket().is_open()) {
      // Closing with the client's bytes unread would reset the connection
      // and could take the answer with it: end our side, then drop what
      // still comes for a moment.
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream.expires_after(2s);
      static char sink[16384];
      while (!ec) (void)co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (stopping || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors, most likely: give connections time to end
        // rather than spin.
        asio::steady_timer t(io, 50ms);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);  // answers and events are small writes
      if (pending.size() >= kMaxPending) {
        Conn* oldest = pending.front();
        pending.pop_front();
        oldest->pending = false;
        oldest->close();
      }
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }

  // On the network thread: no new connections; event streams end with their
  // last chunk, every other connection closes now.
  void close_all() {
    beast::error_code ec;
    acceptor.close(ec);
    for (Conn* c : conns)
      if (!c->events) c->close();
  }
};

Bridge::Bridge(AppHandle app, InvokeHandler invoke) : d_(std::make_unique<Impl>()) {
  d_->core = std::make_shared<Impl::Core>();
  d_->core->app = std::move(app);
  d_->core->invoke = std::move(invoke);
}

Bridge::~Bridge() { stop(std::chrono::milliseconds(0)); }

int Bridge::port() const { return d_->core->port; }

Status Bridge::start(const std::filesystem::path& token_file) {
  auto& c = *d_->core;
  c.token = random_token();
  // Each connection is a descriptor: many readers and peers must not run
  // the process out of them at the usual soft limit of 1024.
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 65536);
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
  beast::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  if (c.acceptor.open(at.protocol(), ec); !ec) c.acceptor.bind(at, ec);
  if (!ec) c.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err("bridge: could not bind a loopback port: {}", ec.message());
  c.port = c.acceptor.local_endpoint(ec).port();
  asio::co_spawn(c.io, c.accept_loop(), asio::detached);
  if (auto st = d_->network.start("bridge", [core = d_->core](std::stop_token) { core->io.run(); }); !st)
    return Err("bridge: could not start its thread: {}", st.error());
  d_->serving = true;

  c.token_file = token_file;
  util::Json info = {{"port", c.port}, {"token", c.token}};
  if (auto w = util::write_atomic(token_file, util::dump_json(info), 0600); !w)
    return Err("bridge: {}: {}", token_file.string(), w.error());
  return Ok();
}

void Bridge::remove_token_file() {
  auto& c = *d_->core;
  if (c.token_file.empty()) return;
  auto text = util::read_file(c.token_file);
  if (!text) return;
  auto j = util::parse_json(*text);
  if (!j || !j->is_object() || !j->contains("token") || (*j)["token"] != c.token) return;
  std::error_code ec;
  std::filesystem::remove(c.token_file, ec);
}

void Bridge::stop(std::chrono::milliseconds grace) {
  if (!d_->serving) return;
  d_->serving = false;
  auto& c = *d_->core;
  {
    std::unique_lock lk(c.unwritten_m);
    c.unwritten_cv.wait_for(lk, grace, [&] { return c.unwritten == 0; });
  }
  c.stopping = true;
  {
    std::lock_guard lk(c.streams_m);
    for (auto& w : c.streams)
      if (auto s = w.lock()) s->close();
  }
  asio::post(c.io, [core = &c] { core->close_all(); });
  // Event streams write their last chunk; one whose reader reads nothing
  // is not waited for long.
  const auto patience = std::chrono::steady_clock::now() + 2s;
  while (!c.io.stopped() && std::chrono::steady_clock::now() < patience) std::this_thread::sleep_for(5ms);
  c.io.stop();
  d_->network.stop();
}

}  // namespace host

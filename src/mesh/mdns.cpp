/*
 * Announces one service of this machine by multicast DNS and turns what other machines announce
 * into a queue of Resolved and Removed events. start() joins the group on the chosen interfaces
 * and launches a worker, which then does the sending, receiving and expiring. A received packet
 * goes through parse() to handle(), which answers queries and queues events; next() hands these to
 * the caller's thread, blocking until there is one or shutdown() has run. The queue and the two
 * state flags are shared under mu_, while the socket and interface lists are set before the worker
 * starts.
 */
#include "mesh/mdns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "mesh/frames.h"
#include "util/tasks.h"
#include "util/log.h"
#include "util/text.h"

namespace mesh {

namespace {

constexpr uint32_t GROUP = 0xE00000FB;  // 224.0.0.251
constexpr uint16_t T_A = 1, T_PTR = 12, T_TXT = 16, T_SRV = 33, T_ANY = 255;
// CACHE_FLUSH is the top bit of the class field and tells receivers to replace older records of
// that name and type. It goes on SRV, TXT and A, but not on PTR, whose name all machines of the
// service share.
constexpr uint16_t CLASS_IN = 1, CACHE_FLUSH = 0x8000;

void put16(std::string& o, uint16_t v) {
  o.push_back(static_cast<char>(v >> 8));
  o.push_back(static_cast<char>(v & 255));
}
void put32(std::string& o, uint32_t v) {
  put16(o, static_cast<uint16_t>(v >> 16));
  put16(o, static_cast<uint16_t>(v & 0xffff));
}
// Writes a name as length-prefixed labels and a closing zero: "ab.local." becomes 2 "ab" 5 "local"
// 0. The final dot adds no empty label, because i then equals the size and the loop ends. Labels
// are cut to 63 bytes, as the top two bits of a length byte mark a pointer.
void put_name(std::string& o, const std::string& name) {
  size_t i = 0;
  while (i < name.size()) {
    size_t dot = name.find('.', i);
    if (dot == std::string::npos) dot = name.size();
    size_t len = std::min<size_t>(dot - i, 63);
    o.push_back(static_cast<char>(len));
    o.append(name, i, len);
    i = dot + 1;
  }
  o.push_back('\0');
}
// rdata must already be in wire form; its length field is taken from its size.
void put_record(std::string& o, const std::string& name, uint16_t type, uint16_t cls, uint32_t ttl,
                const std::string& rdata) {
  put_name(o, name);
  put16(o, type);
  put16(o, cls);
  put32(o, ttl);
  put16(o, static_cast<uint16_t>(rdata.size()));
  o += rdata;
}

// A cursor over a packet with a sticky error: a read past the end clears ok and yields 0, so a
// caller can read several fields and check once.
struct Reader {
  std::string_view p;
  size_t at = 0;
  bool ok = true;
  uint16_t u16() {
    if (at + 2 > p.size()) return ok = false, 0;
    uint16_t v = static_cast<uint16_t>((static_cast<uint8_t>(p[at]) << 8) | static_cast<uint8_t>(p[at + 1]));
    at += 2;
    return v;
  }
  uint32_t u32() {
    // Read in a statement of its own, because the two operands of | have no fixed order of
    // evaluation.
    uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  // A name with compression pointers; bounded so a loop cannot hang us.
  std::string name() {
    std::string out;
    size_t pos = at;
    bool jumped = false;
    // Plain labels use up this count too, not just pointers.
    for (int hops = 0; hops < 64; ++hops) {
      if (pos >= p.size()) break;
      uint8_t len = static_cast<uint8_t>(p[pos]);
      if (len == 0) {
        // After a pointer, at already stands behind it, where the record goes on, and must not
        // follow the jump.
        if (!jumped) at = pos + 1;
        if (out.empty()) out = ".";
        return out;
      }
      if ((len & 0xC0) == 0xC0) {
        if (pos + 1 >= p.size()) break;
        // The low 14 bits are an offset from the start of the packet: 0xC0 0x0C points to 12, just
        // after the header.
        size_t target = ((len & 0x3F) << 8) | static_cast<uint8_t>(p[pos + 1]);
        if (!jumped) at = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      if (pos + 1 + len > p.size()) break;
      out.append(p.substr(pos + 1, len));
      // Names end in a dot, as SERVICE_TYPE does, so the two compare directly.
      out.push_back('.');
      pos += 1 + len;
    }
    ok = false;
    return {};
  }
};

// One parsed record; the fields after ttl stay at their defaults unless the type fills them.
struct Record {
  std::string name;
  uint16_t type = 0;
  uint32_t ttl = 0;
  std::string rdata_name;  // PTR, SRV target
  uint16_t port = 0;       // SRV
  uint32_t addr = 0;       // A
  std::vector<std::string> txt;
};

struct Message {
  bool response = false;
  std::vector<std::pair<std::string, uint16_t>> questions;
  std::vector<Record> records;
};

// Decodes a whole packet or nothing: a record cut short discards the ones before it too. Names are
// lowercased, since DNS names compare without regard to case.
std::optional<Message> parse(std::string_view packet) {
  Reader r{packet};
  Message m;
  r.u16();  // id
  uint16_t flags = r.u16();
  m.response = flags & 0x8000;
  uint16_t qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
  if (!r.ok) return std::nullopt;
  // Stopping at the first failed read keeps a large false count from running on past the data.
  for (int i = 0; i < qd && r.ok; ++i) {
    std::string n = util::ascii_lower(r.name());
    uint16_t t = r.u16();
    r.u16();
    m.questions.emplace_back(n, t);
  }
  // The answer, authority and additional sections are read as one list, since the SRV, TXT and A
  // records behind a PTR often come as additional ones.
  int total = an + ns + ar;
  for (int i = 0; i < total && r.ok; ++i) {
    Record rec;
    rec.name = util::ascii_lower(r.name());
    rec.type = r.u16();
    r.u16();
    rec.ttl = r.u32();
    uint16_t len = r.u16();
    // Checked before the data is touched: the TXT loop below indexes the packet directly and
    // relies on end lying inside it.
    if (!r.ok || r.at + len > packet.size()) return std::nullopt;
    size_t end = r.at + len;
    if (rec.type == T_PTR) {
      rec.rdata_name = util::ascii_lower(r.name());
    } else if (rec.type == T_SRV) {
      // Priority and weight are read past and not kept.
      r.u16();
      r.u16();
      rec.port = r.u16();
      rec.rdata_name = util::ascii_lower(r.name());
    } else if (rec.type == T_A && len == 4) {
      rec.addr = r.u32();
    } else if (rec.type == T_TXT) {
      size_t q = r.at;
      while (q < end) {
        size_t l = static_cast<uint8_t>(packet[q]);
        // A string that claims to reach beyond its record ends the list; those before it stay.
        if (q + 1 + l > end) break;
        rec.txt.emplace_back(packet.substr(q + 1, l));
        q += 1 + l;
      }
    }
    // Moves to the declared end whatever was read, which also skips record types not handled here.
    r.at = end;
    if (r.ok) m.records.push_back(std::move(rec));
  }
  if (!r.ok) return std::nullopt;
  return m;
}

std::string full_name(const ServiceInfo& s) { return s.instance + "." + SERVICE_TYPE; }

class Mdns final : public Discovery {
 public:
  explicit Mdns(MdnsOptions o) : opt_(std::move(o)) {}
  // The members declared after worker_ are destroyed before it, so the worker has to be stopped
  // while they still exist.
  ~Mdns() override { shutdown(); }

  Status start(const ServiceInfo& service) override {
    service_ = service;
    auto ifs = mdns_interfaces(opt_);
    if (!ifs) return std::unexpected(ifs.error());
    ifaces_ = std::move(*ifs);
    if (ifaces_.empty()) return Err("no network interface to announce on");
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return Err(sys_error(errno));
    // The reuse options let other mDNS programs on this machine hold the same port. IP_PKTINFO
    // makes the system report the arrival interface, which run() filters on.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    // Loopback lets other programs on this machine hear us; it also brings our own packets back,
    // which handle() skips.
    unsigned char ttl = 255, loop = 1;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(opt_.port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return Err(sys_error(errno));
    // One interface that cannot join the group fails the whole start, and the local Fd then closes
    // the socket.
    for (const auto& [name, addr] : ifaces_) {
      ip_mreqn mr{};
      mr.imr_multiaddr.s_addr = htonl(GROUP);
      mr.imr_address.s_addr = htonl(addr);
      mr.imr_ifindex = static_cast<int>(::if_nametoindex(name.c_str()));
      if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) < 0)
        return Err("{}: {}", name, sys_error(errno));
      indexes_.insert(mr.imr_ifindex);
    }
    fd_ = std::move(fd);
    // Set before the worker starts, or its loop could end at once; taken back on failure so that
    // shutdown() has nothing to stop.
    running_ = true;
    if (auto st = worker_.start("mdns", [this](std::stop_token) { run(); }); !st) {
      running_ = false;
      return st;
    }
    return Ok();
  }

  std::optional<BrowseEvent> next() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !events_.empty() || closed_; });
    // Events still queued at shutdown are handed out first; nothing is returned once the queue is
    // empty.
    if (events_.empty()) return std::nullopt;
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      if (!running_) return;
      running_ = false;
    }
    // Called without mu_, which the worker needs in running() and push() to get to its end.
    worker_.stop();
    std::lock_guard lock(mu_);
    // Set after the worker has been stopped, so a waiting next() also gets the events it queued
    // last.
    closed_ = true;
    cv_.notify_all();
  }

 private:
  bool running() {
    std::lock_guard lock(mu_);
    return running_;
  }

  std::vector<uint32_t> addresses() const {
    std::vector<uint32_t> a;
    for (const auto& i : ifaces_) a.push_back(i.second);
    return a;
  }

  // Multicast through each chosen interface, and no other.
  void send_all(const std::string& packet) {
    // The outgoing interface is a setting of the socket, so it is changed before each send. Only
    // the worker sends, so no other thread can switch it in between. Failed sends are ignored, as
    // announcements repeat.
    for (const auto& [name, addr] : ifaces_) {
      in_addr ia{};
      ia.s_addr = htonl(addr);
      ::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &ia, sizeof ia);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(opt_.port);
      to.sin_addr.s_addr = htonl(GROUP);
      (void)::sendto(fd_.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  void push(BrowseEvent e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }

  void run() {
    using clock = std::chrono::steady_clock;
    auto ttl = static_cast<uint32_t>(opt_.ttl.count());
    auto announce = [&] { send_all(dns::announcement(service_, addresses(), ttl)); };
    announce();
    send_all(dns::query(SERVICE_TYPE));
    auto next_announce = clock::now() + std::chrono::seconds(1);
    int early = 2;  // a second announcement and query soon after start, as RFC 6762 asks
    char buf[9000];
    while (running()) {
      pollfd p{fd_.get(), POLLIN, 0};
      // The 200 ms limit lets a quiet network still reach the stop check, the next announcement
      // and the expiry below.
      if (::poll(&p, 1, 200) > 0) {
        char ctrl[256];
        iovec iov{buf, sizeof buf};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctrl;
        mh.msg_controllen = sizeof ctrl;
        ssize_t n = ::recvmsg(fd_.get(), &mh, 0);
        // Stays -1 when the system reports no interface, which matches no joined one, so the
        // packet is dropped.
        int ifindex = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            ifindex = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex;
        // Only packets that reached us on a chosen interface count.
        if (n > 0 && indexes_.count(ifindex)) handle(std::string_view(buf, static_cast<size_t>(n)));
      }
      auto now = clock::now();
      if (now >= next_announce) {
        announce();
        if (early > 0) send_all(dns::query(SERVICE_TYPE));
        // With a TTL of 120, announcements go out at about 0, 1, 3 and 5 seconds and then every
        // 60, and queries at 0, 1 and 3. Half the TTL renews our records before others drop them;
        // the minimum of 1 keeps a tiny TTL from announcing on every pass.
        next_announce = now + (early-- > 0 ? std::chrono::seconds(2) : std::chrono::seconds(std::max(1u, ttl / 2)));
      }
      expire(now);
    }
    send_all(dns::announcement(service_, addresses(), 0));  // goodbye
  }

  // Reports machines that went silent without a goodbye, once the TTL they last announced has run
  // out.
  void expire(std::chrono::steady_clock::time_point now) {
    for (auto it = seen_.begin(); it != seen_.end();) {
      if (it->second <= now) {
        BrowseEvent e;
        e.kind = BrowseEvent::Removed;
        e.full_name = it->first;
        push(std::move(e));
        it = seen_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Answers a query for our service type with a full announcement, or turns a response into
  // events. One packet must carry the PTR, SRV and TXT of an instance for it to resolve; nothing
  // is pieced together across packets.
  void handle(std::string_view packet) {
    auto m = parse(packet);
    if (!m) return;
    std::string type = util::ascii_lower(SERVICE_TYPE), mine = util::ascii_lower(full_name(service_));
    if (!m->response) {
      for (const auto& [name, qtype] : m->questions)
        if (name == type && (qtype == T_PTR || qtype == T_ANY)) {
          // Sent to the group, not to the asker alone, and once per packet however many questions
          // match.
          send_all(dns::announcement(service_, addresses(), static_cast<uint32_t>(opt_.ttl.count())));
          break;
        }
      return;
    }
    // Addresses are gathered first because A records may stand anywhere in the packet, before or
    // after the SRV that names their host.
    std::map<std::string, std::vector<uint32_t>> hosts;
    for (const auto& r : m->records)
      if (r.type == T_A) hosts[r.name].push_back(r.addr);
    for (const auto& r : m->records) {
      if (r.type != T_PTR || r.name != type || r.rdata_name == mine) continue;
      const std::string& inst = r.rdata_name;
      if (r.ttl == 0) {
        // A repeated goodbye, or one from an instance not known, makes no event.
        if (seen_.erase(inst)) {
          BrowseEvent e;
          e.kind = BrowseEvent::Removed;
          e.full_name = inst;
          push(std::move(e));
        }
        continue;
      }
      BrowseEvent e;
      e.full_name = inst;
      std::string target;
      uint32_t ttl = r.ttl;
      for (const auto& s : m->records) {
        if (s.name != inst) continue;
        if (s.type == T_SRV) {
          e.port = s.port;
          target = s.rdata_name;
          // The shorter life counts: a PTR of 120 s with an SRV of 60 s expires after 60.
          ttl = std::min(ttl, s.ttl);
        } else if (s.type == T_TXT) {
          for (const auto& kv : s.txt) {
            // Splits at the first '=', so "k=a=b" gives "k" and "a=b". When a key comes twice,
            // emplace keeps the first value.
            auto eq = kv.find('=');
            if (eq == std::string::npos) e.txt.emplace(kv, "");
            else e.txt.emplace(kv.substr(0, eq), kv.substr(eq + 1));
          }
        }
      }
      if (target.empty() || e.txt.empty()) continue;  // not resolved by this packet
      // May be empty: a target without A records in this packet still resolves, with no addresses.
      e.addresses = hosts[target];
      // Sorted and without repeats, so the same set of addresses gives the same list in whatever
      // order it was sent.
      std::sort(e.addresses.begin(), e.addresses.end());
      e.addresses.erase(std::unique(e.addresses.begin(), e.addresses.end()), e.addresses.end());
      // Each announcement extends the life and queues another Resolved event, even when nothing
      // changed, so consumers must expect repeats.
      seen_[inst] = std::chrono::steady_clock::now() + std::chrono::seconds(ttl);
      push(std::move(e));
    }
  }

  MdnsOptions opt_;
  ServiceInfo service_;
  std::vector<std::pair<std::string, uint32_t>> ifaces_;
  std::set<int> indexes_;
  Fd fd_;
  util::Worker worker_;
  std::map<std::string, std::chrono::steady_clock::time_point> seen_;  // worker only
  // Guards events_, running_ and closed_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<BrowseEvent> events_;
  bool running_ = false;
  bool closed_ = false;
};

}  // namespace

namespace dns {

// Builds one packet that holds all a browser needs to resolve the service, with names written out
// in full. A ttl of 0 makes it the goodbye that handle() reports as Removed.
std::string announcement(const ServiceInfo& s, const std::vector<uint32_t>& addrs, uint32_t ttl) {
  std::string o;
  put16(o, 0);
  put16(o, 0x8400);  // response, authoritative
  put16(o, 0);
  // Must equal the number of records written below: PTR, SRV and TXT plus one A per address, so 5
  // for two addresses.
  put16(o, static_cast<uint16_t>(3 + addrs.size()));
  put16(o, 0);
  put16(o, 0);
  std::string full = full_name(s), ptr, srv, txt;
  put_name(ptr, full);
  put_record(o, SERVICE_TYPE, T_PTR, CLASS_IN, ttl, ptr);
  // Priority and weight, both 0.
  put16(srv, 0);
  put16(srv, 0);
  put16(srv, s.port);
  put_name(srv, s.host);
  put_record(o, full, T_SRV, CLASS_IN | CACHE_FLUSH, ttl, srv);
  for (const auto& [k, v] : s.txt) {
    std::string kv = k + "=" + v;
    // A length byte holds at most 255, so the length and the text below are cut at the same point.
    txt.push_back(static_cast<char>(std::min<size_t>(kv.size(), 255)));
    txt.append(kv, 0, 255);
  }
  put_record(o, full, T_TXT, CLASS_IN | CACHE_FLUSH, ttl, txt);
  for (uint32_t a : addrs) {
    std::string rd;
    put32(rd, a);
    put_record(o, s.host, T_A, CLASS_IN | CACHE_FLUSH, ttl, rd);
  }
  return o;
}

// A header that counts one question, then that question: the PTR records of the service type.
std::string query(const std::string& service_type) {
  std::string o;
  put16(o, 0);
  put16(o, 0);
  put16(o, 1);
  put16(o, 0);
  put16(o, 0);
  put16(o, 0);
  put_name(o, service_type);
  put16(o, T_PTR);
  put16(o, CLASS_IN);
  return o;
}

}  // namespace dns

std::vector<std::pair<std::string, uint32_t>> choose_interfaces(const std::vector<InterfaceAddr>& all,
                                                                const MdnsOptions& o) {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const auto& i : all) {
    if (!i.up) continue;
    if (!o.interfaces.empty()) {
      // A name given in the options overrides the loopback and multicast tests, but the interface
      // must still be up.
      if (std::find(o.interfaces.begin(), o.interfaces.end(), i.name) == o.interfaces.end()) continue;
    } else if (i.loopback || !i.multicast) {
      continue;
    }
    // An interface with several addresses appears once per address in the list; the first one met
    // is kept.
    bool dup = std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == i.name; });
    if (!dup) out.emplace_back(i.name, i.addr);
  }
  return out;
}

Result<std::vector<std::pair<std::string, uint32_t>>> mdns_interfaces(const MdnsOptions& o) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) < 0) return Err(sys_error(errno));
  std::vector<InterfaceAddr> all;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Entries can lack an address or carry another family, such as IPv6, and the cast below is
    // valid for AF_INET alone.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    // The name is copied into a string here, so nothing points into the system's list once it is
    // freed.
    all.push_back({i->ifa_name, ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr),
                   (i->ifa_flags & IFF_UP) != 0, (i->ifa_flags & IFF_LOOPBACK) != 0,
                   (i->ifa_flags & IFF_MULTICAST) != 0});
  }
  ::freeifaddrs(list);
  return choose_interfaces(all, o);
}

// Opens no socket and starts no thread; that waits for start().
std::unique_ptr<Discovery> make_mdns(MdnsOptions o) { return std::make_unique<Mdns>(std::move(o)); }

}  // namespace mesh

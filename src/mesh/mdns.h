// Discovery of mesh machines on the local network: a small mDNS responder
// and browser of ours (RFC 6762/6763 subset: PTR, SRV, TXT and A records of
// one service type), bound to chosen interfaces only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace mesh {

inline constexpr const char* SERVICE_TYPE = "_parlavo._tcp.local.";

struct ServiceInfo {
  std::string instance;  // "parlavo-0123456789abcdef"
  std::string host;      // "parlavo-0123456789abcdef.local."
  uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // in order
};

struct BrowseEvent {
  enum Kind { Resolved, Removed } kind = Resolved;
  std::string full_name;  // "parlavo-….​_parlavo._tcp.local."
  std::map<std::string, std::string> txt;
  std::vector<uint32_t> addresses;  // IPv4, host order
  uint16_t port = 0;
};

// What the node needs of discovery; tests put their own behind it.
class Discovery {
 public:
  virtual ~Discovery() = default;
  // Registers the service and starts browsing its type.
  virtual Status start(const ServiceInfo& service) = 0;
  // The next event; nothing once shut down.
  virtual std::optional<BrowseEvent> next() = 0;
  virtual void shutdown() = 0;
};

struct MdnsOptions {
  // Interface names to work on; empty: every IPv4 multicast interface that is
  // up and not loopback.
  std::vector<std::string> interfaces;
  uint16_t port = 5353;
  std::chrono::seconds ttl{120};
};

// One IPv4 address of an interface, as the system lists it.
struct InterfaceAddr {
  std::string name;
  uint32_t addr = 0;  // host order
  bool up = false, loopback = false, multicast = false;
};

// The interfaces chosen for the options, as (name, IPv4 address in host order).
Result<std::vector<std::pair<std::string, uint32_t>>> mdns_interfaces(const MdnsOptions& o);
// The same choice made from a given list: the first address of each interface.
std::vector<std::pair<std::string, uint32_t>> choose_interfaces(const std::vector<InterfaceAddr>& all,
                                                                const MdnsOptions& o);

std::unique_ptr<Discovery> make_mdns(MdnsOptions o);

// DNS messages, exposed for tests.
namespace dns {
std::string announcement(const ServiceInfo& s, const std::vector<uint32_t>& addrs, uint32_t ttl);
std::string query(const std::string& service_type);
}  // namespace dns

}  // namespace mesh

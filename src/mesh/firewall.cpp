#include "mesh/firewall.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

extern char** environ;

namespace firewall {

namespace {

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string all = path;
  size_t at = 0;
  while (at <= all.size()) {
    size_t colon = all.find(':', at);
    if (colon == std::string::npos) colon = all.size();
    std::string dir = all.substr(at, colon - at);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    at = colon + 1;
  }
  return false;
}

bool ok(const Ran& r) { return r.started && r.code && *r.code == 0; }

std::string rule(uint16_t port) { return fmt::format("{}/tcp", port); }

// The lines of `ufw status` that let the port in.
bool ufw_allows(const std::string& text, uint16_t port) {
  std::string want = rule(port), bare = std::to_string(port);
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    bool ours = line.rfind(want, 0) == 0 || (line.rfind(bare, 0) == 0 && line.size() > bare.size() && line[bare.size()] == ' ');
    if (ours && line.find("ALLOW") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

util::Json to_json(const FirewallStatus& s) {
  util::Json j;
  j["kind"] = s.kind;
  j["active"] = s.active;
  j["opened"] = s.opened;
  j["canOpen"] = s.canOpen;
  j["command"] = s.command;
  j["port"] = s.port;
  j["note"] = s.note;
  return j;
}

Ran run(const std::vector<std::string>& argv) {
  Ran r;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) < 0) return r;
  if (::pipe2(err, O_CLOEXEC) < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc == 0) {
    r.started = true;
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0 && ::poll(p, 2, -1) >= 0) {
      for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n > 0) (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        else {
          p[i].fd = -1;
          --open_fds;
        }
      }
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st)) r.code = WEXITSTATUS(st);
  } else {
    r.err = std::strerror(rc);
  }
  ::close(out[0]);
  ::close(err[0]);
  return r;
}

FirewallStatus status(uint16_t port) {
  FirewallStatus s;
  s.port = port;
  s.canOpen = on_path("pkexec");
  if (on_path("ufw")) {
    s.kind = "ufw";
    s.command = fmt::format("sudo ufw allow {}", rule(port));
    auto r = run({"ufw", "status"});
    if (ok(r)) {
      s.active = r.out.find("Status: active") != std::string::npos;
      s.opened = !s.active || ufw_allows(r.out, port);
    } else {
      // ufw answers only to root: the state is unknown, so offer the rule rather than claim it is open.
      s.active = true;
      s.opened = false;
    }
  } else if (on_path("firewall-cmd")) {
    s.kind = "firewalld";
    s.command = fmt::format("sudo firewall-cmd --permanent --add-port={0} && sudo firewall-cmd --reload", rule(port));
    auto st = run({"firewall-cmd", "--state"});
    s.active = ok(st) && st.out.find("running") != std::string::npos;
    s.opened = !s.active || ok(run({"firewall-cmd", "--query-port=" + rule(port)}));
  } else {
    // Nothing we can drive; the state of any other firewall needs root to read.
    s.kind = "none";
    s.opened = true;
    s.canOpen = false;
    std::vector<std::string> present;
    if (on_path("nft")) present.push_back("nftables");
    if (on_path("iptables")) present.push_back("iptables");
    if (present.empty()) {
      s.note = fmt::format(
          "No firewall tool (ufw or firewalld) was found. If this computer has a firewall, let TCP port {} in.", port);
    } else {
      bool both = present.size() == 2;
      s.note = fmt::format(
          "No ufw or firewalld was found, but {} {} installed. If {} rules keep connections out, let TCP port {} in.",
          util::join(present, " and "), both ? "are" : "is", both ? "their" : "its", port);
      s.command = present[0] == "nftables"
                      ? fmt::format("sudo nft add rule inet filter input tcp dport {} accept", port)
                      : fmt::format("sudo iptables -I INPUT -p tcp --dport {} -j ACCEPT", port);
    }
  }
  return s;
}

Result<FirewallStatus> open(const std::filesystem::path& mesh_folder, uint16_t port) {
  auto s = status(port);
  if (!s.active || s.opened) return s;
  if (!s.canOpen) return Err("pkexec is not installed; run this in a terminal: {}", s.command);
  std::vector<std::vector<std::string>> steps;
  if (s.kind == "ufw") steps = {{"pkexec", "ufw", "allow", rule(port)}};
  else steps = {{"pkexec", "firewall-cmd", "--permanent", "--add-port=" + rule(port)}, {"pkexec", "firewall-cmd", "--reload"}};
  for (const auto& step : steps) {
    auto r = run(step);
    if (!r.started) return Err(r.err);
    std::string err(util::trim(r.err));
    util::log_raw(fmt::format("[firewall] {} → {} {}", s.kind, r.code ? fmt::format("Some({})", *r.code) : "None",
                              util::escape_control(err)));
    if (!ok(r)) {
      // pkexec: 126 when the prompt was dismissed or not authorised, 127 when it could not ask.
      if ((r.code && (*r.code == 126 || *r.code == 127)) || util::to_lower(err).find("cancel") != std::string::npos)
        return Err("cancelled");
      return Err(err.empty() ? fmt::format("{} failed", step[1]) : err);
    }
  }
  (void)util::write_atomic(mesh_folder / "firewall-opened", std::to_string(port), 0600);
  return status(port);
}

}  // namespace firewall

/*
 * Finds out which firewall tool is installed, whether it lets a TCP port in, and adds the rule on
 * request. status() only queries, without asking for rights; open() starts from its answer, runs
 * the needed steps through pkexec and then returns a new status. Both go through run(), which
 * folds start failures, timeouts and exit codes into one Ran that ok() judges.
 */
#include "mesh/firewall.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "util/files.h"
#include "util/log.h"
#include "util/process.h"
#include "util/record.h"
#include "util/text.h"

namespace firewall {

namespace {

// Walks the PATH entries and skips empty ones. For "/usr/bin:/bin" the starts are 0 and 9, then
// 14, which is past the size of 13 and ends the loop.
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

constexpr auto kToolLimit = std::chrono::seconds(30);
constexpr auto kPromptLimit = std::chrono::seconds(300);

// A timeout leaves code empty, so it counts as a failure just like a non-zero exit.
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
    // A rule may be listed with or without its protocol. For port 4000 both "4000/tcp" and "4000 "
    // match at the start of the line, while "40001/tcp" and "4000/udp" don't.
    bool ours = line.rfind(want, 0) == 0 || (line.rfind(bare, 0) == 0 && line.size() > bare.size() && line[bare.size()] == ' ');
    if (ours && line.find("ALLOW") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

namespace {
constexpr util::Field<FirewallStatus> kFirewallStatusFields[] = {
    util::write_only<&FirewallStatus::kind>("kind"),
    util::write_only<&FirewallStatus::active>("active"),
    util::write_only<&FirewallStatus::opened>("opened"),
    util::write_only<&FirewallStatus::canOpen>("canOpen"),
    util::write_only<&FirewallStatus::command>("command"),
    util::write_only<&FirewallStatus::port>("port"),
    util::write_only<&FirewallStatus::note>("note"),
};
}  // namespace

util::Json to_json(const FirewallStatus& s) { return util::write_record(s, kFirewallStatusFields); }

// Needs at least the program name in argv, since argv[0] is read unchecked. If the program can't
// be started, started stays false and err holds the system's reason.
Ran run(const std::vector<std::string>& argv) {
  // pkexec waits while the user answers its prompt; the tools alone answer at once.
  const auto limit = argv[0] == "pkexec" ? kPromptLimit : kToolLimit;
  util::ProcessOptions opt;
  opt.search_path = true;
  opt.timeout = limit;
  Ran r;
  auto p = util::run_process(argv[0], {argv.begin() + 1, argv.end()}, opt);
  if (!p) {
    r.err = std::strerror(p.error());
    return r;
  }
  r.started = true;
  r.out = std::move(p->out);
  r.err = std::move(p->err);
  // The timeout message replaces whatever the program wrote to its error output.
  if (p->timed_out) r.err = fmt::format("{} did not finish within {} s", argv[0], limit.count());
  else if (p->status >= 0) r.code = p->status;
  return r;
}

// ufw is tried first, so on a machine with both tools firewalld is not asked. A firewall that is
// off counts as opened.
FirewallStatus status(uint16_t port) {
  FirewallStatus s;
  s.port = port;
  s.canOpen = on_path("pkexec");
  if (on_path("ufw")) {
    s.kind = "ufw";
    s.command = fmt::format("sudo ufw allow {}", rule(port));
    auto r = run({"ufw", "status"});
    if (ok(r)) {
      // "Status: inactive" doesn't contain this text, so the search tells the two states apart.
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
    // The text "not running" contains "running" too, so the exit code has to be zero as well.
    s.active = ok(st) && st.out.find("running") != std::string::npos;
    // The query runs only when firewalld is active; its exit code is the answer.
    s.opened = !s.active || ok(run({"firewall-cmd", "--query-port=" + rule(port)}));
  } else {
    // Nothing we can drive; the state of any other firewall needs root to read.
    s.kind = "none";
    // With active left false, this makes open() return early without trying to run a tool.
    s.opened = true;
    s.canOpen = false;
    std::vector<std::string> present;
    if (on_path("nft")) present.push_back("nftables");
    if (on_path("iptables")) present.push_back("iptables");
    if (present.empty()) {
      s.note = fmt::format(
          "No firewall tool (ufw or firewalld) was found. If this computer has a firewall, let TCP port {} in.", port);
    } else {
      // The list holds at most two names, so this picks the plural wording. The suggested command
      // is for nftables when both are present.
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
  // Also the way out when no supported tool exists; the caller then finds the advice in note.
  if (!s.active || s.opened) return s;
  if (!s.canOpen) return Err("pkexec is not installed; run this in a terminal: {}", s.command);
  // A permanent firewalld rule doesn't touch the running configuration, so the reload must follow
  // the add. ufw needs a single step.
  std::vector<std::vector<std::string>> steps;
  if (s.kind == "ufw") steps = {{"pkexec", "ufw", "allow", rule(port)}};
  else steps = {{"pkexec", "firewall-cmd", "--permanent", "--add-port=" + rule(port)}, {"pkexec", "firewall-cmd", "--reload"}};
  // Stops at the first failing step, so the marker file is written only after all of them succeed.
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
      // With no error text, the tool is named instead: step[1] is the program after pkexec, giving
      // for example "ufw failed".
      return Err(err.empty() ? fmt::format("{} failed", step[1]) : err);
    }
  }
  (void)util::write_atomic(mesh_folder / "firewall-opened", std::to_string(port), 0600);
  return status(port);
}

}  // namespace firewall

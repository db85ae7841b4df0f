/*
 * Reads a fixed set of kernel, distribution and environment sources and condenses them into one
 * record for the `system_info` command. The work is in two halves: collect() touches the system
 * and fills a Sources, then from_sources() works on those texts and values alone, so parsing can
 * be tried with any machine's files. The text parsers share each_field() and turn a missing file
 * or key into a fallback value instead of an error. No state is kept between calls.
 */
#include "app/sysinfo.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>
#include <utility>

#include "core/dispatcher.h"
#include "util/files.h"
#include "util/record.h"
#include "util/tasks.h"
#include "util/text.h"

namespace sysinfo {

namespace fs = std::filesystem;

namespace {

// Calls fn(key, value) for every "key <sep> value" line, both trimmed.
template <class F>
void each_field(std::string_view text, char sep, F&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline; npos + 1 would wrap to 0 and hand the same text back for
    // ever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t at = line.find(sep);
    if (at == std::string_view::npos) continue;
    // Only the first separator splits, so a value may contain more of them. fn returns false to
    // end the scan; its views point into the caller's text and must be copied to be kept.
    if (!fn(util::trim(line.substr(0, at)), util::trim(line.substr(at + 1)))) return;
  }
}

// The whole string must be a decimal number: empty text, a sign, a trailing character ("12x") or a
// value beyond 64 bits gives none.
std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string cpu_name(const std::optional<std::string>& cpuinfo) {
  if (!cpuinfo) return "Linux";
  // x86 names the model; many ARM kernels only the board.
  for (std::string_view want : {"model name", "Hardware", "Processor"}) {
    // Each key gets its own pass over the text, so the order of the list decides, not the order of
    // lines in the file.
    std::string found;
    each_field(*cpuinfo, ':', [&](std::string_view k, std::string_view v) {
      if (k != want || v.empty()) return true;
      found = v;
      return false;
    });
    if (!found.empty()) return found;
  }
  return "Linux";
}

double memory_gb(const std::optional<std::string>& meminfo) {
  if (!meminfo) return 0;
  std::optional<uint64_t> kib;
  each_field(*meminfo, ':', [&](std::string_view k, std::string_view v) {
    if (k != "MemTotal") return true;
    if (v.ends_with("kB")) v = util::trim(v.substr(0, v.size() - 2));
    kib = parse_u64(v);
    return false;
  });
  if (!kib) return 0;
  // MemTotal counts KiB: 16314536 kB is 15.5588 GiB, which becomes 15.6.
  double gib = static_cast<double>(*kib) * 1024.0 / 1073741824.0;
  return std::round(gib * 10.0) / 10.0;  // halves away from zero
}

// Distinct (package, core) pairs; none when the kernel does not say.
std::optional<uint64_t> physical_cores(const std::optional<std::string>& cpuinfo) {
  if (!cpuinfo) return std::nullopt;
  std::set<std::pair<std::string, std::string>> cores;
  std::string package;
  each_field(*cpuinfo, ':', [&](std::string_view k, std::string_view v) {
    // A "core id" is paired with the latest "physical id" above it, since core numbers repeat
    // across packages. Hardware threads of one core give the same pair and the set keeps one: 2
    // packages of 4 cores with 2 threads each list 16 processors but count 8.
    if (k == "physical id") package = v;
    else if (k == "core id") cores.emplace(package, v);
    return true;
  });
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

std::string os_version(const std::optional<std::string>& os_release) {
  if (!os_release) return "";
  std::string version;
  each_field(*os_release, '=', [&](std::string_view k, std::string_view v) {
    if (k != "VERSION_ID") return true;
    // The size check keeps a lone quote from matching itself as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash yields the character after it; one at the very end stays as it is.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      version += v[i];
    }
    return false;
  });
  return version;
}

std::optional<std::string> read_text(const fs::path& p) {
  auto r = util::read_file(p);
  if (!r) return std::nullopt;
  return std::move(*r);
}

bool socket_at(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// PulseAudio's native socket (PipeWire serves it too); monitor sources
// capture what is playing.
bool audio_server() {
  if (const char* s = std::getenv("PULSE_SERVER"); s && *s) return true;
  // Once set and not empty, this folder alone decides; the /run/user path is tried only without
  // it.
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) return socket_at(fs::path(r) / "pulse" / "native");
  return socket_at(fs::path("/run/user") / std::to_string(::getuid()) / "pulse" / "native");
}

std::optional<std::string> nvidia_gpu() {
  std::error_code ec;
  fs::directory_iterator it("/proc/driver/nvidia/gpus", ec), end;
  std::optional<std::string> name;
  // Without the driver the folder cannot be opened, ec is set and the loop never runs. An entry
  // with no readable model is passed over for the next.
  for (; !ec && it != end; it.increment(ec)) {
    auto info = read_text(it->path() / "information");
    if (!info) continue;
    each_field(*info, ':', [&](std::string_view k, std::string_view v) {
      if (k != "Model" || v.empty()) return true;
      name = std::string(v);
      return false;
    });
    if (name) break;
  }
  return name;
}

}  // namespace

namespace {
// A new SystemInfo member reaches the JSON only through a row here.
constexpr util::Field<SystemInfo> kSystemInfoFields[] = {
    util::write_only<&SystemInfo::os>("os"),
    util::write_only<&SystemInfo::arch>("arch"),
    util::write_only<&SystemInfo::cpu>("cpu"),
    util::write_only<&SystemInfo::memory_gb>("memoryGb"),
    util::write_only<&SystemInfo::cores>("cores"),
    util::write_only<&SystemInfo::os_version>("osVersion"),
    util::write_only<&SystemInfo::mlx>("mlx"),
    util::write_only<&SystemInfo::loopback>("loopback"),
    util::write_only<&SystemInfo::nvidia_gpu>("nvidiaGpu"),
};
}  // namespace

util::Json to_json(const SystemInfo& s) { return util::write_record(s, kSystemInfoFields); }

SystemInfo from_sources(const Sources& src) {
  SystemInfo s;
  s.os = "linux";
  s.arch = src.machine;
  s.cpu = cpu_name(src.cpuinfo);
  s.memory_gb = memory_gb(src.meminfo);
  // Without core ids in cpuinfo, the count falls back to the CPUs open to this process.
  s.cores = physical_cores(src.cpuinfo).value_or(src.parallelism);
  s.os_version = os_version(src.os_release);
  s.mlx = true;
  s.loopback = src.audio_server;
  s.nvidia_gpu = src.nvidia_gpu;
  return s;
}

SystemInfo collect() {
  Sources src;
  struct utsname u;
  src.machine = ::uname(&u) == 0 ? u.machine : "";
  src.cpuinfo = read_text("/proc/cpuinfo");
  src.meminfo = read_text("/proc/meminfo");
  src.os_release = read_text("/etc/os-release");
  if (!src.os_release) src.os_release = read_text("/usr/lib/os-release");
  src.nvidia_gpu = nvidia_gpu();
  src.parallelism = util::available_processors().value_or(1);
  src.audio_server = audio_server();
  return from_sources(src);
}

void register_commands(dispatch::Dispatcher& d) {
  // Never an error: a failed worker is followed by one direct attempt.
  d.on("system_info", [](dispatch::Ctx&) -> Result<SystemInfo> {
    // An empty result means the worker failed, not a probe, so collecting again from the start is
    // enough.
    if (auto info = util::run_blocking([] { return collect(); })) return std::move(*info);
    return collect();
  });
}

}  // namespace sysinfo

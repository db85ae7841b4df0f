// What the machine is: operating system, processor, memory, cores, system
// version and the capabilities the front end picks models by. Read from the
// system each time; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json.h"

namespace dispatch { class Dispatcher; }

namespace sysinfo {

struct SystemInfo {
  std::string os;                         // "linux"
  std::string arch;                       // the kernel's machine name, e.g. "x86_64"
  std::string cpu;                        // the processor's model name; "Linux" when unreadable
  double memory_gb = 0;                   // physical memory in GiB, one decimal; 0 when unreadable
  uint64_t cores = 1;                     // physical cores, else the parallelism the process gets
  std::string os_version;                 // the distribution's VERSION_ID, e.g. "12"; "" when unknown
  bool mlx = true;                        // MLX models run (on the CPU stand-in here)
  bool loopback = false;                  // the system's audio output can be captured
  std::optional<std::string> nvidia_gpu;  // the NVIDIA GPU's model name, if the driver shows one
};

// Keys in this order: os, arch, cpu, memoryGb, cores, osVersion, mlx, loopback, nvidiaGpu.
util::Json to_json(const SystemInfo& s);

// Never fails: every probe that fails gives its fallback.
SystemInfo collect();

// What collect reads, as texts, so the reading can be tried on other machines' files.
struct Sources {
  std::string machine;                    // uname's machine
  std::optional<std::string> cpuinfo;     // /proc/cpuinfo
  std::optional<std::string> meminfo;     // /proc/meminfo
  std::optional<std::string> os_release;  // /etc/os-release (or /usr/lib/os-release)
  std::optional<std::string> nvidia_gpu;  // "Model" of the first /proc/driver/nvidia/gpus/*/information
  uint64_t parallelism = 1;               // CPUs this process may run on
  bool audio_server = false;              // a PulseAudio (or PipeWire) server is reachable
};
SystemInfo from_sources(const Sources& src);

void register_commands(dispatch::Dispatcher& d);

}  // namespace sysinfo

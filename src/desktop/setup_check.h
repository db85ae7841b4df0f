// The setup guide's checklist (system, sound server, permissions, tools),
// opening the settings that fix a step, and proving that the system's audio
// output can be captured.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace setup_check {

// What the shell's system information says (os, version, flags).
struct System {
  std::string os, os_version;
  bool mlx = false, loopback = false;
};
using SystemSource = std::function<System()>;

struct SetupStatus {
  std::string os, os_version;
  bool apple_silicon = false, loopback_os = false;
  std::optional<std::string> default_output, virtual_mic;
  std::string microphone;  // "granted", "denied", ... or "unknown"
  std::optional<bool> accessibility, screen_recording, input_monitoring;
  std::optional<bool> pactl, tesseract;  // tesseract: text recognition loads a language
  std::optional<std::vector<std::string>> tesseract_languages;  // what it loaded (Tesseract codes), none when not ready
  std::optional<std::string> screenshot_tool;
};
util::Json to_json(const SetupStatus& s);

struct AudioTest {
  uint64_t samples = 0, nonzero = 0;
  float peak = 0;
  bool heard = false;  // peak > 0.0001
};
util::Json to_json(const AudioTest& t);

SetupStatus collect(const System& sys);

// Whether the machine (uname's machine, /proc/cpuinfo) is an Apple Silicon one.
bool apple_silicon(std::string_view machine, std::string_view cpuinfo);

// The settings page for a step of the guide.
Status setup_open_settings(const std::string& target);
void open_accessibility_settings();

// Listens to the system's audio output for two seconds.
Result<AudioTest> probe_system_audio();

}  // namespace setup_check

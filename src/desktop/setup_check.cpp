#include "desktop/setup_check.h"

#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "live/loopback.h"
#include "live/voice_out.h"
#include "platform/accessibility.h"
#include "platform/ocr.h"
#include "platform/opener.h"
#include "util/record.h"

namespace setup_check {

namespace {

// The desktop's settings panels (GNOME's control centre, else the address
// handed to xdg-open).
struct Target {
  const char* name;
  const char* panel;  // gnome-control-center panel
};
constexpr Target kTargets[] = {
    {"sound", "sound"},          {"screen", "privacy"},         {"systemAudio", "privacy"},
    {"microphone", "privacy"},   {"accessibility", "universal-access"}, {"inputMonitoring", "privacy"},
    {"blackhole", nullptr},
};
// A virtual microphone on Linux is a null sink of the sound server.
constexpr const char* kVirtualMicPage =
    "https://www.freedesktop.org/wiki/Software/PulseAudio/Documentation/User/Modules/#module-null-sink";

// xdg-open knows no address for a settings pane: without GNOME's control
// centre there is nothing to open.
Status open_panel(const char* panel) {
  auto gcc = platform::opener::find_program("gnome-control-center");
  if (!gcc) return Err("No settings application to open (gnome-control-center is not installed)");
  return platform::opener::start(*gcc, {panel});
}

std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

namespace {
constexpr util::Field<SetupStatus> kSetupStatusFields[] = {
    util::write_only<&SetupStatus::os>("os"),
    util::write_only<&SetupStatus::os_version>("osVersion"),
    util::write_only<&SetupStatus::apple_silicon>("appleSilicon"),
    util::write_only<&SetupStatus::loopback_os>("loopbackOs"),
    util::write_only<&SetupStatus::default_output>("defaultOutput"),
    util::write_only<&SetupStatus::virtual_mic>("virtualMic"),
    util::write_only<&SetupStatus::microphone>("microphone"),
    util::write_only<&SetupStatus::accessibility>("accessibility"),
    util::write_only<&SetupStatus::screen_recording>("screenRecording"),
    util::write_only<&SetupStatus::input_monitoring>("inputMonitoring"),
    util::write_only<&SetupStatus::pactl>("pactl"),
    util::write_only<&SetupStatus::tesseract>("tesseract"),
    util::write_only<&SetupStatus::tesseract_languages>("tesseractLanguages"),
    util::write_only<&SetupStatus::screenshot_tool>("screenshotTool"),
};
}  // namespace

util::Json to_json(const SetupStatus& s) { return util::write_record(s, kSetupStatusFields); }

namespace {
constexpr util::Field<AudioTest> kAudioTestFields[] = {
    util::write_only<&AudioTest::samples>("samples"),
    util::write_only<&AudioTest::nonzero>("nonzero"),
    util::write_only<&AudioTest::peak>("peak"),
    util::write_only<&AudioTest::heard>("heard"),
};
}  // namespace

util::Json to_json(const AudioTest& t) { return util::write_record(t, kAudioTestFields); }

SetupStatus collect(const System& sys) {
  SetupStatus s;
  s.os = sys.os;
  s.os_version = sys.os_version;
  // The MLX stand-in runs everywhere; the machine itself says what it is.
  struct utsname u;
  s.apple_silicon = ::uname(&u) == 0 && apple_silicon(u.machine, read_file("/proc/cpuinfo"));
  s.loopback_os = sys.loopback;
  // The same listing the voice output offers; a failed listing leaves both null.
  if (auto devices = voice_out::list_devices()) {
    for (const auto& out : devices->outputs)
      if (out.is_default) {
        s.default_output = out.name;
        break;
      }
    s.virtual_mic = devices->virtual_mic_name;
  }
  // Linux has no per-application microphone, screen or key grants: the
  // sound server and the X server decide.
  s.microphone = "unknown";
  bool x11 = platform::accessibility_trusted();
  s.screenshot_tool = platform::opener::screenshot_tool();
  s.accessibility = x11;
  s.screen_recording = x11 && s.screenshot_tool.has_value();  // the capture runs that tool on the display
  s.input_monitoring = x11;
  s.pactl = platform::opener::find_program("pactl").has_value();
  // Ready only when the library really loads a language (the engine is kept for later).
  auto langs = platform::ocr::loaded_languages();
  s.tesseract = langs.has_value();
  if (langs) s.tesseract_languages = *langs;
  return s;
}

bool apple_silicon(std::string_view machine, std::string_view cpuinfo) {
  if (machine != "aarch64" && machine != "arm64") return false;
  // Apple's implementer code in the CPU's identification register.
  for (size_t at = cpuinfo.find("CPU implementer"); at != std::string_view::npos;
       at = cpuinfo.find("CPU implementer", at + 1)) {
    auto line = cpuinfo.substr(at, cpuinfo.find('\n', at) - at);
    if (line.ends_with("0x61")) return true;
  }
  return false;
}

Status setup_open_settings(const std::string& target) {
  for (const auto& t : kTargets) {
    if (target != t.name) continue;
    if (!t.panel) {
      auto xdg = platform::opener::find_program("xdg-open");
      if (!xdg) return Err("xdg-open is not installed");
      return platform::opener::start(*xdg, {kVirtualMicPage});
    }
    return open_panel(t.panel);
  }
  return Err("unknown settings target: {}", target);
}

void open_accessibility_settings() { (void)open_panel("universal-access"); }

// Two seconds of the output mix through the captions' own capture.
Result<AudioTest> probe_system_audio() {
  loopback::ChunkChannel chunks;
  auto capture = loopback::start_source(loopback::CaptureSource::loopback(), chunks.sender());
  if (!capture) return Err("System audio cannot be captured: {}", capture.error());
  AudioTest t;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  loopback::Chunk chunk;
  for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const auto got = chunks.recv_for(chunk, left);
    if (got == loopback::ChunkChannel::Recv::Closed) break;  // the capture ended early
    if (got != loopback::ChunkChannel::Recv::Value) continue;
    t.samples += chunk.size();
    for (float v : chunk) {
      if (v == 0.0f) continue;
      ++t.nonzero;
      t.peak = std::max(t.peak, std::fabs(v));
    }
  }
  capture->stop();
  t.heard = t.peak > 1e-4f;
  return t;
}

}  // namespace setup_check

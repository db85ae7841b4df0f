// Location questions and the nearest-place search on generated tables;
// the setup checks, with the system-audio probe on a private PulseAudio.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "desk_support.h"
#include "desktop/location.h"
#include "desktop/setup_check.h"
#include "live/voice_out.h"
#include "platform/ocr.h"
#include "test_support.h"

extern char** environ;

namespace {

using util::Json;

void write_gz(const std::filesystem::path& p, const std::string& text) {
  gzFile f = gzopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
  gzclose(f);
}

// Degrees of latitude for a distance along a meridian (the Earth of 12742 km).
double deg_for_km(double km) { return km / 6371.0 * 180.0 / M_PI; }

// The geography folder is set once per process, as at start-up.
const TempDir& geo() {
  static TempDir dir;
  static bool made = [] {
    // Two towns 0.2° apart on the equator (a tie half-way), one far north
    // whose region has its own name, and rows that must be skipped.
    write_gz(dir.path / "places.tsv.gz",
             "Westtown\t0\t-0.1\tVN\t44\n"
             "Easttown\t0\t0.1\tVN\t44\n"
             "short row\t1\t2\n"
             "Badlat\tnorth\t0\tVN\t44\n"
             "Hanoi\t21.0245\t105.8412\tVN\t44\textra\r\n");
    write_gz(dir.path / "admin1.tsv.gz", "VN.44\tHanoi\nno tab here\nVN.45\tFirst\nVN.45\tSecond\n");
    location::set_geo_dir(dir.path);
    location::set_geo_dir("/elsewhere");  // a second setting is ignored
    return true;
  }();
  (void)made;
  return dir;
}

TEST(Location, Questions) {
  for (const char* yes : {"WHERE AM I", "Bạn ở đâu thế?", "anything NEARBY?", "THÀNH PHỐ NÀO vậy", "whereami? no: where am i"})
    EXPECT_TRUE(location::asks_location(yes)) << yes;
  for (const char* no : {"where is the station", "hello", ""}) EXPECT_FALSE(location::asks_location(no)) << no;
}

TEST(Location, NearestWithinFiftyKilometres) {
  geo();
  struct Case {
    double lat, lon;
    std::optional<std::string> name;
  };
  double edge = deg_for_km(49.9), beyond = deg_for_km(50.1);
  for (auto c : {Case{edge, -0.1, "Westtown"}, Case{-edge, 0.1, "Easttown"}, Case{beyond, -0.1, std::nullopt},
                 Case{0, 0, "Westtown"} /* a tie: the earlier row */, Case{21.03, 105.84, "Hanoi"}}) {
    auto n = location::nearest(c.lat, c.lon);
    EXPECT_EQ(n ? std::optional(n->name) : std::nullopt, c.name) << c.lat << "," << c.lon;
  }
  auto w = location::nearest(0, -0.1);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->region, "Hanoi");
  EXPECT_EQ(w->country, "Vietnam");  // from the time-zone database
}

TEST(Location, DescribeFormsAndTheCache) {
  geo();
  setenv("TZ", "UTC", 1);
  tzset();
  // A region with the town's own name is not repeated.
  EXPECT_EQ(location::describe_fix({21.0245, 105.8412, 35.4, 3600 * 9 + 60 * 5}),
            "near Hanoi, Vietnam (±35 m, at 09:05; 21.0245, 105.8412)");
  EXPECT_EQ(location::describe_fix({0, -0.1, 1200, 0}), "near Westtown, Hanoi, Vietnam (±1200 m, at 00:00; 0.0000, -0.1000)");
  EXPECT_EQ(location::describe_fix({10, 10, 5, 0}), "10.0000, 10.0000 (±5 m, at 00:00; no known town nearby)");

  int calls = 0;
  auto denied = [&]() -> Result<location::Fix> {
    ++calls;
    return Err("Location is turned off for Parlavo (GeoClue refused it: Settings → Privacy → Location Services)");
  };
  EXPECT_EQ(location::describe(denied),
            "unknown — Location is turned off for Parlavo (GeoClue refused it: Settings → Privacy → Location Services)");
  // The second position is never asked for: the first is still fresh.
  auto fix = [&]() -> Result<location::Fix> {
    return ++calls == 2 ? location::Fix{21.0245, 105.8412, 10, 0} : location::Fix{10, 10, 5, 0};
  };
  EXPECT_EQ(location::describe(fix), "near Hanoi, Vietnam (±10 m, at 00:00; 21.0245, 105.8412)");
  EXPECT_EQ(location::describe(fix), "near Hanoi, Vietnam (±10 m, at 00:00; 21.0245, 105.8412)");
  EXPECT_EQ(calls, 2);  // errors are not cached; a fix is
}

// Without a system bus, or without GeoClue on it, the answer says so.
TEST(Location, WithoutALocationServiceTheAnswerSaysWhy) {
  struct Case {
    std::string bus, answer;
  };
  PrivateBus bus;
  ASSERT_TRUE(bus.started());
  for (const auto& c : {Case{"unix:path=/nonexistent/bus", "no location service: the system bus cannot be reached"},
                        Case{bus.address(), "no location service: GeoClue is not running on the system bus"}}) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", c.bus.c_str(), 1);
    auto f = location::platform_fix();
    EXPECT_EQ(f ? std::string("a fix") : f.error(), c.answer) << c.bus;
  }
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// A private PulseAudio with one null sink, reached through PULSE_SERVER.
class Pulse {
 public:
  Pulse() {
    std::string sock = (dir_.path / "native").string();
    ::setenv("PULSE_RUNTIME_PATH", dir_.path.c_str(), 1);
    ::setenv("PULSE_STATE_PATH", dir_.path.c_str(), 1);
    util::ChildOptions o;
    o.search_path = true;
    o.out = util::Stream::inherit;
    auto c = util::Child::start("pulseaudio",
                                {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm", "--log-target=stderr",
                                 "-L", "module-null-sink sink_name=probe", "-L", "module-native-protocol-unix socket=" + sock},
                                o);
    EXPECT_TRUE(c) << "pulseaudio could not be run";
    if (c) server_ = std::move(*c);
    ::setenv("PULSE_SERVER", ("unix:" + sock).c_str(), 1);
    EXPECT_TRUE(wait_until("the private pulseaudio", [] { return std::system("pactl info >/dev/null 2>&1") == 0; },
                           std::chrono::seconds(60)));
  }
  ~Pulse() {
    server_.end(kHelperGrace);
    ::unsetenv("PULSE_SERVER");
  }
  const std::filesystem::path& dir() const { return dir_.path; }

 private:
  TempDir dir_;
  util::Child server_;
};


TEST(Setup, SystemAudioProbeHearsAToneAndNotSilence) {
  Pulse pulse;
  Desk k;
  Json quiet = k.call("setup_test_system_audio");
  ASSERT_TRUE(quiet.is_object()) << quiet;
  EXPECT_EQ(quiet["heard"], false);
  EXPECT_GT(quiet["samples"].get<uint64_t>(), 0u);  // zeros count too
  EXPECT_EQ(quiet["nonzero"], 0);
  EXPECT_EQ(quiet["peak"], 0.0);

  // A tone that plays until the probe has listened: it is running on the
  // sink before the probe starts, and ended (and reaped) after it.
  auto tone = (pulse.dir() / "tone.wav").string();
  ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 " + tone + " synth 120 sine 440 vol 0.5").c_str()), 0);
  std::vector<std::string> args{"paplay", "--device=probe", tone};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t play = -1;
  ASSERT_EQ(posix_spawnp(&play, "paplay", nullptr, nullptr, argv.data(), environ), 0);
  bool playing = wait_until(
      "the tone to play on the sink",
      [] { return std::system("pactl list sink-inputs short 2>/dev/null | grep -q .") == 0; },
      std::chrono::seconds(60));
  // The stream is listed before its first samples reach the sink, later
  // still on a loaded machine: the probe is asked again until it hears them.
  Json loud;
  if (playing)
    (void)wait_until(
        "the probe to hear the tone",
        [&] {
          loud = k.call("setup_test_system_audio");
          return loud.is_object() && loud["heard"] == true;
        },
        std::chrono::seconds(60));
  ::kill(play, SIGTERM);
  ::waitpid(play, nullptr, 0);
  ASSERT_TRUE(playing);
  ASSERT_TRUE(loud.is_object()) << loud;
  EXPECT_EQ(loud["heard"], true);
  EXPECT_GT(loud["peak"].get<double>(), 0.3);
  EXPECT_GT(loud["nonzero"].get<uint64_t>(), 0u);
  EXPECT_LE(loud["nonzero"].get<uint64_t>(), loud["samples"].get<uint64_t>());

  Json before = k.call("setup_status");
  EXPECT_TRUE(before["virtualMic"].is_null()) << before;
  ASSERT_TRUE(voice_out::setup_virtual_mic());
  Json st = k.call("setup_status");
  EXPECT_TRUE(st["virtualMic"].is_string()) << st;
  EXPECT_EQ(st["os"], "linux");
  EXPECT_EQ(st["osVersion"], "12");
  EXPECT_EQ(st["pactl"], true);
  EXPECT_TRUE(st["defaultOutput"].is_string()) << st;
  EXPECT_EQ(util::dump_json(Json::array({st.begin().key(), std::prev(st.end()).key()})),
            R"(["os","screenshotTool"])");
}

TEST(Setup, ProbeWithoutASoundServerSaysSo) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  Desk k;
  Json r = k.call("setup_test_system_audio");
  ASSERT_TRUE(r.is_string()) << r;
  EXPECT_TRUE(r.get<std::string>().starts_with("error: System audio cannot be captured: ")) << r;
  Json st = k.call("setup_status");
  EXPECT_TRUE(st["defaultOutput"].is_null()) << st;
  EXPECT_TRUE(st["virtualMic"].is_null()) << st;
  EXPECT_EQ(st["os"], "linux");
  ::unsetenv("PULSE_SERVER");
}

// A private PATH with the given programs, each recording its arguments in a
// file that appears whole (written aside, then renamed).
struct Tools {
  TempDir dir;
  std::string old_path = std::getenv("PATH");
  explicit Tools(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      auto p = dir.path / n;
      std::ofstream(p) << "#!/bin/sh\nd=\"${0%/*}\"\nprintf '%s\\n' \"$@\" > \"$d/" << n << ".args.$$\"\n/bin/mv \"$d/" << n
                       << ".args.$$\" \"$d/" << n << ".args\"\n";
      ::chmod(p.c_str(), 0755);
    }
    ::setenv("PATH", dir.path.c_str(), 1);
  }
  ~Tools() { ::setenv("PATH", old_path.c_str(), 1); }
  // The arguments of the program's next run: waits for it, then takes the
  // record away so that the run after it cannot be mistaken for this one.
  std::string args(const std::string& name) const {
    auto f = dir.path / (name + ".args");
    if (auto ran = wait_until(name + " to run", [&] { return std::filesystem::exists(f); }); !ran) {
      ADD_FAILURE() << ran.message();
      return "";
    }
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    std::filesystem::remove(f);
    return ss.str();
  }
};

TEST(Setup, SettingsTargets) {
  Desk k;
  EXPECT_EQ(k.call("setup_open_settings", {{"target", "Sound"}}), "error: unknown settings target: Sound");
  {
    // xdg-open knows no address for a settings pane.
    Tools only_xdg({"xdg-open"});
    EXPECT_EQ(k.call("setup_open_settings", {{"target", "sound"}}),
              "error: No settings application to open (gnome-control-center is not installed)");
  }
  Tools gcc({"gnome-control-center", "xdg-open"});
  EXPECT_EQ(k.call("setup_open_settings", {{"target", "sound"}}), nullptr);
  EXPECT_EQ(gcc.args("gnome-control-center"), "sound\n");
  EXPECT_EQ(k.call("open_accessibility_settings"), nullptr);
  EXPECT_EQ(gcc.args("gnome-control-center"), "universal-access\n");
  EXPECT_EQ(k.call("setup_open_settings", {{"target", "blackhole"}}), nullptr);
  const std::string url = gcc.args("xdg-open");
  EXPECT_TRUE(url.starts_with("https://")) << url;
}

// What the status says about text recognition, screen capture and the
// machine comes from what is there, not from a command on PATH.
TEST(Setup, StatusSaysWhatIsReallyThere) {
  Desk k;
  ::unsetenv("TESSDATA_PREFIX");
  const std::string system = platform::ocr::data_dir();
  TempDir empty, eng_only;
  std::filesystem::copy_file(system + "/eng.traineddata", eng_only.path / "eng.traineddata");
  struct Case {
    std::string dir;
    Json tesseract, languages;
  };
  for (const auto& c : {Case{empty.path.string(), false, nullptr}, Case{eng_only.path.string(), true, Json::array({"eng"})},
                        Case{system, true, Json::array({"vie", "eng"})}}) {
    ::setenv("TESSDATA_PREFIX", (c.dir + "/").c_str(), 1);
    Json st = k.call("setup_status");
    EXPECT_EQ(st["tesseract"], c.tesseract) << c.dir;
    EXPECT_EQ(st["tesseractLanguages"], c.languages) << c.dir;
  }
  ::unsetenv("TESSDATA_PREFIX");

  // The System of the test claims the MLX stand-in; this machine is no Apple one.
  Json st = k.call("setup_status");
  EXPECT_EQ(st["appleSilicon"], false);
  EXPECT_EQ(st["screenRecording"], true) << st;  // an X display and maim
  {
    Tools none({});
    Json bare = k.call("setup_status");
    EXPECT_EQ(bare["screenRecording"], false) << bare;
    EXPECT_EQ(bare["screenshotTool"], nullptr);
  }
  struct Machine {
    const char* arch;
    const char* cpuinfo;
    bool apple;
  };
  for (auto m : {Machine{"x86_64", "vendor_id\t: GenuineIntel\n", false}, Machine{"aarch64", "CPU implementer\t: 0x41\n", false},
                 Machine{"aarch64", "processor\t: 0\nCPU implementer\t: 0x61\n", true}})
    EXPECT_EQ(setup_check::apple_silicon(m.arch, m.cpuinfo), m.apple) << m.arch << " " << m.cpuinfo;
}

}  // namespace

// The speech synthesis and dubbing commands.
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "core/dispatcher.h"
#include "host/paths.h"
#include "speech/tts/dub.h"
#include "speech/tts/supertonic_tts.h"
#include "util/tasks.h"

namespace dub {

namespace {

using supertonic_tts::SupertonicTts;

// Lowest byte first: 44100 is 0xAC44 and becomes 44 AC 00 00.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

// 4-byte little-endian rate, then every sample as a 4-byte little-endian float.
std::string raw_body(uint32_t rate, const std::vector<float>& samples) {
  std::string out;
  out.reserve(4 + 4 * samples.size());
  put_u32(out, rate);
  for (float s : samples) {
    uint32_t u;
    // Copies the float's bits; a cast would convert its value. put_u32 then fixes the byte order
    // whatever the machine's own.
    std::memcpy(&u, &s, 4);
    put_u32(out, u);
  }
  return out;
}

// Stream files the player has not deleted go when the application ends.
struct StreamFiles {
  // Guards `paths`, which the stream command and the cleanup hook both change.
  std::mutex m;
  std::vector<std::string> paths;
  std::once_flag hooked;
};
StreamFiles& stream_files() {
  static StreamFiles f;
  return f;
}

// Registers the cleanup hook on the first call only. The hook reads the list when it runs, so
// paths added later are covered as well.
void remember_stream_file(const host::AppHandle& app, std::string path) {
  auto& f = stream_files();
  std::call_once(f.hooked, [&] {
    app.on_cleanup([] {
      auto& files = stream_files();
      std::lock_guard lk(files.m);
      // The result is ignored: a file the player has already deleted simply fails to unlink.
      for (const auto& p : files.paths) ::unlink(p.c_str());
      files.paths.clear();
    });
  });
  std::lock_guard lk(f.m);
  f.paths.push_back(std::move(path));
}

}  // namespace

void register_commands(dispatch::Dispatcher& d, std::function<double()> memory_gb) {
  d.on("supertonic_synthesize", [](dispatch::Ctx& c, std::string text, std::string voice, std::string lang,
                                   float speed, uint32_t steps, std::optional<uint32_t> seed) -> Result<host::Bytes> {
    util::Slot<SupertonicTts> slot = c.state.supertonic;
    return util::run_blocking([slot, text = std::move(text), voice = std::move(voice), lang = std::move(lang), speed,
                               steps, seed]() -> Result<host::Bytes> {
      // The slot stays locked for the whole synthesis: the style cache may
      // grow. A holder that failed inside leaves the engine usable.
      auto guard = slot.lock_even_poisoned();
      if (guard.empty()) return Err("Supertonic TTS is not loaded");
      // A request without a seed uses 0, so repeating it repeats the seed; zero steps are raised
      // to one.
      auto samples = TRY(guard->synthesize(text, voice, lang, speed, std::max<uint32_t>(steps, 1), seed.value_or(0)));
      return host::Bytes{raw_body(guard->sample_rate(), samples)};
    });
  });

  d.on("dub_generate", [memory_gb](dispatch::Ctx& c, DubRequest req) -> Result<util::Json> {
    const fs::path model = TRY(supertonic_dir(c.app));
    host::AppHandle app = c.app;
    // Capturing by reference relies on run_blocking returning only once the task has produced its
    // result.
    auto report = util::run_blocking([&]() -> Result<DubReport> {
      VoiceSettings voice{req.voice, req.lang, req.speed, std::max<uint32_t>(req.steps, 1)};
      auto progress = [&app](size_t done, size_t total) {
        (void)app.emit("dub-progress", util::Json{{"done", done}, {"total", total}});
      };
      // Without a memory reader the size is 0, which pool_size raises to 1 GB: one engine, unless
      // DUB_INSTANCES says otherwise.
      return dub(model, std::move(req.lines), voice, req.video_path, req.region, progress,
                 memory_gb ? memory_gb() : 0.0);
    });
    if (!report) return std::unexpected(std::move(report.error()));
    return to_json(*report);
  });

  // Runs directly rather than through run_blocking, as it only sets flags under a short lock.
  d.on("dub_cancel", [](dispatch::Ctx&) -> Status {
    cancel_running();
    return Ok();
  });

  d.on("prepare_dub_stream", [](dispatch::Ctx& c, std::string video_path) -> Result<util::Json> {
    host::AppHandle app = c.app;
    return util::run_blocking([&]() -> Result<util::Json> {
      const fs::path tmp = TRY(host::temp_dir());
      auto stream = TRY(prepare_stream(video_path, tmp));
      // A video without a dubbed track is answered with null, not an error.
      if (!stream) return util::Json(nullptr);
      // Noted before the reply goes out, so the file is removed at exit even if the player never
      // opens it.
      remember_stream_file(app, stream->pcm_path);
      return to_json(*stream);
    });
  });
}

}  // namespace dub

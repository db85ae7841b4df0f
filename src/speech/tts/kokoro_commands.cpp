#include <charconv>

#include "core/dispatcher.h"
#include "speech/tts/kokoro_tts.h"
#include "util/tasks.h"

namespace kokoro_tts {

namespace {

// A sample as the shortest decimal that reads back to the same f32, so the
// answer is not padded with the digits of its widening to f64.
double shortest(float f) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  double d = f;
  if (ec == std::errc()) std::from_chars(buf, end, d);
  return d;
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  d.on("synthesize_kokoro_tts_segment",
       [](dispatch::Ctx& c, std::string text, std::string voice, float speed) -> Result<util::Json> {
         util::Slot<KokoroTts> slot = c.state.kokoro;
         // The slot stays locked for the whole synthesis, so a reload waits.
         return util::run_blocking(
             [slot, text = std::move(text), voice = std::move(voice), speed]() -> Result<util::Json> {
               Result<std::vector<float>> samples = [&]() -> Result<std::vector<float>> {
                 auto guard = slot.lock();
                 if (!guard) return std::unexpected(std::move(guard.error()));
                 if (guard->empty()) return Err("Kokoro-TTS model not loaded");
                 return (*guard)->synthesize(text, voice, speed);
               }();
               if (!samples) return std::unexpected(std::move(samples.error()));
               util::Json out = util::Json::array();
               out.get_ref<util::Json::array_t&>().reserve(samples->size());
               for (float s : *samples) out.push_back(shortest(s));
               return out;
             },
             "Task error: ");
       });
}

}  // namespace kokoro_tts

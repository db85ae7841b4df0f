// The Kokoro Vietnamese voice: one ONNX session, the pronunciation
// dictionary, fourteen built-in voices; speech as mono floats at 24 kHz.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace dispatch { class Dispatcher; }
namespace vi_g2p::g2p { class G2PEngine; }

namespace kokoro_tts {

inline constexpr int kSampleRate = 24000;
inline constexpr size_t kMaxIds = 510;  // per sentence, framed by two pads
inline constexpr size_t kStyleDim = 256;

class KokoroTts {
 public:
  // folder/kokoro_vi.onnx, folder/sea_g2p_v2.bin and the voices' style
  // vectors folder/voices.bin (14 rows of 256 little-endian floats).
  static Result<std::unique_ptr<KokoroTts>> load(const std::string& folder);

  // (id, display label) of the fourteen voices, in style-row order.
  static std::vector<std::pair<std::string, std::string>> voice_list();

  // The text spoken sentence by sentence, the chunks back to back. An
  // unknown voice id takes the first voice.
  Result<std::vector<float>> synthesize(std::string_view text, std::string_view voice, float speed) const;

  ~KokoroTts();

  struct Model;  // the ONNX session

 private:
  KokoroTts() = default;
  mutable std::mutex model_mutex_;          // one run at a time on the session
  std::unique_ptr<Model> model_;            // kokoro_vi.onnx
  std::unique_ptr<vi_g2p::g2p::G2PEngine> g2p_;  // over sea_g2p_v2.bin
  std::vector<float> styles_;               // 14 × 256 style vectors, row = voice
};

// synthesize_kokoro_tts_segment.
void register_commands(dispatch::Dispatcher& d);

}  // namespace kokoro_tts

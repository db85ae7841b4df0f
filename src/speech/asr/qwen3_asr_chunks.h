// How both on-device recognisers cut a log-mel spectrogram into the
// encoder's 100-frame chunks, and the limits of their greedy decoding.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace asr {

inline constexpr size_t kChunkFrames = 100;    // mel frames per encoder chunk
inline constexpr size_t kTokensPerChunk = 13;  // audio tokens of a full chunk (stride 8)
inline constexpr size_t kMaxOutputIds = 440;   // cap of the output list handed to parse_output

struct ChunkPlan {
  size_t chunks = 1;            // ⌈frames / 100⌉, at least 1
  size_t frames_per_chunk = 1;  // min(max(frames, 1), 100): the padded chunk width
  std::vector<size_t> frames;   // real frames of each chunk (the last may be short)
  std::vector<size_t> tokens;   // audio tokens of each chunk: ⌈frames / 8⌉
  size_t total_tokens = 0;      // sum of tokens
};

inline ChunkPlan plan_chunks(size_t frames) {
  ChunkPlan p;
  p.chunks = std::max<size_t>(1, (frames + kChunkFrames - 1) / kChunkFrames);
  p.frames_per_chunk = std::min(std::max<size_t>(frames, 1), kChunkFrames);
  for (size_t c = 0; c < p.chunks; ++c) {
    size_t rest = frames > c * kChunkFrames ? frames - c * kChunkFrames : 0;
    size_t f = std::min(std::max<size_t>(rest, 1), kChunkFrames);
    p.frames.push_back(f);
    p.tokens.push_back((f + 7) / 8);
    p.total_tokens += p.tokens.back();
  }
  return p;
}

inline bool is_stop_id(uint32_t id) { return id == 151645 || id == 151643; }

}  // namespace asr

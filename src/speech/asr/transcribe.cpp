// Whole-file transcription: 30 s chunks, one subtitle segment per chunk
// that yields text, with the chunk's own times.
#include <algorithm>
#include <cmath>

#include "speech/asr/asr.h"
#include "speech/asr/audio_io.h"
#include "util/log.h"
#include "util/text.h"

namespace asr {

namespace {

// The file's language is the given text as passed; only a blank one or the
// bare word "auto" (any ASCII case, no padding) defers to the engine. The
// prompt's rule trims first; this one deliberately does not.
bool defers_to_engine(const std::optional<std::string>& language) {
  if (!language || util::trim(*language).empty()) return true;
  return util::equals_ignore_ascii_case(*language, "auto");
}

}  // namespace

std::string srt_time(float seconds) {
  float r = std::round(seconds * 100.0f);  // halves away from zero
  uint64_t ms = r > 0.0f ? static_cast<uint64_t>(r) * 10 : 0;
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3600000, (ms % 3600000) / 60000, (ms % 60000) / 1000, ms % 1000);
}

Result<FileTranscript> transcribe_file(const util::Slot<AsrEngine>& slot, const std::string& path,
                                       const std::optional<std::string>& language,
                                       const std::shared_ptr<std::mutex>& mlx_lock,
                                       const std::shared_ptr<std::atomic<bool>>& cancel) {
  if (cancel && cancel->load()) return Err("Cancelled");
  FileTranscript out;
  std::optional<std::string> detected;

  // Each chunk is recognised as soon as it is whole, while the rest of the
  // file decodes: a long recording is never held at once.
  std::vector<float> chunk;
  chunk.reserve(kChunkSamples);
  size_t offset = 0;  // of the chunk, in samples
  std::optional<std::string> failed;  // the recogniser's error, as it was
  auto recognise = [&]() -> Status {
    const size_t len = chunk.size();
    if (len < kMinChunkSamples) return Ok();
    if (cancel && cancel->load()) return Err("Cancelled");
    if (offset == 0) util::log("asr", "first chunk of {} samples to the recogniser", len);
    Result<AsrOutput> result;
    {
      // MLX lock first, then the slot; both released after this chunk.
      std::unique_lock<std::mutex> mlx;
      if (mlx_lock) mlx = std::unique_lock(*mlx_lock);
      auto guard = slot.lock();
      if (!guard) return Err(guard.error());
      if (guard->empty()) return Err("Qwen3-ASR model not loaded");
      result = (*guard)->transcribe(chunk, language);
    }
    if (!result) return Err(result.error());

    if (!detected && result->language) detected = result->language;
    if (!result->text.empty()) {
      const float start = static_cast<float>(offset) / 16000.0f;
      const float end = std::min(static_cast<float>(len) / 16000.0f + start,
                                 static_cast<float>(offset + len) / 16000.0f);
      out.segments.push_back(srt::Segment{
          .index = static_cast<uint32_t>(out.segments.size() + 1),
          .start_time = srt_time(start),
          .end_time = srt_time(end),
          .text = std::move(result->text),
          .translated_text = std::nullopt,
      });
    }
    return Ok();
  };
  auto take = [&](std::span<const float> s) -> Status {
    while (!s.empty()) {
      if (chunk.size() == kChunkSamples) {
        if (Status r = recognise(); !r) {
          failed = r.error();
          return r;
        }
        offset += chunk.size();
        chunk.clear();
      }
      const size_t n = std::min(s.size(), kChunkSamples - chunk.size());
      chunk.insert(chunk.end(), s.begin(), s.begin() + static_cast<ptrdiff_t>(n));
      s = s.subspan(n);
    }
    return Ok();
  };
  Status decoded = audio_io::decode_audio_16k_stream(path, take, cancel.get());
  if (!decoded && failed) return Err(std::move(*failed));
  if (!decoded && cancel && cancel->load()) return Err("Cancelled");
  if (!decoded) return Err("Audio extraction: {}", decoded.error());
  if (Status last = recognise(); !last) return std::unexpected(last.error());

  std::string name = !defers_to_engine(language) ? *language : detected.value_or("English");
  out.language_code = std::string(audio_io::name_to_lang_code(name).value_or("en"));
  util::log("asr", "segments={} lang={}", out.segments.size(), util::escape_control(name));
  return out;
}

}  // namespace asr

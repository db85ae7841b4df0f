// Re-timing transcribed subtitle entries: one decode of the media file, one
// alignment per entry on its own slice of the signal, and the cut into
// readable lines.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "speech/asr/audio_io.h"
#include "speech/asr/ctc_align.h"
#include "speech/asr/korean_romanize.h"
#include "util/log.h"
#include "util/text.h"

namespace ctc_align {

namespace {

constexpr size_t kMaxLineWords = 20;
constexpr float kMaxLineSecs = 7.0f;
// Samples of the streamed signal dropped at a time once no entry reads them.
constexpr uint64_t kDropStep = 1 << 16;

// A decimal number in the whole piece, else 0.
float piece_value(std::string_view p) {
  if (p.size() > 1 && p[0] == '+' && p[1] != '-' && p[1] != '+') p.remove_prefix(1);
  float v = 0.0f;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size()) return 0.0f;
  return v;
}

// Half away from zero; negative (and NaN) values become 0.
uint64_t round_nonneg(float x) {
  const float r = std::round(x);
  if (!(r > 0.0f)) return 0;
  return r < 1.8e19f ? static_cast<uint64_t>(r) : UINT64_MAX;
}

// The working signal is what a 16-bit WAV of the audio holds, so alignment
// sees the same rounded samples whatever the source format was.
float sixteen_bit(float s) { return static_cast<float>(audio_io::pcm16(s)) / 32768.0f; }

bool ends_sentence(std::string_view word) {
  const auto cs = util::decode_utf8(word);
  if (cs.empty()) return false;
  const char32_t c = cs.back();
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

}  // namespace

float srt_to_secs(std::string_view time) {
  std::vector<std::string_view> pieces;
  size_t from = 0;
  for (size_t i = 0; i <= time.size(); ++i) {
    if (i == time.size() || time[i] == ':' || time[i] == ',') {
      pieces.push_back(time.substr(from, i - from));
      from = i + 1;
    }
  }
  if (pieces.size() != 4) return 0.0f;
  const float h = piece_value(pieces[0]), m = piece_value(pieces[1]), s = piece_value(pieces[2]),
              ms = piece_value(pieces[3]);
  return ((h * 3600.0f + m * 60.0f) + s) + ms / 1000.0f;
}

std::string secs_to_srt(float secs) {
  const uint64_t ms = round_nonneg(secs * 100.0f) * 10;
  const uint64_t hours = ms / 3'600'000;
  const uint64_t minutes = (ms - hours * 3'600'000) / 60'000;
  return fmt::format("{:02}:{:02}:{:02},{:03}", hours, minutes, (ms % 60'000) / 1000, ms % 1000);
}

std::vector<srt::Segment> cut_lines(const std::vector<std::string>& words, const std::vector<WordTime>& times,
                                    uint32_t first_index) {
  std::vector<srt::Segment> lines;
  std::string text;
  size_t count = 0;
  float line_start = 0.0f;
  for (size_t i = 0; i < words.size() && i < times.size(); ++i) {
    if (count == 0) line_start = times[i].first, text.clear();
    if (count > 0) text += ' ';
    text += words[i];
    ++count;
    const bool last = i + 1 == words.size() || i + 1 == times.size();
    if (ends_sentence(words[i]) || count == kMaxLineWords || times[i].second - line_start >= kMaxLineSecs || last) {
      lines.push_back({first_index + static_cast<uint32_t>(lines.size()), secs_to_srt(line_start),
                       secs_to_srt(times[i].second), std::move(text), std::nullopt});
      text.clear();
      count = 0;
    }
  }
  return lines;
}

std::vector<srt::Segment> refine_segments(const CtcAligner& aligner, const std::string& media_path,
                                          std::vector<srt::Segment> entries, std::string_view lang) {
  // Per entry: its words, romanised, and its slice of the signal; an entry
  // without letters or without a slice keeps its times.
  struct Job {
    std::vector<std::string> words, romanized;
    float start = 0.0f;
    uint64_t s0 = 0, s1 = 0;
    bool align = false;
    std::optional<std::vector<WordTime>> times;
  };
  std::vector<Job> jobs(entries.size());
  for (size_t e = 0; e < entries.size(); ++e) {
    Job& j = jobs[e];
    j.words = util::split_white_space(entries[e].text);
    bool any_letters = false;
    for (const auto& w : j.words) {
      j.romanized.push_back(korean_romanize::romanize_word(w, lang).value_or(""));
      any_letters = any_letters || !j.romanized.back().empty();
    }
    j.start = srt_to_secs(entries[e].start_time);
    j.s0 = round_nonneg(j.start * 16000.0f);
    j.s1 = round_nonneg(srt_to_secs(entries[e].end_time) * 16000.0f);
    j.align = any_letters && j.s0 < j.s1;
  }

  // The signal streams past: each entry is aligned once its slice is in,
  // in order of their starts, and only the samples from the start of the
  // first entry not yet aligned are held.
  std::vector<size_t> order;
  for (size_t e = 0; e < jobs.size(); ++e)
    if (jobs[e].align) order.push_back(e);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return jobs[a].s0 < jobs[b].s0; });
  size_t next = 0;          // into order
  std::vector<float> held;  // samples [base, received)
  uint64_t base = 0, received = 0;
  auto run = [&](Job& j) {
    const uint64_t s1 = std::min(j.s1, received);
    if (j.s0 >= s1) return;
    auto times = aligner.align_chunk(std::span<const float>(held).subspan(j.s0 - base, s1 - j.s0), j.romanized);
    if (!times) {
      util::log("ctc-align", "chunk align failed: {}, keeping flat chunk", times.error());
      return;
    }
    for (auto& [a, b] : *times) a += j.start, b += j.start;
    j.times = std::move(*times);
  };
  auto take = [&](std::span<const float> block) -> Status {
    const size_t at = held.size();
    held.resize(at + block.size());
    std::transform(block.begin(), block.end(), held.begin() + static_cast<ptrdiff_t>(at), sixteen_bit);
    received += block.size();
    for (; next < order.size() && jobs[order[next]].s1 <= received; ++next) run(jobs[order[next]]);
    // Dropped in steps, so the front is not moved for every block.
    const uint64_t need = next < order.size() ? std::min(jobs[order[next]].s0, received) : received;
    if (need - base >= std::max<uint64_t>(kDropStep, held.size() / 2)) {
      held.erase(held.begin(), held.begin() + static_cast<ptrdiff_t>(need - base));
      base = need;
    }
    return Ok();
  };
  if (Status decoded = audio_io::decode_audio_16k_stream(media_path, take); !decoded) {
    util::log("ctc-align", "audio decode failed: {}, keeping flat chunks", decoded.error());
    return entries;
  }
  // Slices past the end of the audio end with it.
  for (; next < order.size(); ++next) run(jobs[order[next]]);

  std::vector<srt::Segment> out;
  out.reserve(entries.size());
  for (size_t e = 0; e < entries.size(); ++e) {
    const auto next_index = static_cast<uint32_t>(out.size() + 1);
    if (!jobs[e].times) {
      entries[e].index = next_index;
      out.push_back(std::move(entries[e]));
      continue;
    }
    for (auto& line : cut_lines(jobs[e].words, *jobs[e].times, next_index)) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace ctc_align

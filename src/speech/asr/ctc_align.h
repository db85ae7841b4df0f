// CTC forced alignment: where each known word of a stretch of audio begins
// and ends, with a character-level CTC acoustic model on ONNX Runtime, and
// the re-timing of transcribed subtitles into word-timed lines with it.
// The aligner lives in AppState's CTC-aligner slot.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "speech/asr/ctc_trellis.h"
#include "translate/srt.h"
#include "util/result.h"

namespace onnx { class Session; }

namespace ctc_align {

class CtcAligner {
 public:
  // dir/onnx/model_quantized.onnx, else dir/onnx/model.onnx, and dir/vocab.json
  // (single-character keys only). Errors are the runtime's, the file
  // system's or the JSON reader's own texts.
  static Result<std::shared_ptr<CtcAligner>> load(const std::filesystem::path& dir);

  // One (start, end) per word, in seconds from the first sample of audio
  // (16 kHz mono). Words must already be in the model's alphabet; an empty
  // word takes its times from a neighbour.
  Result<std::vector<WordTime>> align_chunk(std::span<const float> audio, const std::vector<std::string>& words) const;

  const std::string& input_name() const { return input_name_; }
  bool has_attention_mask() const { return has_attention_mask_; }
  ~CtcAligner();

 private:
  CtcAligner() = default;
  std::shared_ptr<onnx::Session> session_;      // the acoustic model
  std::string input_name_;                      // "input_values", else the model's first input
  std::unordered_map<char32_t, int64_t> vocab_; // character -> token id; 0 is the blank
  bool has_attention_mask_ = false;             // the model takes "attention_mask"
};

// The transcribed entries re-timed by alignment and cut into lines at
// sentence punctuation, 20 words or 7 s, numbered from 1. Never fails: audio
// that cannot be decoded gives the entries back untouched, and an entry that
// cannot be aligned is kept with its own times. lang is an ISO code.
std::vector<srt::Segment> refine_segments(const CtcAligner& aligner, const std::string& media_path,
                                          std::vector<srt::Segment> entries, std::string_view lang);

// "hh:mm:ss,mmm" as seconds; any other form gives 0, an unreadable piece counts 0.
float srt_to_secs(std::string_view time);

// Seconds as SubRip time text, kept to the hundredth; negative gives zero.
std::string secs_to_srt(float secs);

// Words with their absolute times cut into subtitle lines: after a word
// ending in . ! ? 。 ！ ？, at 20 words, once a word ends 7 s or more after
// its line's start, and after the last word. Indices count from first_index.
std::vector<srt::Segment> cut_lines(const std::vector<std::string>& words, const std::vector<WordTime>& times,
                                    uint32_t first_index);

}  // namespace ctc_align

// Video transcription to subtitles: the recogniser over the whole file, the
// optional re-timing by the aligner, and the SubRip file beside the video.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/state.h"
#include "translate/srt.h"
#include "util/json.h"
#include "util/result.h"

namespace commands {

struct TranscribeResult {
  std::vector<srt::Segment> segments;  // as written to the file
  std::string language;                // "en", "vi", ...
  std::string language_name;           // "English", ...
  std::string srt_path;                 // "" when the file could not be written
  std::optional<std::string> srt_error; // why not, answered only then
};
util::Json to_json(const TranscribeResult& r);

// "Vietnamese" for "vi" and the other eight offered languages; "English" for
// every other code.
std::string lang_code_to_name(const std::string& code);

// "<folder>/<stem>_<code>.srt" of a video path ("." and "video" standing in
// for a missing folder or file name).
std::string transcribe_srt_path(const std::string& video_path, const std::string& code);

// Writes the segments as SubRip beside the video, replacing the file whole.
// An earlier file of that name is kept as "<name>.bak-<unix time>" (with
// "-2", "-3", ... when that name is taken). Answers the path, or the error.
Result<std::string> save_transcribe_srt(const std::string& video_path, const std::vector<srt::Segment>& segments,
                                        const std::string& code);

// The whole command: engine check, "extracting", recognition (cancelled by
// the flag it is given), "aligning" and alignment when an aligner is loaded,
// the file, "done". `progress` receives each event's payload.
using ProgressSink = std::function<void(const util::Json&)>;
Result<TranscribeResult> transcribe_video(state::AppState& st, const std::string& video_path,
                                          const std::optional<std::string>& source_lang,
                                          std::shared_ptr<std::atomic<bool>> cancel, const ProgressSink& progress);

}  // namespace commands

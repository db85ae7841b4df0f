#include "video/transcribe.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "speech/asr/asr.h"
#include "speech/asr/ctc_align.h"
#include "util/files.h"
#include "util/log.h"
#include "util/tasks.h"
#include "util/text.h"

namespace commands {

namespace {

namespace fs = std::filesystem;

// A slot whose holder failed inside counts as empty here.
template <class E>
bool slot_filled(const util::Slot<E>& slot) {
  if (auto g = slot.lock()) return !g->empty();
  return false;
}

}  // namespace

util::Json to_json(const TranscribeResult& r) {
  util::Json j = util::Json::object();
  j["segments"] = srt::to_json(r.segments);
  j["language"] = r.language;
  j["language_name"] = r.language_name;
  j["srt_path"] = r.srt_path;
  if (r.srt_error) j["srt_error"] = *r.srt_error;
  return j;
}

std::string lang_code_to_name(const std::string& code) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"vi", "Vietnamese"}, {"zh", "Chinese"}, {"zh-cn", "Chinese"}, {"zh-tw", "Chinese"}, {"ja", "Japanese"},
      {"ko", "Korean"},     {"fr", "French"},  {"de", "German"},     {"es", "Spanish"},    {"ru", "Russian"},
  };
  for (auto [c, n] : kNames)
    if (code == c) return n;
  return "English";
}

std::string transcribe_srt_path(const std::string& video_path, const std::string& code) {
  const fs::path video(video_path);
  std::string folder = util::lossy_utf8(video.parent_path().string());
  if (folder.empty()) folder = ".";
  std::string stem = video.has_filename() ? util::lossy_utf8(video.stem().string()) : "";
  if (stem.empty() || stem == "." || stem == "..") stem = "video";
  return fmt::format("{}/{}_{}.srt", folder, stem, util::trim(code));
}

Result<std::string> save_transcribe_srt(const std::string& video_path, const std::vector<srt::Segment>& segments,
                                        const std::string& code) {
  const std::string path = transcribe_srt_path(video_path, code);
  // A second name for the earlier file, so re-transcribing never loses it;
  // never one an earlier backup holds (two runs can fall in one second).
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    const std::string base = fmt::format("{}.bak-{}", path, util::unix_now());
    std::string backup;
    std::string failure;
    for (int n = 1; n <= 1000 && backup.empty() && failure.empty(); ++n) {
      std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
      if (::link(path.c_str(), name.c_str()) == 0) {
        backup = std::move(name);
      } else if (errno != EEXIST) {
        // No hard links here: a copy, which also refuses to replace a file.
        fs::copy_file(path, name, fs::copy_options::none, ec);
        if (!ec) backup = std::move(name);
        else if (ec != std::errc::file_exists) failure = ec.message();
      }
    }
    if (backup.empty()) {
      if (failure.empty()) failure = std::strerror(EEXIST);
      util::log("asr", "srt save failed: {}", failure);
      return Err("Subtitles not written: cannot keep the earlier {}: {}", path, failure);
    }
    util::log("asr", "kept the earlier subtitles as {}", backup);
  }
  if (auto w = util::write_atomic(path, srt::write_srt(segments)); !w) {
    util::log("asr", "srt save failed: {}", w.error());
    return Err("Subtitles not written to {}: {}", path, w.error());
  }
  util::log("asr", "saved srt → {}", path);
  return path;
}

Result<TranscribeResult> transcribe_video(state::AppState& st, const std::string& video_path,
                                          const std::optional<std::string>& source_lang,
                                          std::shared_ptr<std::atomic<bool>> cancel, const ProgressSink& progress) {
  // 1. The engine check; the recogniser slot is then left to the
  // transcription, which takes it per 30 s chunk. No recogniser switch
  // comes between the chunks (it waits for a switch under way).
  std::shared_lock file_use(st.asr_file_use);
  std::shared_ptr<std::mutex> mlx;
  {
    auto g = st.asr.lock();
    if (!g) return std::unexpected(std::move(g.error()));
    if (g->empty()) return Err("Qwen3-ASR model not loaded");
    if ((*g)->is_mlx()) mlx = st.mlx_lock;
  }
  progress({{"phase", "extracting"}});

  // 2. Recognition on the blocking pool.
  auto slot = st.asr;
  auto recognised = util::run_blocking(
      [slot, video_path, source_lang, mlx, cancel] {
        return asr::transcribe_file(slot, video_path, source_lang, mlx, cancel);
      },
      "Task error: ");
  if (!recognised) return std::unexpected(std::move(recognised.error()));
  file_use.unlock();
  std::vector<srt::Segment> segments = std::move(recognised->segments);
  const std::string code = recognised->language_code;

  // 3. Re-timing, only with an aligner; its failure keeps the flat chunks.
  if (slot_filled(st.ctc_aligner)) {
    progress({{"phase", "aligning"}});
    auto aligner = st.ctc_aligner;
    auto aligned = util::run_blocking([aligner, video_path, segments, code] {
      auto g = aligner.lock();
      if (!g || g->empty()) return segments;
      return ctc_align::refine_segments(**g, video_path, segments, code);
    });
    if (aligned) segments = std::move(*aligned);
  }

  // 4. The file, then "done". A file that cannot be written (a read-only
  // share) never costs the recognised text: it is answered with the reason.
  auto saved = save_transcribe_srt(video_path, segments, code);
  progress({{"language", code}, {"phase", "done"}});
  TranscribeResult out{std::move(segments), code, lang_code_to_name(code), saved.value_or(""), std::nullopt};
  if (!saved) out.srt_error = std::move(saved.error());
  return out;
}

}  // namespace commands

#include "translate/commands.h"

#include <filesystem>

#include "core/dispatcher.h"
#include "translate/deepl.h"
#include "translate/local.h"
#include "translate/srt.h"
#include "translate/vllm_client.h"
#include "translate/vllm_translate.h"
#include "util/files.h"
#include "util/text.h"

namespace translate {

namespace {

using dispatch::Ctx;
using util::Json;

Result<Json> segments_json(Result<std::vector<srt::Segment>> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return srt::to_json(*r);
}

}  // namespace

// A subtitle file far above any film's size is a wrong pick, not subtitles.
constexpr size_t kMaxSubtitleBytes = size_t(64) << 20;

void register_commands(dispatch::Dispatcher& d) {
  // Subtitle files run to tens of megabytes: reading, parsing and writing
  // them is left to the blocking pool, so no other command waits for it.
  d.on("parse_srt", [](Ctx& c, std::string path) -> Status {
    c.defer([path = std::move(path)]() -> Result<dispatch::Answer> {
      auto content = util::read_regular_file(path, kMaxSubtitleBytes);
      if (!content) return Err("Read: {}", content.error());
      if (!util::valid_utf8(*content)) return Err("Read: stream did not contain valid UTF-8");
      return dispatch::detail::to_answer(segments_json(srt::parse_srt(*content)));
    });
    return Ok();
  });
  d.on("parse_srt_content", [](Ctx& c, std::string content) -> Status {
    c.defer([content = std::move(content)]() -> Result<dispatch::Answer> {
      return dispatch::detail::to_answer(segments_json(srt::parse_srt(content)));
    });
    return Ok();
  });
  // Written whole through a temporary file, so a failed write leaves the old
  // subtitles as they were; one queue keeps two saves of a file in the order
  // they came. A link is written through, a file keeps its mode (0666 less
  // the umask for a new one), and a pipe or device is refused.
  d.on("export_srt", [](Ctx& c, std::string path, std::vector<srt::Segment> segments) -> Status {
    static util::Strand queue(util::blocking_pool());
    return dispatch::defer_in_order(c, queue, [path = std::move(path), segments = std::move(segments)]() -> Status {
      if (auto w = util::write_atomic(path, srt::write_srt(segments), 0666); !w) return Err("Write: {}", w.error());
      return Ok();
    });
  });

  d.on("set_vllm_options",
       [](Ctx&, commands::VllmOptions options) -> Status { return commands::set_vllm_options(std::move(options)); });
  d.on("check_vllm", [](Ctx&, std::string url) -> Result<Json> { return commands::check_vllm(url); });
  d.on("list_vllm_models", [](Ctx&, std::string url) -> Result<Json> {
    auto ids = commands::list_vllm_models(url);
    if (!ids) return std::unexpected(std::move(ids.error()));
    return Json(*ids);
  });
  d.on("translate_segment_vllm",
       [](Ctx&, std::string text, std::string source_lang, std::string target_lang, std::string context,
          std::string category, std::string url, std::string model) -> Result<Json> {
         auto r = commands::translate_segment_vllm(text, source_lang, target_lang, context, category, url, model);
         if (!r) return std::unexpected(std::move(r.error()));
         return Json(std::move(*r));
       });
  d.on("optimize_segment",
       [](Ctx&, std::string source, std::string rough, std::string source_lang, std::string target_lang,
          std::string category, std::string url, std::string model) -> Result<Json> {
         auto r = commands::optimize_segment(source, rough, source_lang, target_lang, category, url, model);
         if (!r) return std::unexpected(std::move(r.error()));
         return Json(std::move(*r));
       });
  d.on("summarize_srt",
       [](Ctx&, std::string text, std::string target_lang, std::string url, std::string model) -> Result<Json> {
         auto r = commands::summarize_srt(text, target_lang, url, model);
         if (!r) return std::unexpected(std::move(r.error()));
         return Json(std::move(*r));
       });
  register_deepl_commands(d);
  register_local_commands(d);
}

}  // namespace translate

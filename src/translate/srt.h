// SubRip subtitles: the cue record every translation path carries, its JSON
// forms, the parser and the file text writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace srt {

struct Segment {
  uint32_t index = 0;                         // the cue number as written (not renumbered)
  std::string start_time;                     // "00:01:02,500", as found
  std::string end_time;                       // same form
  std::string text;                           // the cue's lines, trimmed, joined by "\n"
  std::optional<std::string> translated_text; // set by the front end

  bool operator==(const Segment&) const = default;

  // An object with the five keys, or an array of the five values in order.
  static Result<Segment> from_json(const util::Json& v);
  static constexpr std::string_view json_type = "record:srt::Segment";
};

// The object form, keys in declared order, "translatedText" null when absent.
util::Json to_json(const Segment& s);
util::Json to_json(const std::vector<Segment>& list);

// The cues of a SubRip text in file order; "No subtitle segments found in
// file" when no block is a whole cue.
Result<std::vector<Segment>> parse_srt(std::string_view content);

// The file text: one "{index}\n{start} --> {end}\n{text}\n\n" block per
// segment, the translation standing in for the text when present and not
// blank. Text lines are written trimmed and blank ones left out, so no cue
// holds a blank line (which ends a cue for every reader); a cue with no
// text at all is left out, since no reader would keep it.
std::string write_srt(const std::vector<Segment>& segments);

}  // namespace srt

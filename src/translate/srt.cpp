/*
 * Turns SubRip text into segments and back. Reading unifies line ends, cuts the text at blank
 * lines and keeps the blocks that form a whole cue; writing applies the same line clean-up so its
 * output can be read again. The JSON forms share one field table, which sets the key order for
 * both directions.
 */
#include "translate/srt.h"

#include <limits>

#include "util/record.h"
#include "util/regex.h"
#include "util/text.h"

namespace srt {

namespace {

constexpr std::string_view kNoSegments = "No subtitle segments found in file";
constexpr std::string_view kStruct = "struct Segment";

// Decimal u32 with an optional leading "+", nothing else.
std::optional<uint32_t> parse_index(std::string_view s) {
  // "+12" reads as 12, while "+" alone is left empty and refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the input;
    // 4294967296 is the first number refused.
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Compiled on first use and then shared. The pattern is anchored only at the start, so anything
// after the end time, such as position settings, is accepted and dropped.
const util::Regex& timing_pattern() {
  static const util::Regex re =
      *util::Regex::compile(R"(^(\d{2}:\d{2}:\d{2},\d{3})\s*-->\s*(\d{2}:\d{2}:\d{2},\d{3}))");
  return re;
}

// Turns both CR LF and a lone CR into one line feed. parse_srt depends on this, since it finds cue
// borders by looking for two line feeds in a row.
std::string normalise_line_ends(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out += '\n';
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

std::optional<Segment> parse_block(std::string_view block) {
  std::vector<std::string_view> lines;
  for (auto line : util::split(block, "\n")) {
    auto t = util::trim(line);
    if (!t.empty()) lines.push_back(t);
  }
  // Blank lines are already gone, so three is the minimum: number, timing and one line of text. A
  // cue without text is therefore skipped.
  if (lines.size() < 3) return std::nullopt;
  auto index = parse_index(lines[0]);
  if (!index) return std::nullopt;
  auto m = timing_pattern().match_at(lines[1], 0);
  if (!m) return std::nullopt;
  Segment seg;
  seg.index = *index;
  seg.start_time = std::string(m->group(lines[1], 1));
  seg.end_time = std::string(m->group(lines[1], 2));
  for (size_t i = 2; i < lines.size(); ++i) {
    if (i > 2) seg.text += '\n';
    seg.text += lines[i];
  }
  return seg;
}

}  // namespace

namespace {
constexpr util::Field<Segment> kSegmentFields[] = {
    util::field<&Segment::index>("index", {.required = true}),
    util::field<&Segment::start_time>("startTime", {.required = true}),
    util::field<&Segment::end_time>("endTime", {.required = true}),
    util::field<&Segment::text>("text", {.required = true}),
    util::field<&Segment::translated_text>("translatedText"),
};
}  // namespace

Result<Segment> Segment::from_json(const util::Json& v) {
  return util::read_record(v, kSegmentFields,
                           {.expected = kStruct, .seq = util::RecordForm::Seq::at_least, .min_values = 5});
}

util::Json to_json(const Segment& s) { return util::write_record(s, kSegmentFields); }

util::Json to_json(const std::vector<Segment>& list) {
  util::Json a = util::Json::array();
  for (const auto& s : list) a.push_back(to_json(s));
  return a;
}

Result<std::vector<Segment>> parse_srt(std::string_view content) {
  // A byte-order mark would otherwise glue itself to the first cue number
  // and lose the first cue.
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  std::string text = normalise_line_ends(content);
  std::vector<Segment> out;
  // A block that is not a whole cue is passed over and the rest still load; only a file without a
  // single usable cue is an error.
  for (auto block : util::split(text, "\n\n"))
    if (auto seg = parse_block(block)) out.push_back(std::move(*seg));
  if (out.empty()) return Err(std::string(kNoSegments));
  return out;
}

// Numbers and times are written as stored, without renumbering, so omitted cues leave gaps in the
// sequence.
std::string write_srt(const std::vector<Segment>& segments) {
  // Each line as the reader will see it: line ends normalised, trimmed,
  // blank lines gone.
  auto cue_lines = [](std::string_view text) {
    const std::string one_end = normalise_line_ends(text);
    std::string lines;
    for (auto line : util::split(one_end, "\n")) {
      auto t = util::trim(line);
      if (t.empty()) continue;
      if (!lines.empty()) lines += '\n';
      lines += t;
    }
    return lines;
  };
  std::string out;
  for (const auto& s : segments) {
    std::string text = s.translated_text ? cue_lines(*s.translated_text) : std::string();
    // Tested after cleaning, so a translation of only spaces or line ends also falls back to the
    // original text.
    if (text.empty()) text = cue_lines(s.text);
    if (text.empty()) continue;
    out += fmt::format("{}\n{} --> {}\n{}\n\n", s.index, s.start_time, s.end_time, text);
  }
  return out;
}

}  // namespace srt

/*
 * Cleans an answer's citation marks and collects the source numbers it cites. clean_citations
 * works in passes, each on the string the one before left: cut at the sources heading, open out
 * lists and ranges, filter the single marks, then drop lines that hold only marks. The order
 * matters, since the marker pattern knows only one number per bracket and would pass over a list
 * that had not been opened out.
 */
#include "library/citations.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "util/regex.h"
#include "util/text.h"

namespace library {

namespace {

// Built once; Oniguruma's \d and \s know every script.
struct Patterns {
  util::Regex sources_heading, citation_list, marker;
};

const Patterns& patterns() {
  static const Patterns p{
      util::Regex::compile(
          R"((?im)^\s*(\*\*)?(sources|references|nguồn( tham khảo)?|tài liệu tham khảo|出典|参考文献)(\*\*)?\s*:?\s*(\*\*)?\s*$)")
          .value(),
      util::Regex::compile(R"(\[(\d+(?:\s*[,–-]\s*\d+)+)\])").value(),
      util::Regex::compile(R"(\s?\[(\d+)\])").value(),
  };
  return p;
}

// The first "-" or "–" of a bracket's inside: its position and byte length.
std::optional<std::pair<size_t, size_t>> first_dash(std::string_view inside) {
  size_t hy = inside.find('-'), en = inside.find("–");
  if (hy == std::string_view::npos && en == std::string_view::npos) return std::nullopt;
  // Lengths are in bytes: "3-5" gives {1, 1}, while "3–5" gives {1, 3}, as an en dash takes three
  // bytes in UTF-8.
  if (en == std::string_view::npos || (hy != std::string_view::npos && hy < en)) return std::pair{hy, size_t{1}};
  return std::pair{en, std::string_view("–").size()};
}

std::string open_out(std::string_view inside) {
  if (auto dash = first_dash(inside); dash && inside.find(',') == std::string_view::npos) {
    auto low = util::parse_u64(util::trim(inside.substr(0, dash->first)));
    auto high = util::parse_u64(util::trim(inside.substr(dash->first + dash->second)));
    if (low && high) {
      // At most nine marks; a backwards range is no citation at all.
      std::string out;
      if (*high < *low) return out;
      // The backwards check above keeps this subtraction from wrapping. "2-4" gives [2][3][4];
      // "1-20" gives 8 here and so stops at [9].
      uint64_t count = std::min<uint64_t>(*high - *low, 8);
      for (uint64_t i = 0; i <= count; ++i) out += fmt::format("[{}]", *low + i);
      return out;
    }
  }
  std::string out;
  for (size_t start = 0;;) {
    size_t comma = inside.find(',', start);
    out += fmt::format("[{}]", util::trim(inside.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

CleanedAnswer clean_citations(std::string_view text, size_t n_sources) {
  const Patterns& p = patterns();
  if (auto m = p.sources_heading.search(text)) text = text.substr(0, static_cast<size_t>(m->begin()));

  std::string split = p.citation_list.replace_all(
      text, [&](const util::RegexMatch& m) { return open_out(m.group(text, 1)); });

  CleanedAnswer out;
  std::optional<ptrdiff_t> prev_end;
  uint64_t prev_num = 0;
  std::string kept = p.marker.replace_all(split, [&](const util::RegexMatch& m) -> std::string {
    // A number that does not parse becomes 0, which the range check below removes.
    uint64_t num = util::parse_u64(m.group(split, 1)).value_or(0);
    // The marker takes one leading space with it, so "[1] [1]" touches and loses its second mark,
    // while "[1] x [1]" keeps both.
    bool repeat = prev_end && *prev_end == m.begin() && prev_num == num;
    prev_end = m.end();
    prev_num = num;
    if (num < 1 || num > n_sources || repeat) return {};
    auto n = static_cast<uint32_t>(num);
    if (std::find(out.cited.begin(), out.cited.end(), n) == out.cited.end()) out.cited.push_back(n);
    return std::string(m.group(split, 0));
  });

  // Lines that held nothing but marks go; blank lines stay.
  std::string joined;
  bool first = true;
  for (std::string_view line : util::split_lines(kept)) {
    auto marks = p.marker.find_all(line);
    if (!marks.empty()) {
      std::string rest = p.marker.replace_all(line, "");
      // Numbers on a dropped line stay in `cited`, which the pass before has already filled.
      if (util::trim(rest).empty()) continue;
    }
    if (!first) joined += '\n';
    joined.append(line);
    first = false;
  }
  out.text = std::string(util::trim(joined));
  return out;
}

}  // namespace library

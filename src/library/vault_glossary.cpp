/*
 * Turns a vault note into glossary terms. properties() reads the front matter into the map that
 * is_glossary() takes to decide whether the note counts. parse_glossary() builds that map again
 * for itself, takes languages and domain from it with the vault's configuration as the fallback
 * for languages, and goes through the cleaned body line by line. A table row or list line becomes
 * a candidate, kept when both sides are filled and short enough. Nothing is remembered between
 * calls, and repeated terms aren't merged.
 */
#include "library/vault_glossary.h"

#include <array>
#include <utility>

#include "knowledge/edits.h"
#include "library/blocks.h"
#include "util/text.h"

namespace vault {

namespace {

// Codes must be lower case, since language() lowers its input and compares them as they stand. The
// size must equal the number of rows: a larger one would leave empty entries at the end, and blank
// text would match those.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kLanguages = {{
    {"en", "English"}, {"vi", "Vietnamese"}, {"ja", "Japanese"}, {"zh", "Chinese"}, {"ko", "Korean"},
    {"fr", "French"}, {"de", "German"}, {"es", "Spanish"}, {"ru", "Russian"}, {"pt", "Portuguese"},
    {"it", "Italian"}, {"ar", "Arabic"}, {"th", "Thai"},
}};

// Splits at spaces, '#' and ',' and needs one whole piece to match, so "animals, #Glossary" passes
// and "glossary-old" doesn't.
bool glossary_piece(const std::string& value) {
  std::string v = util::to_lower(value);
  size_t pos = 0;
  while (pos <= v.size()) {
    size_t end = v.find_first_of(" #,", pos);
    if (end == std::string::npos) end = v.size();
    if (std::string_view(v).substr(pos, end - pos) == "glossary") return true;
    pos = end + 1;
  }
  return false;
}

bool separator_row(std::string_view line) {
  return line.find_first_not_of("|-: \t") == std::string_view::npos;
}

// The first key present decides: if its value isn't a known language the answer is empty and later
// keys aren't tried, so the caller falls back to the vault's setting.
std::optional<std::string> first_language(const std::map<std::string, std::string>& props,
                                          std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (auto it = props.find(std::string(k)); it != props.end()) return language(it->second);
  return std::nullopt;
}

struct Candidate {
  std::string term, translation, note;
};

// Outer bars are trimmed first so that they add no empty cells: "| cat | chat | pet |" gives term,
// translation and note. Cells past the third are dropped, and a row with fewer than two is no
// candidate.
std::optional<Candidate> table_row(std::string_view line) {
  std::string_view inner = util::trim_any(line, "|");
  std::vector<std::string> cells;
  size_t pos = 0;
  while (true) {
    size_t bar = inner.find('|', pos);
    cells.push_back(plain(inner.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos)));
    if (bar == std::string_view::npos) break;
    pos = bar + 1;
  }
  if (cells.size() < 2) return std::nullopt;
  return Candidate{cells[0], cells[1], cells.size() > 2 ? cells[2] : ""};
}

std::optional<Candidate> list_line(std::string_view line) {
  while (!line.empty() && (line.front() == '-' || line.front() == '*' || line.front() == '+')) line.remove_prefix(1);
  line = util::trim(line);
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  // A number goes only when ". " follows: "1. cat = chat" loses its "1. ", while "2024 = year"
  // keeps the number.
  if (digits > 0 && line.substr(digits).starts_with(". ")) line.remove_prefix(digits + 2);
  // Tried in this order, not by position: "a = b -> c" splits at the arrow into "a = b" and "c".
  // The spaces are part of the separators, so "x=1" gives nothing.
  for (std::string_view sep : {"\t", " \u2192 ", " -> ", " => ", " = "}) {
    size_t at = line.find(sep);
    if (at == std::string_view::npos) continue;
    return Candidate{plain(line.substr(0, at)), plain(line.substr(at + sep.size())), ""};
  }
  return std::nullopt;
}

}  // namespace

// Without an opening "---" the map is empty. Quotes and brackets around a value are dropped, so
// "tags: [a, b]" and the items "- a" and "- b" below "tags:" both end as "a, b".
std::map<std::string, std::string> properties(std::string_view text) {
  std::map<std::string, std::string> props;
  auto lines = util::split_lines(text);
  if (lines.empty() || util::trim(lines[0]) != "---") return props;
  std::string last;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (util::trim(line) == "---") break;
    std::string_view lead = line;
    while (!lead.empty() && util::is_space(static_cast<unsigned char>(lead.front()))) lead.remove_prefix(1);
    // Tested before the colon search, so that "- a: b" is an item of the last key and not a key of
    // its own.
    bool item = lead.starts_with("- ") && (line.front() == ' ' || line.front() == '\t' || line.front() == '-');
    if (item) {
      std::string_view value = util::trim_any(util::trim(lead.substr(2)), "\"'");
      std::string& v = props[last];
      if (!v.empty()) v += ", ";
      v += value;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = util::to_lower(util::trim(line.substr(0, colon)));
    props[key] = std::string(util::trim_any(util::trim(line.substr(colon + 1)), "\"'[]"));
    last = std::move(key);
  }
  return props;
}

bool is_glossary(std::string_view text, std::string_view rel, const std::map<std::string, std::string>& props) {
  for (auto line : util::split_lines(text)) {
    std::string_view lead = line;
    while (!lead.empty() && util::is_space(static_cast<unsigned char>(lead.front()))) lead.remove_prefix(1);
    if (lead.starts_with("```")) continue;
    // Whole words are compared, so "#Glossary" matches but "#glossary/pets" doesn't.
    for (const auto& w : util::split_white_space(line))
      if (util::equals_ignore_ascii_case(w, "#glossary")) return true;
  }
  std::string path = util::to_lower(rel);
  // Just the first folder counts: "Glossary/pets.md" passes this test, "notes/glossary/pets.md"
  // doesn't.
  if (size_t slash = path.find('/'); slash != std::string::npos) {
    std::string_view top = std::string_view(path).substr(0, slash);
    if (top == "glossary" || top == "glossaries") return true;
  }
  std::string_view name = path;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "glossary.md") return true;
  for (const char* key : {"type", "tags"})
    if (auto it = props.find(key); it != props.end() && glossary_piece(it->second)) return true;
  return false;
}

std::optional<std::string> language(std::string_view text) {
  std::string want = util::to_lower(util::trim(text));
  for (const auto& [code, name] : kLanguages)
    if (want == code || want == util::to_lower(name)) return std::string(name);
  return std::nullopt;
}

std::string plain(std::string_view text) {
  std::string s(text);
  for (std::string_view gone : {"[[", "]]", "**", "`"}) s = util::replace_all(s, gone, "");
  // Trimmed last, because removing markers can bare spaces: "** cat **" becomes " cat " and then
  // "cat".
  return std::string(util::trim(s));
}

std::vector<knowledge::Term> parse_glossary(std::string_view text, std::string_view rel, const VaultConfig& config,
                                            const std::vector<knowledge::Domain>& domains) {
  auto props = properties(text);
  std::string source_lang =
      first_language(props, {"source_lang", "source-lang", "from"}).value_or(config.source_lang);
  std::string target_lang = first_language(props, {"target_lang", "target-lang", "to"}).value_or(config.target_lang);
  std::string domain;
  if (auto it = props.find("domain"); it != props.end()) {
    std::string d(util::trim(it->second));
    // An empty value or "all" leaves the domain empty. Otherwise a known domain matched by name in
    // either case, or by its exact key, gives its key; an unmatched one stays as written, in lower
    // case.
    if (!d.empty() && !util::equals_ignore_ascii_case(d, "all")) {
      domain = util::to_lower(d);
      for (const auto& known : domains)
        if (util::equals_ignore_ascii_case(known.name, d) || known.key == d) {
          domain = known.key;
          break;
        }
    }
  }

  std::vector<knowledge::Term> out;
  std::string body = docs::clean_note(text).body;
  auto raw = util::split_lines(body);
  // These are views, so body and raw must stay alive until the loop ends.
  std::vector<std::string_view> lines;
  for (auto l : raw) lines.push_back(util::trim(l));
  bool in_code = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.starts_with("```") || line.starts_with("~~~")) {
      in_code = !in_code;
      continue;
    }
    if (in_code || line.empty() || line.starts_with('#') || line.starts_with('>')) continue;
    std::optional<Candidate> c;
    if (line.starts_with('|')) {
      if (separator_row(line)) continue;
      // A row right above a separator row is the table's header. The next line must itself start
      // with '|', because separator_row() is also true for a blank line, and a table's last row
      // would then pass for a header.
      if (i + 1 < lines.size() && lines[i + 1].starts_with('|') && separator_row(lines[i + 1])) continue;
      c = table_row(line);
    } else {
      c = list_line(line);
    }
    // Lengths are in characters, not bytes: a term of 80 is kept, one of 81 dropped.
    if (!c || c->term.empty() || c->translation.empty() || util::char_count(c->term) > 80 ||
        util::char_count(c->translation) > 120)
      continue;
    knowledge::Term t;
    t.source = std::move(c->term);
    t.target = std::move(c->translation);
    t.source_lang = source_lang;
    t.target_lang = target_lang;
    t.domain = domain;
    t.note = std::move(c->note);
    t.origin = "vault:" + std::string(rel);
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<knowledge::Term> parse_glossary(std::string_view text, std::string_view rel, const VaultConfig& config) {
  return parse_glossary(text, rel, config, knowledge::snapshot().domains);
}

}  // namespace vault

// The router's phrase vocabulary: normalisation, whole-phrase tests, the
// extractors of languages, sources, links, term pairs and pasted payloads,
// the domain list, the phrase rules and the chat modes. Pure functions.
#include <algorithm>
#include <array>

#include "assistant/agent_router.h"
#include "util/text.h"

namespace agent {

namespace {

// norm turns each of these into a space instead of deleting it, so "bi-a" becomes the two words
// "bi a". A phrase passed to has_phrase goes through the same list, which keeps both sides
// comparable.
constexpr std::array<char32_t, 19> kNormPunct = {U'-', U'_', U'\'', U'"', U'“', U'”', U'‘', U'’', U'(', U')',
                                                 U'[', U']', U'/', U',', U'.', U';', U':', U'!', U'?'};

// The words from `from` on (at most `count`), one space between each two.
std::string join_words(std::span<const std::string_view> words, size_t from = 0, size_t count = SIZE_MAX) {
  // Clamping `from` keeps subspan within range, so a start past the end gives an empty string.
  // Taking the minimum with what is left also lets the SIZE_MAX default mean "to the end" without
  // computing from + count, which could overflow.
  from = std::min(from, words.size());
  return util::join(words.subspan(from, std::min(count, words.size() - from)), " ");
}

// Removes the prefix as often as it repeats. The check for an empty prefix is what ends the loop,
// because every string starts with the empty one.
std::string_view strip_leading(std::string_view s, std::string_view c) {
  while (!c.empty() && s.starts_with(c)) s.remove_prefix(c.size());
  return s;
}
// strip_leading returns a part of its argument, so the argument has to outlive the result.
UTIL_NO_VIEW_OF_TEMPORARY(strip_leading);

// Aliases may keep punctuation such as the hyphen in "bi-a", since domain_in tests them through
// has_phrase, which normalises them first.
struct BuiltinDomain {
  std::string_view key, label;
  std::vector<std::string_view> aliases;
};

// "general" has to stay in the first row: domains adds it by itself and starts its default loop at
// index 1, so another row placed first would be left out of the default list.
const std::vector<BuiltinDomain> BUILTIN_DOMAINS = {
    {"general", "General", {}},
    {"everyday", "Everyday conversation", {"giao tiếp hằng ngày", "everyday", "daily conversation"}},
    {"business", "Business, marketing", {"kinh doanh", "marketing", "business"}},
    {"programming", "IT, programming", {"lập trình", "phần mềm", "cntt", "programming", "software", "coding"}},
    {"medical", "Medicine, biomedical",
     {"y tế", "y khoa", "y học", "y sinh", "lâm sàng", "medical", "medicine", "biomedical", "clinical"}},
    {"legal", "Law", {"pháp lý", "pháp luật", "luật", "văn bản luật", "law", "legal", "contract law"}},
    {"finance", "Finance, accounting", {"tài chính", "kế toán", "finance", "financial", "accounting"}},
    {"academic", "Academic", {"học thuật", "academic"}},
    {"gaming", "Games", {"trò chơi", "game", "gaming"}},
    {"travel", "Travel", {"du lịch", "travel"}},
    {"art", "Art", {"mỹ thuật", "hội họa", "fine art", "painting", "drawing"}},
    {"mechanical", "Mechanical engineering", {"cơ khí", "mechanical"}},
    {"electronics", "Electronics", {"điện tử", "electronics"}},
    {"billiards", "Billiards", {"bi-a", "bida", "bi da", "billiards", "billiard", "snooker", "carom"}},
};

// forced_tool accepts these only at the start of a request, after filler words. The same words
// further in do not force a rewrite.
const std::vector<std::string_view> REWRITE_PHRASES = {
    "viết lại", "diễn đạt lại", "sửa lại", "sửa lỗi", "sửa giúp", "sửa câu", "sửa đoạn", "sửa chính tả",
    "sửa ngữ pháp", "kiểm tra chính tả", "kiểm tra ngữ pháp", "rewrite", "reword", "rephrase", "paraphrase",
    "proofread", "polish", "make this sound", "make it sound", "make this more", "make it more", "make this less",
    "make it less", "check my grammar", "check my spelling", "check the grammar", "check the spelling"};

// Expects text that has already been through norm; only the phrases are normalised on the way.
bool has_any(std::string_view normed, std::initializer_list<std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](auto p) { return has_phrase(normed, p); });
}

}  // namespace

// Lower-cases, blanks the punctuation, then collapses the whitespace, so “Bi-a, OK!” becomes "bi a
// ok". The collapse has to come last because blanked punctuation leaves runs of spaces behind.
std::string norm(std::string_view text) {
  std::u32string low = util::decode_utf8(util::to_lower(text));
  for (auto& c : low)
    if (std::find(kNormPunct.begin(), kNormPunct.end(), c) != kNormPunct.end()) c = U' ';
  // The words are views into this string, so it needs a name that lives until they are joined.
  const std::string spaced = util::encode_utf8(low);
  return join_words(util::words(spaced));
}

// The spaces put around both sides make this a whole-word test: "law" is found in "contract law"
// but not in "lawn". The caller normalises the text; a phrase that normalises to nothing never
// matches.
bool has_phrase(std::string_view normed, std::string_view phrase) {
  std::string p = norm(phrase);
  if (p.empty()) return false;
  std::string t = " " + std::string(normed) + " ";
  return t.find(" " + p + " ") != std::string::npos;
}

// Looks at the first line only. Up to eight words come back with their inner spacing as typed; a
// longer line is cut to eight words joined by single spaces, with an ellipsis.
std::string first_words(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with("\r")) line.remove_suffix(1);
  line = util::trim(line);
  auto words = util::words(line);
  if (words.size() <= 8) return std::string(line);
  return join_words(words, 0, 8) + "…";
}

// One listed letter anywhere is enough. Vietnamese typed without any marks gives false.
bool is_vietnamese(std::string_view text) {
  static const std::u32string letters =
      util::decode_utf8("ăâđêôơưạảấầẩẫậắằẳẵặẹẻẽếềểễệỉịọỏốồổỗộớờởỡợụủứừửữựỳỵỷỹáàãéèíìóòõúùý");
  for (char32_t c : util::decode_utf8(util::to_lower(text)))
    if (letters.find(c) != std::u32string::npos) return true;
  return false;
}

// An unknown code falls back to English, so a caller that must tell the two apart has to check the
// code first.
std::string lang_name(std::string_view code) {
  for (const auto& l : LANGUAGES)
    if (l.code == code) return std::string(l.name);
  return "English";
}

// The mention that starts furthest to the right wins, whatever the order of LANGUAGES, because a
// request tends to name its target last. When two start at the same place, the earlier row keeps
// it.
std::optional<std::string> language_in(std::string_view request) {
  std::string t = " " + norm(request) + " ";
  std::optional<std::string> best;
  size_t best_pos = 0;
  for (const auto& row : LANGUAGES) {
    std::string n = util::to_lower(row.name);
    for (auto alias : row.aliases) {
      std::vector<std::string> patterns;
      // An alias starting with "tiếng " is clear enough by itself. The English name needs one of
      // seven prepositions before it, and other aliases need "sang" or "qua", so a language
      // mentioned in passing is not taken as the target. The patterns are compared as they stand,
      // so aliases must already be in the form norm produces.
      if (alias.starts_with("tiếng ")) {
        patterns.emplace_back(alias);
      } else if (alias == n) {
        for (auto prep : {"to", "into", "in", "sang", "qua", "bằng", "ra"})
          patterns.push_back(fmt::format("{} {}", prep, alias));
      } else {
        for (auto prep : {"sang", "qua"}) patterns.push_back(fmt::format("{} {}", prep, alias));
      }
      for (const auto& p : patterns) {
        size_t at = t.rfind(" " + p + " ");
        if (at == std::string::npos) continue;
        if (!best || at > best_pos) {
          best = std::string(row.code);
          best_pos = at;
        }
      }
    }
  }
  return best;
}

// The link runs up to whitespace, a quote, an angle bracket or a closing bracket, and then loses
// trailing sentence punctuation. A link in parentheses at the end of a sentence therefore comes
// out without the ")" and the full stop.
std::optional<std::string> find_url(std::string_view text) {
  size_t at = text.find("http://");
  if (at == std::string_view::npos) at = text.find("https://");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at);
  size_t end = 0;
  while (end < rest.size()) {
    // Steps by whole characters so that the multi-byte ” can be compared as one code point. The
    // minimum of one byte keeps the loop moving.
    size_t n = std::max<size_t>(util::first_char_bytes(rest.substr(end)), 1);
    std::string_view ch = rest.substr(end, n);
    auto cp = util::decode_utf8(ch);
    char32_t c = cp.empty() ? 0 : cp[0];
    if (util::is_space(c) || c == U'"' || c == U'\'' || c == U'<' || c == U'>' || c == U')' || c == U']' ||
        c == U'”')
      break;
    end += n;
  }
  std::string_view url = rest.substr(0, end);
  while (!url.empty() && std::string_view(",.:;").find(url.back()) != std::string_view::npos) url.remove_suffix(1);
  return std::string(url);
}

// The first match decides: link, selection, clipboard, then file, so "the copied selection" gives
// "selection". The link is searched in the raw request because norm would blank its colon and
// slashes.
std::optional<std::string> source_in(std::string_view request) {
  if (find_url(request)) return "url";
  std::string n = norm(request);
  if (has_any(n, {"đang chọn", "đã chọn", "tôi chọn", "mình chọn", "bôi đen", "chỗ chọn", "vùng chọn", "phần chọn",
                  "đang bôi", "selected", "selection", "highlighted"}))
    return "selection";
  if (has_any(n, {"clipboard", "bộ nhớ tạm", "vừa copy", "vừa sao chép", "đã copy", "đã sao chép", "vừa chép",
                  "copied"}))
    return "clipboard";
  if (has_any(n, {"pdf", "file", "tệp", "tập tin", "docx", "word document"})) return "file";
  return std::nullopt;
}

// Separators are tried in list order, not by their position in the text, and only the first
// occurrence of each counts. "a: b = c" therefore splits at "=" into "a: b" and "c". If either
// side is empty after cleaning, the next separator gets its turn.
std::optional<std::pair<std::string, std::string>> term_pair(std::string_view text) {
  for (std::string_view sep : {"=", "→", "->", ":", " dịch là ", " là ", " means ", " is translated as ",
                               " translates to "}) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) continue;
    auto clean = [](std::string_view s) {
      s = util::trim(s);
      s = util::strip_affixes(s, {"'", "\"", "“", "”", "‘", "’", " ", ":", ","});
      return std::string(util::trim(s));
    };
    std::string left = clean(text.substr(0, at)), right = clean(text.substr(at + sep.size()));
    if (!left.empty() && !right.empty()) return std::pair{left, right};
  }
  return std::nullopt;
}

// Separates an instruction from the pasted text it applies to, trying a line break, then a colon,
// then quotes. Without a match the whole trimmed request is the head and there is no payload.
std::pair<std::string, std::optional<std::string>> split_payload(std::string_view request) {
  std::string_view t = util::trim(request);
  if (size_t nl = t.find('\n'); nl != std::string_view::npos) {
    std::string_view head = util::trim(t.substr(0, nl)), rest = util::trim(t.substr(nl));
    if (!head.empty() && !rest.empty()) {
      // Repeats until neither kind of colon is left, so a mixed ending of plain and full-width
      // colons goes as well.
      for (bool again = true; again;) {
        again = false;
        if (head.ends_with(":")) { head.remove_suffix(1); again = true; }
        if (head.ends_with("：")) { head.remove_suffix(std::string_view("：").size()); again = true; }
      }
      return {std::string(util::trim(head)), std::string(rest)};
    }
  }
  for (std::string_view sep : {": ", "：", ":"}) {
    size_t at = t.find(sep);
    if (at == std::string_view::npos) continue;
    std::string_view head = util::trim(t.substr(0, at)), rest = util::trim(t.substr(at + sep.size()));
    // A digit before the colon suggests a clock time: in "nhắc 9:30 họp nhóm" the head would end
    // in 9, so nothing is split. The other conditions want a head of at most 90 characters and a
    // rest of two words or more that is not the "//" of a link.
    bool digit_end = !head.empty() && head.back() >= '0' && head.back() <= '9';
    if (!head.empty() && util::char_count(head) <= 90 && !digit_end && util::count_words(rest) >= 2 &&
        !rest.starts_with("//"))
      return {std::string(head), std::string(rest)};
  }
  for (auto [open, close] : {std::pair<std::string_view, std::string_view>{"“", "”"}, {"\"", "\""}, {"«", "»"}}) {
    size_t a = t.find(open);
    if (a == std::string_view::npos) continue;
    // The search starts behind the opening mark because the plain quote is its own closing mark
    // and would otherwise find itself.
    size_t b = t.find(close, a + open.size());
    if (b == std::string_view::npos) continue;
    std::string_view inner = util::trim(t.substr(a + open.size(), b - a - open.size()));
    // One or two quoted words are more likely a term than a passage, so they stay in the request.
    if (util::count_words(inner) < 3) continue;
    // The head is what surrounds the quote: viết lại "tôi đi học" cho lịch sự gives the head "viết
    // lại cho lịch sự" and the payload "tôi đi học".
    std::string head = fmt::format("{} {}", util::trim(t.substr(0, a)), util::trim(t.substr(b + close.size())));
    return {std::string(util::trim(head)), std::string(inner)};
  }
  return {std::string(t), std::nullopt};
}

std::string string_value(std::string_view s) {
  size_t end = s.size();
  for (size_t i = 0; i < s.size(); ++i) {
    // Skips the escaped character too, so \" inside the string does not end it.
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == '"') {
      end = i;
      break;
    }
  }
  std::string content(s.substr(0, end));
  // Wrapping the content in quotes lets the JSON parser resolve the escapes. If the string was cut
  // off in the middle of an escape, parsing fails and the raw characters are returned.
  auto parsed = util::parse_json("\"" + content + "\"");
  if (parsed && parsed->is_string()) return parsed->get<std::string>();
  return content;
}

// A run of other ASCII characters becomes one hyphen, written only when a further letter or digit
// follows: "IT & Law" gives "it-law". Characters still outside ASCII after mark removal vanish
// without a hyphen, so the result can be empty and the caller needs a fallback.
std::string slug(std::string_view text) {
  std::string ascii;
  for (char32_t c : util::decode_utf8(util::without_marks(text)))
    if (c < 0x80) ascii += char(c);
  std::string out;
  bool gap = false;
  for (char c : ascii) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      if (gap && !out.empty()) out += '-';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  return out;  // never starts or ends with a hyphen
}

// "general" always comes first. A non-empty given list replaces the built-in domains rather than
// extending them, and for a repeated key the first entry stays.
std::vector<Dom> domains(const std::vector<DomainInfo>& given) {
  std::vector<Dom> list;
  std::vector<std::string> used;
  auto add = [&](std::string_view key, std::string_view label, const std::vector<std::string>& extra) {
    for (const auto& d : list)
      if (d.key == key) return;
    Dom d;
    d.key = std::string(key);
    const BuiltinDomain* b = nullptr;
    for (const auto& row : BUILTIN_DOMAINS)
      if (row.key == key) b = &row;
    // For a known key the built-in name and label win over what was sent. The sent label still
    // adds aliases further down, so a translated label remains recognisable.
    if (b) {
      d.name = std::string(b->key);
      d.label = std::string(b->label);
      for (auto a : b->aliases) d.aliases.emplace_back(a);
      // "general" gets no alias from its label because it is the fallback, not something a request
      // has to name.
      if (key != "general") d.aliases.push_back(util::to_lower(b->label));
    } else {
      size_t cut = label.size();
      // A separator that is missing yields npos, the largest value, so the minimum leaves the cut
      // alone.
      for (std::string_view c : {"(", ",", "/", "·", "|"}) cut = std::min(cut, label.find(c));
      d.name = slug(label.substr(0, cut));
      if (d.name.empty()) {
        std::string_view k = strip_leading(key, "custom:");
        d.name = slug(k);
      }
      // The last resort when neither label nor key leaves anything ASCII. The list already holds
      // "general", so the number is at least 1.
      if (d.name.empty()) d.name = fmt::format("domain-{}", list.size());
      d.label = std::string(util::trim(strip_leading(label, "★")));
    }
    while (std::find(used.begin(), used.end(), d.name) != used.end()) d.name += '2';
    used.push_back(d.name);
    if (key != "general") {
      std::string rest(label);
      // One marker byte stands for every separator, including the multi-byte "·", so a single
      // search splits them all. "Thuế, kiểm toán" gives the aliases "thuế" and "kiểm toán"; pieces
      // of one character are dropped as too easily matched.
      for (std::string_view c : {"(", ")", ",", "/", "|", "·"}) rest = util::replace_all(rest, c, "\x01");
      size_t start = 0;
      while (start <= rest.size()) {
        size_t e = rest.find('\x01', start);
        if (e == std::string::npos) e = rest.size();
        std::string_view piece = util::trim(strip_leading(util::trim(std::string_view(rest).substr(start, e - start)), "★"));
        if (util::char_count(piece) > 1) d.aliases.push_back(util::to_lower(piece));
        start = e + 1;
      }
    }
    for (const auto& a : extra) {
      std::string_view t = util::trim(a);
      if (util::char_count(t) > 1) d.aliases.push_back(util::to_lower(t));
    }
    // std::unique removes only neighbouring duplicates, so the sort has to come first.
    std::sort(d.aliases.begin(), d.aliases.end());
    d.aliases.erase(std::unique(d.aliases.begin(), d.aliases.end()), d.aliases.end());
    list.push_back(std::move(d));
  };
  add("general", "General", {});
  if (!given.empty()) {
    for (const auto& g : given) add(g.key, g.label, g.aliases);
  } else {
    for (size_t i = 1; i < BUILTIN_DOMAINS.size(); ++i) add(BUILTIN_DOMAINS[i].key, BUILTIN_DOMAINS[i].label, {});
  }
  return list;
}

// The longest matching alias wins across all domains: with the built-in list, "finance law" goes
// to finance, 7 characters against 3 for "law". On a tie the earlier domain stays. None means that
// no domain was named, even if the text says "general".
std::optional<size_t> domain_in(std::string_view request, const std::vector<Dom>& doms) {
  std::string n = norm(request);
  std::optional<size_t> best;
  size_t best_len = 0;
  for (size_t i = 0; i < doms.size(); ++i) {
    if (doms[i].key == "general") continue;
    for (const auto& a : doms[i].aliases) {
      if (!has_phrase(n, a)) continue;
      size_t len = util::char_count(a);
      if (!best || len > best_len) {
        best = i;
        best_len = len;
      }
    }
  }
  return best;
}

std::optional<bool> plain_answer(std::string_view request) {
  // Phrases in normalised form, longer ones first where one starts another.
  static const std::vector<std::string_view> yes = {
      "ừ", "ừm", "ờ", "uh", "ok", "okay", "oke", "okie", "oki", "yes", "yeah", "yep", "yup", "sure", "vâng", "dạ",
      "có", "được", "đồng ý", "làm đi", "làm luôn", "go ahead", "do it", "of course", "tất nhiên", "đúng rồi"};
  // "không được" has to stand before "không". Otherwise "không" would be taken alone and "được"
  // would then count as a yes, which makes the answer undecided.
  static const std::vector<std::string_view> no = {"không cần", "không được", "không", "ko", "no", "nope", "nah",
                                                   "thôi", "khỏi", "đừng", "cancel", "hủy", "huỷ", "bỏ qua"};
  static const std::vector<std::string_view> filler = {"nhé", "nha", "đi", "luôn", "please", "thanks", "thank you",
                                                       "cảm ơn", "cám ơn", "bạn", "ơi", "rồi", "đó", "đâu", "mà"};
  const std::string normed = norm(request);
  auto words = util::words(normed);
  // Longer messages are taken as requests of their own, not as answers.
  if (words.empty() || words.size() > 6) return std::nullopt;
  bool said_yes = false, said_no = false;
  for (size_t i = 0; i < words.size();) {
    // Tries a list at the current word and moves past the phrase it finds. The length check must
    // precede std::equal, which would otherwise read beyond the last word.
    auto take = [&](const std::vector<std::string_view>& list) {
      for (auto p : list) {
        auto pw = util::words(p);
        if (i + pw.size() <= words.size() && std::equal(pw.begin(), pw.end(), words.begin() + long(i))) {
          i += pw.size();
          return true;
        }
      }
      return false;
    };
    if (take(no)) said_no = true;
    else if (take(yes)) said_yes = true;
    else if (!take(filler)) return std::nullopt;
  }
  // Equal flags mean both or neither: "ok thôi" says yes and no, "cảm ơn bạn" is filler only, and
  // both give none. "không cần đâu" is a no followed by filler and gives false.
  if (said_yes == said_no) return std::nullopt;
  return said_yes;
}

// Recognises requests whose opening words already settle the tool. "Can you please translate this"
// skips three fillers and returns "translate"; a request of fillers alone gives none.
std::optional<std::string> forced_tool(std::string_view request) {
  std::string n = norm(request);
  auto words = util::words(n);
  static const std::vector<std::string_view> fillers = {"ơn", "can", "you", "hãy", "làm", "tôi", "could",
                                                        "buddy", "giúp", "mình", "nhờ", "bạn", "please"};
  size_t i = 0;
  while (i < words.size() && std::find(fillers.begin(), fillers.end(), words[i]) != fillers.end()) ++i;
  if (i == words.size()) return std::nullopt;
  if (words[i] == "translate") return "translate";
  if (words[i] == "dịch") {
    // After "dịch" these words form a compound with another meaning, such as "dịch vụ" (service),
    // so it is no order to translate.
    static const std::vector<std::string_view> not_translate = {"vụ", "tễ", "giả", "thể", "bệnh", "hạch", "chuyển"};
    if (i + 1 >= words.size() ||
        std::find(not_translate.begin(), not_translate.end(), words[i + 1]) == not_translate.end())
      return "translate";
  }
  // The spaces around it make starts_with compare whole words.
  std::string framed = " " + join_words(words, i) + " ";
  for (auto p : REWRITE_PHRASES)
    if (framed.starts_with(" " + norm(p) + " ")) return "rewrite";
  // An empty std::function throws when called, so the hook is used only once it has been filled
  // in.
  if (auto& remember = chat_seam().remember_request) {
    if (auto fact = remember(request); fact && !fact->empty()) {
      size_t quotes = 0;
      for (char32_t c : util::decode_utf8(*fact))
        if (c == U'"' || c == U'\'' || c == U'“' || c == U'”' || c == U'‘' || c == U'’' || c == U'«' || c == U'»')
          ++quotes;
      // A remembered fact counts as a glossary entry only with at least two quote marks and either
      // a term pair or " is " in it.
      if (quotes > 1 && (term_pair(*fact) || fact->find(" is ") != std::string::npos)) return "add_term";
    }
  }
  return std::nullopt;
}

// An empty string is a result of its own and differs from none. Translate, summarize and rewrite
// give none as soon as the request names a source.
std::optional<std::string> chat_mode(std::string_view tool, std::string_view request) {
  auto [head, payload] = split_payload(request);
  // Source words are looked for in the instruction only, so a "file" mentioned inside pasted text
  // does not count. A link counts anywhere in the request.
  bool has_source = source_in(head).has_value() || find_url(request).has_value();
  static const std::vector<std::string_view> chat = {"reply",       "confirm",      "ask_time",      "ask_location",
                                                     "lesson_start", "lesson_end", "remember_fact", "request_status"};
  if (std::find(chat.begin(), chat.end(), tool) != chat.end()) return "";
  if (tool == "explain_term") return "explain";
  if (tool == "translate") return has_source ? std::nullopt : std::optional<std::string>("translate");
  if (tool == "summarize") return !has_source && !payload ? std::optional<std::string>("") : std::nullopt;
  if (tool == "rewrite") {
    if (has_source) return std::nullopt;
    std::string n = norm(request);
    // Any of these words selects "correct", even beside a wish for better style; "improve" is what
    // remains.
    if (has_any(n, {"sửa lỗi", "lỗi", "chính tả", "ngữ pháp", "kiểm tra", "đúng chưa", "đúng không", "có đúng",
                    "sai không", "sai ở đâu", "sửa giúp", "sửa câu", "sửa đoạn", "correct", "correction", "fix",
                    "proofread", "grammar", "spelling", "mistake", "mistakes", "is this right", "is it correct",
                    "check"}))
      return "correct";
    return "improve";
  }
  return std::nullopt;
}

ChatSeam& chat_seam() {
  // Built on the first call, so it can be used during static initialisation. Callers share this
  // one object through the reference.
  static ChatSeam seam;
  return seam;
}

}  // namespace agent

// Raw model text into what the user sees, for every streamed partial text
// and the final reply alike: repeated lines, speaker labels, hidden blocks
// and template markers go; <fix> corrections become recorded mistakes.
#include <algorithm>
#include <array>
#include <unordered_set>

#include <fmt/ranges.h>

#include "assistant/buddy.h"
#include "knowledge/edits.h"
#include "runtimes/session.h"
#include "util/text.h"

namespace buddy {

namespace {

// Counted on the para_key, so spaces and punctuation don't add up. Lines with a shorter key, such
// as "Yes." or a table rule, may recur freely in drop_repeats and never trip repeats_paragraph.
constexpr size_t kRepeatKeyChars = 24;
constexpr std::array<std::string_view, 3> kHiddenTags = {"fix", "mistakes", "remember"};
// Must stay lower case, since strip_speaker compares them with a lower-cased copy of the text, and
// within the 24 characters it copies.
constexpr std::array<std::string_view, 3> kSpeakerLabels = {"vazode assistant", "vazode", "buddy"};

bool blank(std::string_view s) { return util::trim(s).empty(); }

// The result points into the argument, so the text must outlive it.
std::string_view skip_marks(std::string_view s) { return util::trim_any_start(s, "_*"); }
UTIL_NO_VIEW_OF_TEMPORARY(skip_marks);

// Leading white space, then the "_"/"*" of Markdown emphasis.
std::string_view label_start(std::string_view s) { return skip_marks(util::trim_start(s)); }
UTIL_NO_VIEW_OF_TEMPORARY(label_start);

// What follows a label: empty, or a colon and the text after it; none when
// the label is part of a sentence.
std::optional<std::string> after_label(std::string_view rest) {
  // Emphasis may close on either side of the colon. For "**Buddy**: hi" the marks go here, before
  // the colon; for "**Buddy:** hi" they go after it. Both give "hi", while "Buddy is here" gives
  // none.
  std::string_view after = util::trim_start(skip_marks(rest));
  if (after.empty()) return std::string();
  for (std::string_view colon : {std::string_view(":"), std::string_view("：")})
    if (after.starts_with(colon)) return std::string(util::trim_start(skip_marks(after.substr(colon.size()))));
  return std::nullopt;
}

std::string strip_ends(std::string_view s, std::string_view chars) { return std::string(util::trim_any(s, chars)); }

struct Fix {
  std::string wrong, right, explanation;
};

// Works line by line on the raw text. "<fix>he go || he goes || verb form</fix>" gives wrong "he
// go", right "he goes" and the explanation "verb form"; parts after the third are ignored.
std::vector<Fix> read_fixes(std::string_view raw) {
  std::vector<Fix> out;
  for (std::string_view line : util::split_lines_all(raw)) {
    size_t at = 0;
    while ((at = line.find("<fix>", at)) != std::string_view::npos) {
      size_t inner = at + 5;
      size_t close = line.find("</fix>", inner);
      std::string_view body = line.substr(inner, close == std::string_view::npos ? std::string_view::npos : close - inner);
      // Moved past this tag before the body is judged, so the continue below can't loop on the
      // same tag. An unclosed tag takes the rest of the line and ends the search.
      at = close == std::string_view::npos ? line.size() : close + 6;
      std::vector<std::string_view> parts;
      size_t start = 0;
      while (true) {
        auto sep = body.find("||", start);
        parts.push_back(util::trim(body.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start)));
        if (sep == std::string_view::npos) break;
        start = sep + 2;
      }
      // Even an empty body yields one part; a single part means there was no "||" and so no
      // correction.
      if (parts.size() < 2) continue;
      out.push_back({strip_ends(parts[0], "\"'* "), strip_ends(parts[1], "\"'* "),
                     parts.size() > 2 ? std::string(parts[2]) : std::string()});
    }
  }
  return out;
}

}  // namespace

// Makes lines comparable despite formatting: "**Hello, World!**" and "hello world" both become
// "helloworld".
std::string para_key(std::string_view line) {
  std::u32string key;
  for (char32_t c : util::decode_utf8(line))
    if (util::is_alphanumeric(c)) key.push_back(c);
  return util::to_lower(util::encode_utf8(key));
}

std::string drop_repeats(std::string_view text) {
  std::unordered_set<std::string> seen;
  std::string out;
  bool prev_blank = false;
  for (std::string_view line : util::split(text, "\n")) {
    std::string key = para_key(line);
    // A long line is kept the first time only. The insert both tests and records it; the key is
    // moved away and must not be used afterwards.
    if (util::char_count(key) >= kRepeatKeyChars && !seen.insert(std::move(key)).second) continue;
    bool b = blank(line);
    // A dropped repeat leaves prev_blank as it was, so the blank lines on either side of it also
    // shrink to one.
    if (b && prev_blank) continue;
    prev_blank = b;
    out.append(line);
    out += '\n';
  }
  out.resize(util::trim_end(out).size());
  return out;
}

// Tells whether the newest finished line already occurred earlier in the text. Text after the last
// newline is ignored, because it may still be growing.
bool repeats_paragraph(std::string_view text) {
  auto nl = text.rfind('\n');
  if (nl == std::string_view::npos) return false;
  std::vector<std::string> keys;
  for (std::string_view line : util::split(text.substr(0, nl), "\n")) {
    std::string_view t = util::trim(line);
    if (!t.empty()) keys.push_back(para_key(t));
  }
  if (keys.empty() || util::char_count(keys.back()) < kRepeatKeyChars) return false;
  // The search range stops before the last key, which would otherwise match itself.
  return std::find(keys.begin(), keys.end() - 1, keys.back()) != keys.end() - 1;
}

std::string visible(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string_view raw_line : util::split_lines_all(text)) {
    std::string line(raw_line);
    bool was_blank = blank(line);
    for (std::string_view tag : kHiddenTags) {
      // The opening tag is matched without its ">", so one carrying attributes is found too.
      std::string open = fmt::format("<{}", tag), close = fmt::format("</{}>", tag);
      for (size_t at; (at = line.find(open)) != std::string::npos;) {
        // Without a closing tag the rest of the line goes, which keeps a half-streamed correction
        // out of sight.
        size_t end = line.find(close, at);
        line.erase(at, end == std::string::npos ? std::string::npos : end + close.size() - at);
      }
    }
    // Lines that were blank from the start stay as paragraph breaks; lines emptied by removing a
    // block vanish, so no gap shows where it stood.
    if (was_blank || !blank(line)) kept.emplace_back(util::trim_end(line));
  }
  std::string out = fmt::format("{}", fmt::join(kept, "\n"));
  if (auto m = inference::find_stop_marker(out)) out.resize(*m);
  // A text still streaming may end in a marker not yet complete ("<|im_e");
  // a word after a lone "<" needs a few letters before it counts as one.
  for (size_t from = out.size() >= 14 ? out.size() - 14 : 0; from + 2 <= out.size(); ++from) {
    std::string_view tail = std::string_view(out).substr(from);
    // The loop ends two bytes before the end of the text, so tail[1] exists. "x <5" is kept
    // because its tail has only two bytes and no "|".
    if (tail[0] != '<' || tail.size() < (tail[1] == '|' ? 2u : 4u)) continue;
    if (std::ranges::any_of(inference::STOP_MARKERS, [&](std::string_view m) { return m.starts_with(tail); })) {
      // Tails are tried from the longest to the shortest, so the first match removes the whole
      // partial marker.
      out.resize(from);
      break;
    }
  }
  // Hides a tag whose name is still arriving: "Good. <mis" is cut at "<" because "mistakes" starts
  // with "mis". A lone "<" at the end stays.
  if (auto lt = out.rfind('<'); lt != std::string::npos) {
    std::string_view after = std::string_view(out).substr(lt + 1);
    bool tag = !after.empty() && std::ranges::any_of(kHiddenTags, [&](std::string_view t) {
      return t.starts_with(after) || after.starts_with(t);
    });
    if (tag) out.resize(lt);
  }
  return strip_speaker(util::trim(out));
}

std::string strip_speaker(std::string_view text) {
  std::string_view r = label_start(text);
  std::string low = util::to_lower(util::first_chars(r, 24));
  // 15 bytes is one less than the longest label. A text that is so far only the start of a label,
  // such as "Vaz", gives an empty result, so the label doesn't flash up while streaming.
  if (!r.empty() && r.size() <= 15) {
    std::string_view l = util::trim_end(low);
    if (std::ranges::any_of(kSpeakerLabels, [&](std::string_view label) { return label.starts_with(l); })) return {};
  }
  for (std::string_view label : kSpeakerLabels) {
    // The label is matched in the lower-cased copy but cut from the original; the size check keeps
    // substr in range, as it throws past the end.
    if (!std::string_view(low).starts_with(label) || r.size() < label.size()) continue;
    if (auto after = after_label(r.substr(label.size()))) return *after;
  }
  // No label found: the text goes back unchanged, including any leading emphasis that label_start
  // skipped for the comparison.
  return std::string(text);
}

std::string strip_name(std::string_view text, std::string_view name) {
  std::string t = strip_speaker(text);
  std::string n = util::to_lower(util::trim(name));
  // An empty name would match every text and let after_label eat a leading colon.
  if (n.empty()) return t;
  std::string_view r = label_start(t);
  size_t k = util::char_count(n);
  // The name's length is taken in characters and turned into bytes of this text, since
  // lower-casing can change how many bytes a letter needs.
  size_t k_bytes = util::first_chars(r, k).size();
  std::string p = util::to_lower(r.substr(0, k_bytes));
  // Text shorter than the name is hidden while it could still become the name: with "Mochi", "Mo"
  // gives an empty string.
  if (util::char_count(r) < k) return !r.empty() && n.starts_with(p) ? std::string() : t;
  if (p != n) return t;
  if (auto after = after_label(r.substr(k_bytes))) return *after;
  return t;
}

std::string clean(std::string_view text, std::string_view name) {
  // Repeats are compared while tags are still in the lines. strip_name runs strip_speaker a second
  // time, so "Buddy: Vazode: hi" ends as "hi".
  return strip_name(visible(drop_repeats(text)), name);
}

BuddyReply finish(std::string_view raw, const BuddyConfig& cfg, std::string_view user_text) {
  BuddyReply reply;
  reply.text = clean(raw, cfg.name);
  if (!cfg.tutor && cfg.mode != "correct") return reply;
  std::string user_lower = util::to_lower(user_text);
  std::unordered_set<std::string> taken;
  // Reads the raw text, because clean has already removed the tags from reply.text.
  for (auto& fix : read_fixes(raw)) {
    if (fix.right.empty() || fix.wrong.empty() || util::count_words(fix.wrong) > 10) continue;
    if (fix.wrong == fix.right) continue;
    std::string wrong_lower = util::to_lower(fix.wrong);
    // The wrong text must occur in what the user wrote, ignoring case; this rejects corrections of
    // words the model made up.
    if (user_lower.find(wrong_lower) == std::string::npos) continue;
    if (cfg.target_lang != "Vietnamese" && has_vietnamese_letters(fix.wrong)) continue;
    // Checked after the other filters, so a rejected fix doesn't block a later valid one for the
    // same words.
    if (!taken.insert(wrong_lower).second) continue;
    knowledge::Mistake m;
    // Must come before the moves below, which empty both strings.
    m.category = util::count_words(fix.wrong) > 1 || util::count_words(fix.right) > 1 ? "grammar" : "vocabulary";
    m.wrong = std::move(fix.wrong);
    m.right = std::move(fix.right);
    m.explanation = std::move(fix.explanation);
    m.lang = cfg.target_lang;
    // Only mistakes that record_mistake hands back reach the reply.
    if (auto stored = knowledge::record_mistake(std::move(m))) reply.mistakes.push_back(std::move(*stored));
  }
  return reply;
}

}  // namespace buddy

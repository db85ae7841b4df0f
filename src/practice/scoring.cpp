/*
 * Scores an answer against an exercise's text and builds the feedback. text::score cuts both sides
 * into tokens, fits the answer to the target's word boundaries, aligns the two at least cost and
 * folds the result back into marks per word. score_spoken adds pace or meaning to that,
 * check_typed caps the answer and saves the attempt, and check_answer compares a choice without
 * any alignment. Tokens carry the index of the word they came from, and that index links
 * alignment, marks and extras. Saving a spoken attempt is left to the caller.
 */
#include "practice/scoring.h"

#include <unordered_set>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "practice/attempts.h"
#include "practice/audio.h"
#include "practice/text.h"
#include "util/text.h"

namespace practice {

namespace text {

// Edit distance over code points, so an accented letter stored as one code point counts as one
// character. Two rows are enough: `prev` holds the finished row and `cur` the one being filled.
// "cat" to "cart" gives 1.
size_t lev(std::string_view a, std::string_view b) {
  std::u32string x = util::decode_utf8(a), y = util::decode_utf8(b);
  std::vector<size_t> prev(y.size() + 1), cur(y.size() + 1);
  // Row zero: reaching the first j characters from an empty string takes j insertions.
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= y.size(); ++j)
      cur[j] = std::min({prev[j - 1] + (x[i - 1] != y[j - 1]), prev[j] + 1, cur[j - 1] + 1});
    std::swap(prev, cur);
  }
  return prev[y.size()];
}

// Tells a near miss from another word. Below four characters only equality counts, so "cat" and
// "cats" are not close, while "word" and "words" are. One edit is allowed from four characters on
// and two from eight: "tomorrow" and "tommorow" differ by 2 with 8 characters each, so they are
// close.
bool close(std::string_view a, std::string_view b) {
  if (a == b) return true;
  size_t m = std::min(util::char_count(a), util::char_count(b));
  if (m < 4) return false;
  auto strip_s = [](std::string_view s) {
    while (s.ends_with('s')) s.remove_suffix(1);
    return s;
  };
  if (strip_s(a) == strip_s(b)) return true;
  size_t d = lev(a, b);
  return d == 1 || (d == 2 && m > 7);
}

namespace {

// The price of pairing two tokens: 0 when equal, 0.5 when close, otherwise from just above 0.9 up
// to 1. The small slope makes align prefer the more similar partner: "cat" against "car" costs
// about 0.93, against "dog" 1. Pairing is thus cheaper than a miss plus an extra, which cost 2.
float cost(const std::string& t, const std::string& a) {
  if (t == a) return 0;
  if (close(t, a)) return 0.5f;
  size_t l = std::max(util::char_count(t), util::char_count(a));
  if (l < 2) l = 1;
  return 0.9f + 0.1f * static_cast<float>(lev(t, a)) / static_cast<float>(l);
}

}  // namespace

// Fills a table where d[i][j] is the least cost of matching the first i target tokens with the
// first j answer tokens, then walks back from the far corner to find the steps. Either side may be
// empty, which gives only misses or only extras.
std::vector<Op> align(const std::vector<std::string>& t, const std::vector<std::string>& a) {
  const size_t m = t.size(), n = a.size();
  std::vector<std::vector<float>> d(m + 1, std::vector<float>(n + 1));
  for (size_t i = 0; i <= m; ++i) d[i][0] = static_cast<float>(i);
  for (size_t j = 0; j <= n; ++j) d[0][j] = static_cast<float>(j);
  for (size_t i = 1; i <= m; ++i)
    for (size_t j = 1; j <= n; ++j)
      d[i][j] = std::min({d[i - 1][j - 1] + cost(t[i - 1], a[j - 1]), d[i - 1][j] + 1, d[i][j - 1] + 1});
  std::vector<Op> ops;
  size_t i = m, j = n;
  while (i > 0 || j > 0) {
    if (i > 0 && j > 0) {
      float c = cost(t[i - 1], a[j - 1]);
      // Compared with a tolerance because the sums are floats. The pairing is tried first, so it
      // wins a tie against a miss or an extra.
      if (std::abs(d[i][j] - (d[i - 1][j - 1] + c)) < 0.0001f) {
        // Relies on cost never returning a value between 0.5 and 0.9: a change there must keep
        // that gap.
        Op::Kind k = c == 0 ? Op::exact : c <= 0.5f ? Op::close : Op::replace;
        ops.push_back({i - 1, k, j - 1});
        --i, --j;
        continue;
      }
    }
    // With the answer used up, only misses are left; with the target used up, the else branch
    // takes the remaining answer tokens as extras.
    if (i > 0 && (j == 0 || std::abs(d[i][j] - (d[i - 1][j] + 1)) < 0.0001f)) {
      ops.push_back({i - 1, Op::miss, std::nullopt});
      --i;
    } else {
      ops.push_back({std::nullopt, Op::extra, j - 1});
      --j;
    }
  }
  // The walk went from the end to the start, and score needs the steps in reading order to anchor
  // its extras.
  std::reverse(ops.begin(), ops.end());
  return ops;
}

util::Json to_json(const Mark& m) {
  util::Json j{{"text", m.text}, {"status", m.status}};
  if (m.heard) j["heard"] = *m.heard;
  return j;
}

// Works per token but reports per word: penalties are summed over the steps, while marks gather
// the steps of one target word. Marks come out in target order, with the extras placed after the
// word they followed.
Scored score(std::string_view target_text, std::string_view answer_text) {
  const Tokens target = tokens(target_text, false);
  const Tokens said = tokens(answer_text, true);
  std::set<std::string> in_target;
  for (const auto& t : target.toks) in_target.insert(t.text);

  // The answer re-cut to the target's segmentation ("every day" / "everyday").
  std::vector<Tok> answer;
  for (size_t i = 0; i < said.toks.size();) {
    const Tok& tok = said.toks[i];
    // Joins two said tokens when the first is not in the target but the pair is: "every" and "day"
    // become "everyday". The joined token keeps the first one's word index.
    if (i + 1 < said.toks.size() && !in_target.contains(tok.text) &&
        in_target.contains(tok.text + said.toks[i + 1].text)) {
      answer.push_back({tok.text + said.toks[i + 1].text, tok.word});
      i += 2;
      continue;
    }
    bool split = false;
    // The opposite case: "everyday" is split when the target has "every" and "day" side by side.
    // Both halves point to the same said word, which matters for `last` and `placed` below.
    if (!in_target.contains(tok.text) && target.toks.size() > 1)
      for (size_t j = 0; j + 1 < target.toks.size(); ++j)
        if (target.toks[j].text + target.toks[j + 1].text == tok.text) {
          answer.push_back({target.toks[j].text, tok.word});
          answer.push_back({target.toks[j + 1].text, tok.word});
          split = true;
          break;
        }
    if (!split) answer.push_back(tok);
    ++i;
  }

  std::vector<std::string> tt, at;
  for (const auto& t : target.toks) tt.push_back(t.text);
  for (const auto& t : answer) at.push_back(t.text);
  const std::vector<Op> ops = align(tt, at);

  double penalty = 0;
  struct Entry {
    Op::Kind kind;
    std::optional<uint32_t> word;  // the answer word
  };
  std::vector<std::vector<Entry>> entries(target.words.size());
  struct Extra {
    std::optional<uint32_t> anchor;
    uint32_t word;
  };
  std::vector<Extra> extras;
  std::unordered_set<uint32_t> noted;  // answer words already among the extras
  std::optional<uint32_t> anchor;
  for (const auto& op : ops) {
    // These weights are coarser than those of cost: a replacement counts a full 1 here, however
    // similar the tokens are.
    switch (op.kind) {
      case Op::exact: break;
      case Op::close: penalty += 0.5; break;
      case Op::replace: penalty += 1; break;
      case Op::miss: penalty += 1; break;
      case Op::extra: penalty += 0.5; break;
    }
    if (op.target) {
      // Remembers the latest target word passed, so a following extra is shown behind it. Extras
      // before the first target word have no anchor and are emitted first.
      anchor = target.toks[*op.target].word;
      std::optional<uint32_t> w;
      if (op.answer) w = answer[*op.answer].word;
      entries[*anchor].push_back({op.kind, w});
    } else {
      uint32_t w = answer[*op.answer].word;
      // A word cut into several tokens is listed once, though each extra token has added its own
      // penalty.
      if (noted.insert(w).second) extras.push_back({anchor, w});
    }
  }
  // Sets, not scans: a long answer is mostly extras.
  std::unordered_set<uint32_t> placed;
  for (const auto& es : entries)
    for (const auto& e : es)
      if (e.word) placed.insert(*e.word);
  // A said word that was partly paired with the target already belongs to a mark, so it is not
  // shown as an extra as well.
  std::erase_if(extras, [&](const Extra& x) { return placed.contains(x.word); });

  Scored out;
  auto emit_extras = [&](std::optional<uint32_t> at_word) {
    for (const auto& x : extras) {
      if (x.anchor != at_word) continue;
      std::string c = clean(said.words[x.word]);
      // Nothing is left of the word after cleaning, so there is nothing to show.
      if (c.empty()) continue;
      out.marks.push_back({c, "extra", std::nullopt});
      out.extra.push_back(std::move(c));
    }
  };
  emit_extras(std::nullopt);
  for (uint32_t w = 0; w < target.words.size(); ++w) {
    const auto& es = entries[w];
    auto all = [&](auto pred) { return std::all_of(es.begin(), es.end(), pred); };
    std::string status;
    // The order of the tests matters. A target word without tokens passes the first one and is
    // "ok"; exact and close tokens together give "close"; "missed" needs all tokens missed, so one
    // exact and one missed token make the word "wrong".
    if (all([](const Entry& e) { return e.kind == Op::exact; })) status = "ok";
    else if (all([](const Entry& e) { return e.kind == Op::exact || e.kind == Op::close; })) status = "close";
    else if (all([](const Entry& e) { return e.kind == Op::miss; })) status = "missed";
    else status = "wrong";
    Mark mark{target.words[w], status, std::nullopt};
    if (status == "close" || status == "wrong") {
      std::vector<std::string> heard;
      std::optional<uint32_t> last;
      for (const auto& e : es)
        if (e.word && e.word != last) {
          heard.push_back(said.words[*e.word]);
          last = e.word;
        }
      if (!heard.empty()) mark.heard = fmt::format("{}", fmt::join(heard, " "));
    }
    if (status == "missed") out.missed.push_back(clean(target.words[w]));
    // The second part is empty when no said word was paired. Close words enter neither list, yet
    // their penalty has lowered the score.
    if (status == "wrong") out.replaced.emplace_back(clean(target.words[w]), mark.heard ? clean(*mark.heard) : "");
    out.marks.push_back(std::move(mark));
    emit_extras(w);
  }
  // Without target tokens the division is skipped and the score keeps its initial value. With 4
  // tokens, one close and one extra, the penalty is 1 and the score 75; a penalty above the token
  // count stops at 0.
  if (!target.toks.empty())
    out.score = static_cast<uint32_t>(
        std::round(std::max(1.0 - penalty / static_cast<double>(target.toks.size()), 0.0) * 100.0));
  return out;
}

}  // namespace text

namespace {
// A single-precision value as the number it prints as (1.2, not 1.2000000476837158).
double shortest(float v) { return std::strtod(fmt::format("{}", v).c_str(), nullptr); }
}  // namespace

util::Json to_json(const Feedback& f) {
  util::Json marks = util::Json::array();
  for (const auto& m : f.marks) marks.push_back(text::to_json(m));
  util::Json replaced = util::Json::array();
  for (const auto& [t, h] : f.replaced) replaced.push_back(util::Json::array({t, h}));
  util::Json pace = nullptr;
  if (f.pace)
    pace = util::Json{{"secs", shortest(f.pace->secs)}, {"refSecs", shortest(f.pace->ref_secs)}, {"wpm", f.pace->wpm},
                      {"verdict", f.pace->verdict}};
  // Unset values are written as null, so these keys are present in every feedback, unlike "heard"
  // in a mark, which is left out.
  auto opt = [](const auto& o) -> util::Json {
    if (!o) return nullptr;
    return util::Json(*o);
  };
  return util::Json{{"exerciseId", f.exercise_id},
                    {"kind", f.kind},
                    {"score", f.score},
                    {"marks", std::move(marks)},
                    {"missed", f.missed},
                    {"replaced", std::move(replaced)},
                    {"extra", f.extra},
                    {"heard", opt(f.heard)},
                    {"pace", std::move(pace)},
                    {"meaning", opt(f.meaning)},
                    {"meaningMethod", opt(f.meaning_method)},
                    {"correct", opt(f.correct)},
                    {"answer", opt(f.answer)},
                    {"reviewed", f.reviewed}};
}

// Uses the known length of the text when natural_secs has one, otherwise estimates it from the
// word count: 8 words give 2.6 s.
float reference_secs(std::string_view t) {
  if (auto known = natural_secs(text::key(t))) return *known;
  // In double, then rounded once: 0.3f × 8 + 0.2f would be 2.6000001.
  return static_cast<float>(0.3 * static_cast<double>(util::count_words(t)) + 0.2);
}

namespace {

Feedback from_scored(const Exercise& ex, text::Scored s, std::string heard) {
  Feedback f;
  f.exercise_id = ex.id;
  f.kind = ex.kind;
  f.score = s.score;
  f.marks = std::move(s.marks);
  f.missed = std::move(s.missed);
  f.replaced = std::move(s.replaced);
  f.extra = std::move(s.extra);
  f.heard = std::move(heard);
  return f;
}

}  // namespace

Feedback score_spoken(const Exercise& ex, std::string_view heard, int method, float secs, float similarity) {
  text::Scored scored = text::score(ex.text, heard);
  const uint32_t word_score = scored.score;
  Feedback f = from_scored(ex, std::move(scored), std::string(heard));
  const size_t w = util::count_words(heard);
  // Pace needs at least one heard word and is not judged for say_it. With a reference of 2.6 s, an
  // answer of 4 s has a ratio of about 1.54 and is "bit_slow"; 8 heard words in that time make 120
  // words per minute. The 0.3 floors keep very short times from blowing up the quotients.
  if (ex.kind != "say_it" && w > 0) {
    float ref = reference_secs(ex.text);
    float ratio = secs / std::max(ref, 0.3f);
    std::string verdict = ratio > 1.7f ? "slow" : ratio > 1.35f ? "bit_slow" : ratio < 0.7f ? "fast" : "good";
    auto wpm = static_cast<uint64_t>(std::round(static_cast<float>(w) / std::max(secs, 0.3f) * 60.0f));
    f.pace = Pace{secs, ref, wpm, verdict};
  }
  if (ex.kind == "say_it") {
    float raw;
    if (method == 1) {
      // Maps similarities from 0.72 to 0.94 onto 0 to 1, so 0.83 gives a meaning of 50; values
      // outside are clamped below.
      raw = (similarity - 0.72f) / 0.22f;
      f.meaning_method = "embedder";
    } else {
      // An overlap of 0.8 is already full marks, and 0.4 gives 50.
      raw = 1.25f * text::overlap(ex.text, heard);
      f.meaning_method = "overlap";
    }
    uint32_t meaning = static_cast<uint32_t>(std::round(std::clamp(raw, 0.0f, 1.0f) * 100.0f));
    // Nearly the same wording counts as the full meaning, whatever the similarity or overlap said.
    if (word_score >= 90) meaning = 100;
    f.meaning = meaning;
    // The meaning replaces the word score, and silence gets 0. The word lists are cleared so that
    // other wording is not reported as mistakes; the marks stay.
    f.score = util::trim(heard).empty() ? 0 : meaning;
    f.missed.clear();
    f.replaced.clear();
    f.extra.clear();
  }
  return f;
}

// The cap grows with the target's length in characters but never falls below kTypedCapMin, which
// leaves room to answer a very short target. The result is a view into `typed` and must not
// outlive it.
std::string_view typed_kept(std::string_view target, std::string_view typed) {
  const size_t cap = std::max(kTypedCapPerChar * util::char_count(target), kTypedCapMin);
  return util::first_chars(typed, cap);
}

Feedback check_typed(const fs::path& dir, const std::string& date, const Exercise& ex, const std::string& typed) {
  // An answer many times the sentence's length is taken up to the cap: the
  // rest could only be extra words, and would make the answer and the
  // stored attempt grow with what was typed instead of with the exercise.
  const std::string kept(typed_kept(ex.text, typed));
  Feedback f = from_scored(ex, text::score(ex.text, kept), kept);
  save_attempt(dir, date, ex, f.score, f.missed, f.replaced, kept);
  return f;
}

// An exercise without a question fails before anything is saved. The attempt stores the text of
// the chosen option, or an empty string when `choice` is beyond the options, so a bad index is
// never used to read the list.
Result<Feedback> check_answer(const fs::path& dir, const std::string& date, const Exercise& ex, uint64_t choice) {
  if (!ex.question) return Err("No question");
  const Question& q = *ex.question;
  const bool right = choice == q.answer;
  Feedback f;
  f.exercise_id = ex.id;
  f.kind = ex.kind;
  f.score = right ? 100 : 0;
  f.correct = right;
  f.answer = q.answer;
  save_attempt(dir, date, ex, f.score, {}, {}, choice < q.options.size() ? q.options[choice] : std::string());
  return f;
}

}  // namespace practice

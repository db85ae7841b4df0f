/*
 * Builds the practice set for one date. prepare_day returns the stored set if it still fits the
 * request; otherwise it gathers settings, past attempts, usage, mistakes and terms into a
 * BuildInput for build_day, which works from that input without reading files or the clock. There,
 * usage entries become candidate sentences, the best are picked for each kind, and built-in pairs
 * fill the gaps. A shared set of used keys limits repeats, and the random draws come from one
 * generator seeded from the date, so moving one draw changes those after it.
 */
#include "practice/day_builder.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "knowledge/edits.h"
#include "practice/progress.h"
#include "practice/settings.h"
#include "practice/text.h"
#include "util/files.h"
#include "util/text.h"

namespace practice {

// A xorshift step. A state of zero would stay zero for good, so the seed must be nonzero.
uint64_t Rng::next() {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// The rows are positional and must follow the field order of LevelProfile. A level other than easy
// or hard gets the last, middle row.
LevelProfile level_profile(std::string_view level) {
  if (level == "easy") return {7, 14, 36, 4, 10};
  if (level == "hard") return {14, 30, 75, 9, 22};
  return {10, 20, 55, 6, 15};
}

// Fills dictation and shadowing when history gives too few sentences, and supplies wrong options
// for passage questions. Starters::next also filters these by word count, so a change of length
// can move a pair out of reach of a level.
const std::array<StarterPair, 30> STARTER_PAIRS{{
    {"Could you send me the slides after the meeting?", "Bạn gửi mình slide sau buổi họp được không?"},
    {"I'll be a few minutes late for the call.", "Mình sẽ vào cuộc gọi muộn vài phút."},
    {"Let's move the meeting to Thursday afternoon.", "Mình dời buổi họp sang chiều thứ Năm nhé."},
    {"Can you hear me now?", "Giờ bạn nghe rõ mình không?"},
    {"Sorry, could you say that again more slowly?", "Xin lỗi, bạn nói lại chậm hơn một chút được không?"},
    {"We need to finish the report by Friday.", "Chúng ta cần làm xong báo cáo trước thứ Sáu."},
    {"Who is responsible for the next step?", "Ai phụ trách bước tiếp theo?"},
    {"I think we should test it with real users first.", "Mình nghĩ nên thử với người dùng thật trước."},
    {"Please share your screen so we can follow along.", "Bạn chia sẻ màn hình để mọi người cùng theo dõi nhé."},
    {"The client wants a short summary by the end of the day.", "Khách hàng muốn có bản tóm tắt ngắn trước cuối ngày."},
    {"Let me check my calendar and get back to you.", "Để mình xem lịch rồi báo lại bạn."},
    {"Do you have any questions before we wrap up?", "Trước khi kết thúc, mọi người có câu hỏi gì không?"},
    {"I'll follow up with an email this afternoon.", "Chiều nay mình sẽ gửi email để trao đổi tiếp."},
    {"The new version fixes most of the bugs.", "Phiên bản mới đã sửa gần hết lỗi."},
    {"Could we push the deadline back a few days?", "Mình lùi hạn chót thêm vài ngày được không?"},
    {"My internet connection is a bit unstable today.", "Hôm nay mạng của mình hơi chập chờn."},
    {"That's a good point, let's add it to the list.", "Ý hay đấy, mình thêm vào danh sách nhé."},
    {"We're still waiting for feedback from the design team.", "Mình vẫn đang chờ góp ý từ nhóm thiết kế."},
    {"I'm working from home this week.", "Tuần này mình làm việc ở nhà."},
    {"Can we schedule a quick call tomorrow morning?", "Sáng mai mình hẹn một cuộc gọi ngắn được không?"},
    {"Thanks for joining, let's get started.", "Cảm ơn mọi người đã tham gia, mình bắt đầu nhé."},
    {"I'm not sure I understand, could you give an example?", "Mình chưa hiểu lắm, bạn cho một ví dụ được không?"},
    {"The budget for this project is quite limited.", "Ngân sách cho dự án này khá hạn chế."},
    {"Please update your tasks before the morning stand-up.",
     "Mọi người cập nhật công việc trước buổi họp nhanh buổi sáng nhé."},
    {"I'll take care of the presentation.", "Phần thuyết trình để mình lo."},
    {"Let's keep this meeting under thirty minutes.", "Mình cố gắng họp không quá ba mươi phút nhé."},
    {"Could you walk me through the main changes?", "Bạn nói qua giúp mình những thay đổi chính được không?"},
    {"We should double-check the numbers before we send it.", "Mình nên kiểm tra lại số liệu trước khi gửi."},
    {"Is there anything blocking you right now?", "Hiện giờ có gì đang làm bạn bị vướng không?"},
    {"I'd like to hear what the rest of the team thinks.", "Mình muốn nghe ý kiến của cả nhóm."},
}};

// The last number is the zero-based index of the right option: 1 in the second passage means "The
// menu". These options are shown in the order written, so reordering them means changing the index
// as well.
const std::array<StarterPassage, 5> STARTER_PASSAGES{{
    {"Hi everyone, thanks for joining. Today we only have two topics: the launch date and the budget. The launch is "
     "now planned for the second week of March.",
     "When is the launch planned?",
     {"In the second week of March", "At the end of February", "In the first week of April"},
     0},
    {"I talked to the client this morning. They like the new design, but they want the menu to be simpler. I'll "
     "send you their notes after lunch.",
     "What does the client want to change?",
     {"The colors", "The menu", "The price"},
     1},
    {"Sorry, my train was delayed, so I'll join the call from my phone. If the connection drops, please start "
     "without me. I'll read the notes later.",
     "Why will the speaker join from a phone?",
     {"The laptop is broken", "They are on holiday", "The train was delayed"},
     2},
    {"Quick update on the app. Most of the bugs are fixed, and testing starts on Monday. We still need two more "
     "people to help with testing.",
     "What does the team still need?",
     {"Two more testers", "A new designer", "More time for design"},
     0},
    {"The meeting with the supplier went well. They can deliver the parts in ten days instead of three weeks. The "
     "price stays the same.",
     "What changed after the meeting?",
     {"The price went up", "The parts will arrive sooner", "The supplier cancelled"},
     1},
}};

// build_day steps through these with a literal 10, so a change of the array size must be carried
// over there.
const std::array<StarterPair, 10> SAY_IT_PAIRS{{
    {"Sorry, I'll be ten minutes late for the meeting.", "Mình xin phép vào họp muộn mười phút."},
    {"Could you send the link again?", "Bạn có thể gửi lại đường link được không?"},
    {"I agree with Quelo's point.", "Mình đồng ý với ý kiến của anh Quelo."},
    {"I'm a bit busy today, I'll reply tomorrow.", "Hôm nay mình hơi bận, mai mình trả lời nhé."},
    {"I haven't received your email yet.", "Mình chưa nhận được email của bạn."},
    {"We should ask the client first.", "Chúng ta nên hỏi ý kiến khách hàng trước."},
    {"Could you speak a little more slowly?", "Bạn nói chậm lại một chút được không?"},
    {"I'll send the report before five pm.", "Mình sẽ gửi báo cáo trước năm giờ chiều."},
    {"I need a bit more time to check it again.", "Mình cần thêm thời gian để kiểm tra lại."},
    {"Could you explain this part in more detail?", "Bạn có thể giải thích rõ hơn phần này không?"},
}};

namespace {

constexpr std::array<std::string_view, 4> kDefaultVoices{"F1", "M1", "F2", "M2"};

// Falls from 1 for a fresh entry to about 0.37 after seven days and 0.14 after fourteen. The times
// become doubles before the subtraction, so a timestamp in the future gives age 0 and not a huge
// unsigned number.
double decay(uint64_t now, uint64_t when) {
  double age = std::max(static_cast<double>(now) - static_cast<double>(when), 0.0);
  return std::exp(-age / 86400.0 / 7.0);
}

bool unset_lang(std::string_view lang) {
  std::string l = util::to_lower(util::trim(lang));
  return l.empty() || l == "auto";
}

// A label is not enough: text marked as English must also look English. Text with a blank or
// "auto" label is judged by its look alone.
bool english_side(std::string_view lang, std::string_view text) {
  return (text::lang_is(lang, "en") || unset_lang(lang)) && text::looks_english(text);
}

// Vietnamese marks in the text are enough whatever the label says; without them the label must be
// Vietnamese.
bool vietnamese_side(std::string_view lang, std::string_view text) {
  return !text.empty() && (text::lang_is(lang, "vi") || text::has_vi_marks(text));
}

// Turns each usage entry into candidates for its English side. The source is tried first, so when
// both sides pass as English the source wins; entries with no English side are dropped.
std::vector<Cand> sentence_pool(const std::vector<UsageEntry>& usage) {
  std::vector<Cand> pool;
  for (const auto& e : usage) {
    std::string english;
    std::optional<std::string> vi;
    bool from_vi = false;
    if (english_side(e.source_lang, e.source)) {
      english = e.source;
      if (vietnamese_side(e.target_lang, e.translation)) vi = e.translation;
    } else if (english_side(e.target_lang, e.translation)) {
      english = e.translation;
      if (vietnamese_side(e.source_lang, e.source)) vi = e.source;
      // Set only when the Vietnamese original is really there, since say-it exercises show it as
      // the prompt.
      from_vi = vi.has_value();
    } else {
      continue;
    }
    auto parts = text::sentences(english);
    if (parts.size() == 1) {
      pool.push_back({parts[0], e.kind, vi, e.ts, from_vi});
    } else {
      // A translation of several sentences cannot be matched to single ones, so it is dropped.
      // Pieces from a Vietnamese entry keep from_vi without a vi text, which rules them out for
      // say-it and dictation and leaves shadowing.
      for (auto& s : parts) pool.push_back({std::move(s), e.kind, std::nullopt, e.ts, from_vi});
    }
  }
  return pool;
}

// Remembers what the day has taken. One instance must serve the whole build: used and picked_sets
// grow from call to call, which keeps one kind from repeating another's sentences. recent is only
// a reference, so the caller's set must outlive it.
struct Selector {
  std::set<std::string> used;
  const std::set<std::string>& recent;
  std::vector<std::set<std::string>> picked_sets;

  bool excluded(const std::string& key) const { return used.contains(key) || recent.contains(key); }

  template <class Filter, class Score>
  std::vector<Cand> pick(const std::vector<Cand>& pool, size_t want, Filter filter, Score score) {
    std::vector<std::pair<double, const Cand*>> ranked;
    for (const auto& c : pool)
      if (filter(c)) ranked.emplace_back(score(c), &c);
    // The stable sort keeps equal scores in pool order, so the same input ranks the same way each
    // time.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Cand> taken;
    for (const auto& [s, c] : ranked) {
      if (taken.size() >= want) break;
      std::string k = text::key(c->text);
      if (excluded(k)) continue;
      auto cw = text::content(c->text);
      std::set<std::string> set(cw.begin(), cw.end());
      // Compares content words with those of earlier picks, relative to the smaller set. Two
      // shared words with a smaller set of three give 0.67, which is too similar; two with a
      // smaller set of four give 0.5 and pass. The lower bound of 1 avoids dividing by zero when a
      // sentence has no content words.
      bool similar = std::any_of(picked_sets.begin(), picked_sets.end(), [&](const std::set<std::string>& other) {
        size_t common = 0;
        for (const auto& w : set) common += other.contains(w);
        double denom = static_cast<double>(std::max<size_t>(1, std::min(set.size(), other.size())));
        return static_cast<double>(common) / denom > 0.6;
      });
      if (similar) continue;
      // Only a taken sentence is marked; one turned down as too similar stays available for later
      // use.
      used.insert(k);
      picked_sets.push_back(std::move(set));
      taken.push_back(*c);
    }
    return taken;
  }
};

// Deals out starter pairs in shuffled order. The cursor is kept between calls, so shadowing goes
// on where dictation stopped. order must be filled before next is called, as the fallback takes a
// remainder by its size.
struct Starters {
  std::vector<size_t> order;
  size_t cursor = 0;

  StarterPair next(Selector& sel, size_t min, size_t max, Rng& rng) {
    while (cursor < order.size()) {
      const StarterPair& p = STARTER_PAIRS[order[cursor++]];
      std::string k = text::key(p.en);
      size_t w = text::word_count(p.en);
      // The length limits are looser than for history: a range of 4 to 10 words accepts 2 to 14
      // here. Adding 2 on the left avoids an unsigned underflow for a small min.
      if (sel.excluded(k) || w + 2 < min || w > max + 4) continue;
      sel.used.insert(k);
      return p;
    }
    // With the list used up, a random pair is returned even if it was used before, so the caller
    // still gets its exercise.
    return STARTER_PAIRS[order[rng.next() % order.size()]];
  }
};

void push_cand(std::vector<Exercise>& items, std::string_view kind, const Cand& c) {
  Exercise e;
  e.kind = kind;
  // This id is provisional; build_day replaces it once the list is complete.
  e.id = fmt::format("{}{}", kind.substr(0, 1), items.size() + 1);
  e.text = c.text;
  e.vi = c.vi;
  e.origin = c.origin;
  e.when = c.when;
  items.push_back(std::move(e));
}

void push_starter(std::vector<Exercise>& items, std::string_view kind, std::string_view en, std::string_view vi) {
  Exercise e;
  e.kind = kind;
  e.id = fmt::format("{}{}", kind.substr(0, 1), items.size() + 1);
  e.text = en;
  e.vi = std::string(vi);
  // The origin keeps these items out of the from_history count.
  e.origin = "starter";
  items.push_back(std::move(e));
}

// The best window of 2 or 3 consecutive live captions said close together.
std::vector<Cand> history_passage(const std::vector<Cand>& pool, const LevelProfile& prof, const Selector& sel,
                                  uint64_t now) {
  // Neighbours are judged after filtering, so an entry of another kind between two live captions
  // does not separate them.
  std::vector<const Cand*> live;
  for (const auto& c : pool)
    if (c.origin == "live" && !c.from_vi) live.push_back(&c);
  std::vector<Cand> best;
  double best_weight = -1;
  for (size_t k = 0; k < live.size(); ++k) {
    for (size_t n : {size_t(3), size_t(2)}) {
      if (k + n > live.size()) continue;
      bool ok = true;
      size_t total = 0;
      for (size_t i = k; i < k + n && ok; ++i) {
        const Cand& m = *live[i];
        // Each caption must follow the one before by 0 to 120 seconds; the check for going back
        // also keeps the unsigned subtraction from wrapping.
        if (i > k && (m.when < live[i - 1]->when || m.when - live[i - 1]->when > 120)) ok = false;
        if (!text::good_sentence(m.text, 3, 32, true) || sel.excluded(text::key(m.text))) ok = false;
        total += text::word_count(m.text);
      }
      if (!ok || total < prof.passage_min_words || total > prof.passage_max_words) continue;
      // The age of the first caption decides, with a small bonus for length. From the same start
      // three captions beat two, but a fresh pair (1.0 + 0.2) beats a day-old triple (0.87 + 0.3).
      double weight = decay(now, live[k]->when) + (n == 3 ? 0.3 : 0.2);
      if (weight > best_weight) {
        best_weight = weight;
        best.clear();
        for (size_t i = k; i < k + n; ++i) best.push_back(*live[i]);
      }
    }
  }
  return best;
}

// Makes a question asking which sentence was heard in the passage. members must not be empty. The
// wrong options come from history first and then from the starters, leaving out sentences already
// used today.
Exercise passage_exercise(const std::vector<Cand>& members, const std::vector<Cand>& pool, Selector& sel, Rng& rng) {
  Exercise e;
  e.kind = "listen_answer";
  e.origin = "live";
  e.when = members.front().when;
  std::vector<std::string> texts, vis;
  std::set<std::string> member_keys;
  for (const auto& m : members) {
    texts.push_back(m.text);
    if (m.vi) vis.push_back(*m.vi);
    member_keys.insert(text::key(m.text));
  }
  e.text = fmt::format("{}", fmt::join(texts, " "));
  // A partial translation would not match the passage, so it is set only if every member has one.
  if (vis.size() == members.size()) e.vi = fmt::format("{}", fmt::join(vis, " "));
  // The second sentence is the right answer for both two and three members, as 2 / 2 and 3 / 2 are
  // both 1.
  std::string right = members[members.size() / 2].text;

  std::vector<std::string> history;
  for (const auto& c : pool) {
    if (c.from_vi) continue;
    std::string k = text::key(c.text);
    if (member_keys.contains(k) || sel.used.contains(k) || !text::good_sentence(c.text, 4, 24, false)) continue;
    history.push_back(c.text);
  }
  // Sorting first makes the shuffle start from an order that does not depend on the log, and lets
  // unique remove equal texts.
  std::sort(history.begin(), history.end());
  history.erase(std::unique(history.begin(), history.end()), history.end());
  rng.shuffle(history);
  std::vector<std::string> starters;
  for (const auto& p : STARTER_PAIRS)
    if (!sel.used.contains(text::key(p.en))) starters.emplace_back(p.en);
  rng.shuffle(starters);

  std::vector<std::string> options{right};
  std::set<std::string> option_keys{text::key(right)};
  for (const auto* list : {&history, &starters})
    for (const auto& t : *list) {
      if (options.size() >= 3) break;
      // Comparing keys and not texts keeps two options from differing only in ways the key
      // ignores.
      if (option_keys.insert(text::key(t)).second) options.push_back(t);
    }
  // Wrong options count as used too, so the starters filled in afterwards do not repeat them.
  for (const auto& k : option_keys) sel.used.insert(k);
  rng.shuffle(options);
  Question q;
  q.options = options;
  // The index is looked up after the shuffle, since the right option has moved.
  q.answer = static_cast<uint64_t>(std::find(options.begin(), options.end(), right) - options.begin());
  if (q.answer >= options.size()) q.answer = 0;
  q.source = "recognition";
  e.question = std::move(q);
  return e;
}

// Takes words of four or more characters made of letters, apostrophes and hyphens. Decoding first
// makes the length count characters and not bytes.
bool reviewable_word(std::string_view w) {
  auto cs = util::decode_utf8(w);
  if (cs.size() < 4) return false;
  return std::all_of(cs.begin(), cs.end(), [](char32_t c) {
    return c == '\'' || c == '-' || (util::is_alphanumeric(c) && !util::is_number(c));
  });
}

double exercise_minutes(std::string_view kind) {
  if (kind == "say_it" || kind == "listen_answer") return 1.5;
  if (kind == "dictation") return 1.2;
  if (kind == "shadowing") return 1.0;
  return 0.6;
}

}  // namespace

Day build_day(const BuildInput& in) {
  const LevelProfile prof = level_profile(in.level);
  Rng rng = Rng::seeded(in.date);
  const std::vector<Cand> pool = sentence_pool(in.usage);

  std::vector<std::string> terms;
  for (const auto& t : in.terms) {
    std::string s;
    if (text::lang_is(t.source_lang, "en")) s = util::to_lower(t.source);
    else if (text::lang_is(t.target_lang, "en")) s = util::to_lower(t.target);
    if (!s.empty()) terms.push_back(std::move(s));
  }
  auto score = [&](const Cand& c) {
    double tw = static_cast<double>(prof.target_words);
    // Relative distance from the target length: 15 words against a target of 10 gives 0.5, so the
    // length part is 0.4 * 0.7 = 0.28. With a fresh entry's 0.55 the sentence scores 0.83 before
    // bonuses. The distance is capped at 1, so a very long sentence still keeps 0.16.
    double off = std::abs(static_cast<double>(text::word_count(c.text)) - tw) / tw;
    double s = 0.55 * decay(in.now, c.when) + 0.4 * (1 - 0.6 * std::min(off, 1.0));
    std::string lower = util::to_lower(c.text);
    // Plain substring search, so a term also matches inside a longer word. Several matching terms
    // still add the bonus once.
    if (std::any_of(terms.begin(), terms.end(), [&](const std::string& t) { return lower.find(t) != std::string::npos; }))
      s += 0.25;
    if (c.origin == "voice" || c.origin == "quick") s += 0.1;
    return s;
  };

  Selector sel{{}, in.recent, {}};
  std::vector<Cand> passage = history_passage(pool, prof, sel, in.now);
  // The passage is reserved before the other picks, which would otherwise take single captions out
  // of it.
  for (const auto& m : passage) sel.used.insert(text::key(m.text));

  // Say-it picks first because it has the narrowest choice: it needs a sentence that came from
  // Vietnamese together with its original, and shadowing could take the same one.
  auto say_picks = sel.pick(pool, 2, [&](const Cand& c) {
    return c.from_vi && c.vi && util::count_words(*c.vi) >= 3 && util::count_words(*c.vi) <= 30 &&
           text::good_sentence(c.text, 3, prof.sentence_max_words + 6, false);
  }, score);
  auto dict_picks = sel.pick(pool, 3, [&](const Cand& c) {
    return !c.from_vi && text::good_sentence(c.text, prof.sentence_min_words, prof.sentence_max_words, c.origin == "live");
  }, score);
  // Shadowing accepts sentences from either direction and up to two words longer than dictation
  // does.
  auto shadow_picks = sel.pick(pool, 3, [&](const Cand& c) {
    return text::good_sentence(c.text, prof.sentence_min_words, prof.sentence_max_words + 2, c.origin == "live");
  }, score);

  Starters starters;
  for (size_t i = 0; i < STARTER_PAIRS.size(); ++i) starters.order.push_back(i);
  rng.shuffle(starters.order);

  std::vector<Exercise> items;
  // Brings a kind up to three items, picks first and starters after. Dictation is filled before
  // the passage question and shadowing after it, so each sees what the earlier steps used.
  auto fill = [&](std::string_view kind, const std::vector<Cand>& picks) {
    size_t n = 0;
    for (const auto& c : picks) push_cand(items, kind, c), ++n;
    for (; n < 3; ++n) {
      StarterPair p = starters.next(sel, prof.sentence_min_words, prof.sentence_max_words, rng);
      push_starter(items, kind, p.en, p.vi);
    }
  };
  fill("dictation", dict_picks);

  if (!passage.empty()) {
    items.push_back(passage_exercise(passage, pool, sel, rng));
  } else {
    const StarterPassage& p = STARTER_PASSAGES[rng.next() % STARTER_PASSAGES.size()];
    Exercise e;
    e.kind = "listen_answer";
    e.text = p.text;
    e.origin = "starter";
    Question q;
    q.prompt = p.question;
    for (auto o : p.options) q.options.emplace_back(o);
    q.answer = p.answer;
    q.source = "starter";
    e.question = std::move(q);
    items.push_back(std::move(e));
  }

  fill("shadowing", shadow_picks);

  std::vector<size_t> say_order;
  for (size_t i = 0; i < SAY_IT_PAIRS.size(); ++i) say_order.push_back(i);
  rng.shuffle(say_order);
  for (const auto& c : say_picks) push_cand(items, "say_it", c);
  // Marks the pair as used before adding it, so the next free_at check passes over it.
  auto take_say = [&](size_t pos) {
    const StarterPair& p = SAY_IT_PAIRS[say_order[pos % 10]];
    sel.used.insert(text::key(p.en));
    push_starter(items, "say_it", p.en, p.vi);
  };
  auto free_at = [&](size_t pos) { return !sel.excluded(text::key(SAY_IT_PAIRS[say_order[pos % 10]].en)); };
  size_t start = 0;
  if (say_picks.empty()) {
    // Ten means that no free pair was found; position 0 is then taken although it is excluded.
    // Otherwise the next search begins just after the pair taken: a first free position of 3 gives
    // a start of 4.
    start = 10;
    for (size_t pos = 0; pos < 10; ++pos)
      if (free_at(pos)) {
        start = pos;
        break;
      }
    take_say(start == 10 ? 0 : start);
    start += 1;
    if (start == 11) start = 10;
  }
  if (say_picks.size() < 2) {
    size_t chosen = start % 10;
    // The search wraps round: from 8 it tries 8, 9, 0, 1 and so on. Together with the step above
    // this brings say-it to two items, whether history gave none or one.
    for (size_t o = 0; o < 10; ++o)
      if (free_at(start + o)) {
        chosen = (start + o) % 10;
        break;
      }
    take_say(chosen);
  }

  std::vector<const knowledge::Mistake*> due;
  // A mistake is due once its review time has come. One without a language is accepted if its
  // corrected text looks English.
  for (const auto& m : in.mistakes) {
    auto lang = util::trim(m.lang);
    if (m.next_review <= in.now && (lang.empty() || text::lang_is(lang, "en")) && text::looks_english(m.right))
      due.push_back(&m);
  }
  // The longest overdue come first, so they are the ones kept when more than three are due.
  std::stable_sort(due.begin(), due.end(), [](auto* a, auto* b) { return a->next_review < b->next_review; });
  size_t reviews = 0;
  for (const auto* m : due) {
    if (reviews == 3) break;
    Exercise e;
    e.kind = "review";
    e.text = util::trim(m->right);
    e.origin = "mistake";
    e.mistake = MistakeRef{m->id, m->wrong, m->explanation};
    e.when = m->last_seen;
    items.push_back(std::move(e));
    ++reviews;
  }
  std::set<std::string> seen_missed;
  // Missed words fill only the places that due mistakes left free, up to three reviews in total.
  // The order of in.missed decides which words get in.
  for (const auto& w : in.missed) {
    if (reviews > 2) break;
    std::string lower = util::to_lower(w);
    if (!reviewable_word(w) || text::is_stop(lower) || !seen_missed.insert(lower).second) continue;
    Exercise e;
    e.kind = "review";
    e.text = w;
    e.origin = "missed";
    items.push_back(std::move(e));
    ++reviews;
  }

  const bool fixed_voice = !in.voice.empty() && in.voice != "auto";
  double minutes = 0;
  uint64_t non_review = 0, from_history = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    Exercise& e = items[i];
    // Setting the lowest bit keeps the value from being zero, which the shifts below could not
    // change.
    uint64_t x = fnv1a(e.kind + e.text) | 1;
    x ^= x << 13;
    x ^= x >> 7;
    // First letter of the kind, position from 1, then four hex digits that depend on kind and
    // text, so a different exercise in the same place normally gets another id. The position tells
    // apart kinds that share a letter, such as shadowing and say_it. This must run after the last
    // item is added.
    e.id = fmt::format("{}{}-{:04x}", e.kind.substr(0, 1), i + 1, x % 65536);
    // Without a fixed voice the four defaults take turns by position, so the fifth item starts
    // again with F1.
    e.voice = fixed_voice ? in.voice : std::string(kDefaultVoices[i % 4]);
    minutes += exercise_minutes(e.kind);
    if (e.kind != "review") {
      ++non_review;
      if (e.origin != "starter") ++from_history;
    }
  }

  Day d;
  d.date = in.date;
  d.created = in.now;
  d.level = in.level;
  // The nine regular items come to 11.1 minutes, shown as 11; three reviews add 1.8, which makes
  // 12.9 and is shown as 13.
  d.minutes = static_cast<uint32_t>(std::round(minutes));
  d.from_history = from_history;
  // Reviews are left out of both counts, so they do not change the label: with nine regular items,
  // 0 from history is "starter", 1 to 8 is "mixed" and 9 is "history".
  d.source = from_history == 0 ? "starter" : from_history < non_review ? "mixed" : "history";
  // Tells whether usage entries came in, even if none of them ended up in an exercise.
  d.history_on = !in.usage.empty();
  d.items = std::move(items);
  return d;
}

// Starts at the day before date, so rebuilding a set does not bar the sentences it already holds.
// Days without a stored set are skipped.
std::set<std::string> recent_keys(const fs::path& dir, std::string_view date, int days) {
  std::set<std::string> keys;
  int64_t today = day_number(date).value_or(0);
  for (int o = 1; o <= days; ++o) {
    auto day = load_day(dir, date_text(today - o));
    if (!day) continue;
    for (const auto& e : day->items) {
      // A passage is entered sentence by sentence as well as whole, because later candidates are
      // single sentences.
      for (const auto& s : text::sentences(e.text)) keys.insert(text::key(s));
      keys.insert(text::key(e.text));
    }
  }
  return keys;
}

// The flag in the result is false for a stored set and true for a newly built one. A stored set is
// reused only if no rebuild is asked for and the requested level, if given, equals the stored one.
Prepared prepare_day(const fs::path& dir, std::string_view date, const std::optional<std::string>& level,
                     bool rebuild) {
  if (!rebuild)
    if (auto stored = load_day(dir, date); stored && (!level || *level == stored->level))
      return {std::move(*stored), false};
  Settings settings = load_settings(dir);
  std::vector<Attempt> attempts = read_jsonl(attempts_path(dir));

  BuildInput in;
  in.date = date;
  in.level = level ? *level : settings.level;
  // A value other than the three known levels is replaced by one worked out from past attempts.
  if (in.level != "easy" && in.level != "medium" && in.level != "hard") in.level = auto_level(dir, attempts, date);
  in.now = static_cast<uint64_t>(std::max<int64_t>(util::unix_now(), 0));
  in.voice = settings.voice;
  // Reads the last 30 days (2592000 seconds). The comparison keeps the unsigned subtraction from
  // wrapping when the clock is near the epoch.
  if (settings.use_history) in.usage = read_usage(dir, in.now > 2592000 ? in.now - 2592000 : 0);
  knowledge::Store store = knowledge::snapshot();
  in.mistakes = std::move(store.mistakes);
  in.terms = std::move(store.terms);
  in.recent = recent_keys(dir, date, 10);

  const int64_t today = day_number(date).value_or(0);
  std::set<std::string> seen;
  // Goes from the end of the log to its start, so the latest misses come first and win the few
  // review places.
  for (auto a = attempts.rbegin(); a != attempts.rend(); ++a) {
    auto d = day_number(a->date);
    // Keeps the seven days before date and leaves out the day itself: for day number 20000 that is
    // 19993 to 19999. Attempts with an unreadable date are skipped.
    if (!d || *d < today - 7 || *d >= today) continue;
    for (const auto& w : a->missed) {
      std::string c = text::clean(w);
      std::string folded = c;
      // Only ASCII letters are folded, which leaves the bytes of other UTF-8 characters intact.
      // The folded form serves just to find duplicates; the list keeps the spelling met first.
      for (auto& ch : folded)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (!c.empty() && seen.insert(folded).second) in.missed.push_back(std::move(c));
    }
  }
  return {build_day(in), true};
}

}  // namespace practice

// The queue's rules and the text helpers.
#include <unicode/uchar.h>

#include <algorithm>

#include "live/live_translate.h"
#include "util/record.h"
#include "util/text.h"

namespace live_translate {

namespace {
constexpr util::Field<TranslationEvent> kTranslationEventFields[] = {
    util::write_only<&TranslationEvent::id>("id"),
    util::write_only<&TranslationEvent::source>("source"),
    util::write_only<&TranslationEvent::text>("text"),
    util::write_only<&TranslationEvent::provisional>("provisional"),
    util::write_only<&TranslationEvent::partial>("partial"),
    util::write_only<&TranslationEvent::error>("error"),
};
}  // namespace

util::Json to_json(const TranslationEvent& e) { return util::write_record(e, kTranslationEventFields); }

// ---- queue ----

void Queue::push(Job job) {
  {
    std::lock_guard lk(jobs_m_);
    // Sentence jobs are background work: they join the end, unless the same text is already
    // waiting. A job that next() has handed out is no longer seen by this check.
    if (job.sentence) {
      bool dup = std::any_of(jobs_.begin(), jobs_.end(),
                             [&](const Job& j) { return j.sentence && j.text == job.text; });
      if (!dup) jobs_.push_back(std::move(job));
    } else {
      {
        // Pushing an id again lifts an earlier cancel; otherwise superseded() would reject the new
        // job at once. The inner mutexes are taken while jobs_m_ is held, and that order must be
        // kept to avoid deadlock.
        std::lock_guard ck(cancelled_m_);
        cancelled_.erase(job.id);
      }
      {
        std::lock_guard hk(hint_m_);
        hint_.reset();
      }
      // A newer text replaces the waiting one of the same id, then goes behind the other display
      // jobs but ahead of the sentences: with 1, 2 and a sentence waiting, a new 1 gives 2, 1,
      // sentence.
      std::erase_if(jobs_, [&](const Job& j) { return j.display() && j.id == job.id; });
      auto at = std::find_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return j.sentence; });
      jobs_.insert(at, std::move(job));
    }
  }
  wake_.notify_one();
}

void Queue::hint(std::string text, std::optional<std::string> lang) {
  {
    // next() checks the hint and starts waiting under jobs_m_. Without this lock a hint could land
    // between the two, and its notification would be lost. There is one slot, so a newer hint
    // replaces the older.
    std::lock_guard lk(jobs_m_);
    std::lock_guard hk(hint_m_);
    hint_ = Hint{std::move(text), std::move(lang)};
  }
  wake_.notify_one();
}

bool Queue::hint_waiting() const {
  std::lock_guard hk(hint_m_);
  return hint_.has_value();
}

void Queue::cancel(uint64_t id) {
  std::lock_guard lk(jobs_m_);
  std::erase_if(jobs_, [&](const Job& j) { return j.display() && j.id == id; });
  std::lock_guard ck(cancelled_m_);
  // Remembered beyond the waiting jobs so that superseded() also tells whoever is already working
  // on this id.
  cancelled_.insert(id);
}

bool Queue::has_display_job() const {
  std::lock_guard lk(jobs_m_);
  return std::any_of(jobs_.begin(), jobs_.end(), [](const Job& j) { return j.display(); });
}

bool Queue::superseded(const Job& job) const {
  std::lock_guard lk(jobs_m_);
  // A sentence gives way as soon as display work waits, whatever its id.
  if (job.sentence) return std::any_of(jobs_.begin(), jobs_.end(), [](const Job& j) { return j.display(); });
  {
    std::lock_guard ck(cancelled_m_);
    if (cancelled_.contains(job.id)) return true;
  }
  // Only a different text under the same id outdates a display job; an identical one queued again
  // lets the running job finish.
  return std::any_of(jobs_.begin(), jobs_.end(),
                     [&](const Job& j) { return j.display() && j.id == job.id && j.text != job.text; });
}

void Queue::close() {
  {
    std::lock_guard lk(jobs_m_);
    // The time is stored before the flag because closed_for() reads both without the mutex: once
    // it sees the flag, the time is there. A second close keeps the first time.
    if (!closed_.load()) closed_at_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    closed_.store(true);
  }
  wake_.notify_all();
}

std::optional<std::chrono::steady_clock::duration> Queue::closed_for() const {
  if (!closed_.load()) return std::nullopt;
  auto at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(closed_at_.load()));
  return std::chrono::steady_clock::now() - at;
}

void Queue::drop_background() {
  std::lock_guard lk(jobs_m_);
  std::erase_if(jobs_, [](const Job& j) { return j.sentence; });
  std::lock_guard hk(hint_m_);
  hint_.reset();
}

std::optional<Queue::Work> Queue::next() {
  std::unique_lock lk(jobs_m_);
  for (;;) {
    // Jobs come first, then the hint, and the closed flag is looked at last, so work queued before
    // close() is still handed out. Exactly one half of the returned Work is filled.
    if (!jobs_.empty()) {
      Work w{std::move(jobs_.front()), std::nullopt};
      jobs_.pop_front();
      return w;
    }
    {
      std::lock_guard hk(hint_m_);
      if (hint_) return Work{std::nullopt, std::exchange(hint_, std::nullopt)};
    }
    if (closed_.load()) return std::nullopt;
    wake_.wait(lk);
  }
}

// ---- text helpers ----

namespace {

bool is_quote(char32_t c) { return c == U'"' || c == U'\'' || c == U'\u201C'; }

void add_trimmed(std::vector<std::string>& out, const std::u32string& buf) {
  auto s = util::encode_utf8(buf);
  auto t = util::trim(s);
  if (!t.empty()) out.emplace_back(t);
}

bool ascii_space(char32_t c) { return c == U'\t' || c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == U' '; }

// Cuts trailing characters that are not letters or digits.
std::string trim_non_alnum_end(std::string_view s) {
  // Text without a letter or digit comes back empty.
  auto u = util::decode_utf8(s);
  while (!u.empty() && !util::is_alnum(u.back())) u.pop_back();
  return util::encode_utf8(u);
}

}  // namespace

std::vector<std::string> split_sentences(std::string_view text) {
  auto u = util::decode_utf8(text);
  std::vector<std::string> out;
  std::u32string buf;
  for (size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    buf.push_back(c);
    bool ends = false;
    if (c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F') ends = true;
    else if (c == U'.' || c == U'!' || c == U'?' || c == U'\u2026') {
      // These marks also occur inside numbers and abbreviations, so they end a sentence only
      // before one space and a capital, number or quote. "It costs 3.5 euros. Next one" splits
      // once, after "euros."; two spaces after the mark prevent a split. A mark at the very end
      // needs no test, as the remainder is added after the loop.
      if (i + 2 < u.size() && util::is_space(u[i + 1])) {
        char32_t n = u[i + 2];
        ends = u_isupper(static_cast<UChar32>(n)) || util::is_number(n) || is_quote(n);
      }
    }
    if (ends) {
      add_trimmed(out, buf);
      buf.clear();
    }
  }
  add_trimmed(out, buf);
  return out;
}

std::optional<std::string> clause_prefix(std::string_view text) {
  auto u = util::decode_utf8(text);
  auto is_mark = [](char32_t c) {
    return c == U',' || c == U':' || c == U';' || c == U'\u2013' || c == U'\u2014' || c == U'\u3001' ||
           c == U'\uFF0C' || c == U'\uFF1A' || c == U'\uFF1B';
  };
  std::optional<size_t> last;
  for (size_t i = 0; i + 1 < u.size(); ++i) {
    if (!is_mark(u[i])) continue;
    char32_t n = u[i + 1];
    // Skips marks inside a token, such as the comma in "10,000".
    if (!(ascii_space(n) || n > 0x7F)) continue;
    auto rest = util::encode_utf8(std::u32string_view(u).substr(i + 1));
    if (util::trim(rest).empty()) continue;
    last = i;
  }
  if (!last) return std::nullopt;
  auto prefix = util::encode_utf8(std::u32string_view(u).substr(0, *last + 1));
  std::string p(util::trim(prefix));
  // Only the last usable mark is tried, as an earlier one would give a still shorter prefix. "When
  // the rain finally stops, we leave" gives the five words up to the comma; "Well, we leave" gives
  // none.
  if (util::count_words(p) <= 4) return std::nullopt;
  return p;
}

std::optional<std::string> forced_from_draft_tail(std::string_view translation, size_t n) {
  auto t = trim_non_alnum_end(util::trim(translation));
  auto w = util::words(t);
  // At least three words must remain once the last n are dropped. With n = 1, "We will meet again
  // tomorrow, maybe." has six words and yields "We will meet again tomorrow", the second trim
  // removing a comma left at the cut.
  if (w.size() < n + 3) return std::nullopt;
  return trim_non_alnum_end(util::join(std::span(w).first(w.size() - n), " "));
}

}  // namespace live_translate

/*
 * Turns translation events into speech on one background thread. tap() wraps the session's sink:
 * it checks translations against the echo guard and pushes jobs into a JobQueue, and
 * Speaker::run() takes them out, either playing a final text or synthesising a provisional first
 * clause into a cache. Both sides cut text with clauses(), so a clause prepared early is found
 * again by its exact text. The cache and the set of spoken ids belong to the thread and need no
 * lock; the queue has its own mutex. Once the queue is closed and drained, the thread ends.
 */
#include "live/voice_speaker.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "speech/tts/supertonic_tts.h"
#include "util/log.h"
#include "util/text.h"

namespace voice_speaker {

namespace {

// Limit on cached clauses, applied after each job, so a long job may pass it for a while.
constexpr size_t kMaxClauses = 64;
constexpr size_t kMaxFirstClauses = 64;

using Clock = std::chrono::steady_clock;

std::string join_words(std::span<const std::string> w, size_t from, size_t to) {
  return util::join(w.subspan(from, to - from), " ");
}

constexpr std::string_view kSplitWords[] = {
    "and",  "but",   "or",    "so",    "because", "that",  "which", "who", "what", "when", "where",
    "while", "if",   "to",    "for",   "with",    "about", "before", "after", "since", "than", "as",
    "of",   "in",    "on",    "at",    "và",      "nhưng", "hoặc",  "vì",  "nên",  "thì",  "là",
    "mà",   "khi",   "nếu",   "để",    "của",     "cho",   "với",   "rằng"};

// Strips punctuation from both ends before comparing, so "(because" and "and," both count. A word
// of punctuation alone becomes empty and matches nothing.
bool is_split_word(const std::string& w) {
  auto u = util::decode_utf8(w);
  size_t a = 0, b = u.size();
  while (a < b && !util::is_alnum(u[a])) ++a;
  while (b > a && !util::is_alnum(u[b - 1])) --b;
  auto core = util::to_lower(util::encode_utf8(std::u32string_view(u).substr(a, b - a)));
  return std::find(std::begin(kSplitWords), std::end(kSplitWords), core) != std::end(kSplitWords);
}

// The thread's private state and its two kinds of job.
struct Speaker {
  SpeakerSpec spec;
  live::Sink sink;
  JobQueue& q;
  // Ids already taken up by speak(), ordered so that presynth() can read the highest one.
  std::set<uint64_t> spoken;
  std::unordered_map<std::string, std::vector<float>> cache;
  // The keys of cache in order of insertion, each once. Eviction goes by this order, so the two
  // must change together.
  std::deque<std::string> cache_order;
  uint32_t rate = 44100;

  void send(SpeechEvent e) { (*sink)(live::LiveEvent(std::move(e))); }

  void presynth(const Job& job) {
    // Work ahead is useless for an id already spoken or overtaken: once 7 is spoken, a late job
    // for 5 is dropped. speak() has no such order check, so a late final text is still played.
    if (spoken.contains(job.id) || (!spoken.empty() && *spoken.rbegin() > job.id)) return;
    for (const auto& clause : clauses(job.text)) {
      // Checked before each clause, so a final text waits for at most the one synthesis in
      // progress.
      if (q.speaking_waits()) return;
      if (cache.contains(clause)) continue;
      auto r = spec.synthesize(clause, static_cast<uint32_t>(job.id));
      if (!r) continue;  // dropped silently
      rate = r->second;
      cache.emplace(clause, std::move(r->first));
      cache_order.push_back(clause);
    }
  }

  void speak(const Job& job) {
    // A second final job with the same id ends here and sends no events.
    if (!spoken.insert(job.id).second) return;
    send({job.id, "speaking", 0, 0, std::nullopt});
    auto t0 = Clock::now();
    auto queued_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t0 - job.queued_at).count();
    auto parts = clauses(job.text);
    bool first_cached = !parts.empty() && cache.contains(parts.front());
    uint64_t synth_ms = 0, total = 0;
    std::optional<int64_t> first_audio;
    std::optional<std::string> error;
    for (const auto& clause : parts) {
      std::vector<float> fresh;
      // Points into the cache or at fresh. Nothing in speak() changes the cache, so the pointer
      // stays valid through the play call.
      const std::vector<float>* samples = nullptr;
      if (auto it = cache.find(clause); it != cache.end()) {
        samples = &it->second;
      } else {
        auto s0 = Clock::now();
        auto r = spec.synthesize(clause, static_cast<uint32_t>(job.id));
        // The first failing clause ends the job. Those before it have been played and still count
        // in the lengths sent with the error.
        if (!r) {
          error = std::move(r.error());
          break;
        }
        synth_ms += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s0).count());
        rate = r->second;
        fresh = std::move(r->first);
        samples = &fresh;
      }
      (*spec.play)(*samples, rate);
      if (!first_audio)
        first_audio = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      total += samples->size();
    }
    // For example, 66150 samples at 44100 Hz give 1500 ms. A zero rate gives 0 rather than a
    // division by zero.
    uint64_t audio_ms = rate ? total * 1000 / rate : 0;
    util::log("voice-speaker", "#{}: queued {} ms, first clause cached={}, first audio after {} ms, {} ms audio",
              job.id, queued_ms, first_cached, first_audio.value_or(0), audio_ms);
    if (error) send({job.id, "error", synth_ms, audio_ms, std::move(error)});
    else send({job.id, "done", synth_ms, audio_ms, std::nullopt});
  }

  void run() {
    while (auto job = q.take()) {
      if (job->presynth) presynth(*job);
      else speak(*job);
      while (cache.size() > kMaxClauses) {
        cache.erase(cache_order.front());
        cache_order.pop_front();
      }
    }
  }
};

}  // namespace

// The returned function keeps its own copies of the settings and locks the slot anew for each
// clause, so an engine unloaded between clauses shows up as an error.
Synthesize slot_synthesizer(const SpeakerSpec& spec) {
  return [tts = spec.tts, voice = spec.voice, lang = spec.lang, steps = spec.steps, speed = spec.speed](
             const std::string& clause, uint32_t seed) -> Result<std::pair<std::vector<float>, uint32_t>> {
    auto g = TRY(tts.lock());
    if (g.empty()) return Err("Supertonic TTS is not loaded");
    auto r = TRY(g->synthesize_with(clause, voice, lang, steps, seed, [speed](float) { return speed; }));
    return std::pair{std::move(r.first), g->sample_rate()};
  };
}

void JobQueue::push(Job job) {
  {
    std::lock_guard lk(m_);
    // A newer first clause replaces the waiting one of the same id; speaking jobs stay untouched.
    if (job.presynth) std::erase_if(jobs_, [&](const Job& j) { return j.presynth && j.id == job.id; });
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

std::optional<Job> JobQueue::take() {
  std::unique_lock lk(m_);
  for (;;) {
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return !j.presynth; });
    if (it != jobs_.end()) {
      Job j = std::move(*it);
      jobs_.erase(it);
      return j;
    }
    if (!jobs_.empty()) {
      Job j = std::move(jobs_.back());
      // The search above found no speaking job, so this drops only presynthesis work.
      jobs_.clear();
      return j;
    }
    // Looked at only when the queue is empty, so jobs queued before close() are still handed out.
    if (closed_) return std::nullopt;
    wake_.wait(lk);
  }
}

bool JobQueue::speaking_waits() {
  std::lock_guard lk(m_);
  return std::any_of(jobs_.begin(), jobs_.end(), [](const Job& j) { return !j.presynth; });
}

void JobQueue::close() {
  {
    std::lock_guard lk(m_);
    closed_ = true;
  }
  wake_.notify_all();
}

Result<std::pair<std::shared_ptr<SpeakerTx>, live::JoinHandle>> spawn(SpeakerSpec spec, live::Sink sink) {
  if (!spec.synthesize) spec.synthesize = slot_synthesizer(spec);
  auto q = std::make_shared<JobQueue>();
  auto tx = std::make_shared<SpeakerTx>(q);
  // The thread shares ownership of the queue, which keeps Speaker's reference valid. It must not
  // hold tx, or the queue would never be closed by releasing the handle.
  auto th = live::JoinHandle::spawn("voice-speaker", [spec = std::move(spec), sink = std::move(sink), q]() mutable {
    Speaker s{std::move(spec), std::move(sink), *q, {}, {}, {}, 44100};
    s.run();
  });
  if (!th) return Err("spawn voice-speaker: {}", th.error());
  return std::pair{std::move(tx), std::move(*th)};
}

// The guard is captured by reference and must outlive the returned sink.
live::Sink tap(live::Sink sink, std::shared_ptr<SpeakerTx> tx, echo_guard::EchoGuard& guard) {
  struct FirstClauses {
    std::mutex m;
    std::map<uint64_t, std::string> by_id;
  };
  // Held through a pointer because std::function needs a copyable callable and a mutex can't be
  // copied.
  auto firsts = std::make_shared<FirstClauses>();
  return std::make_shared<const std::function<void(const live::LiveEvent&)>>(
      [sink = std::move(sink), tx = std::move(tx), firsts, &guard](const live::LiveEvent& e) {
        auto* t = std::get_if<live_translate::TranslationEvent>(&e);
        if (t && !t->error && !util::trim(t->text).empty()) {
          bool final = !t->provisional && !t->partial;
          if (guard.is_echo(t->source)) {
            if (final)
              util::log("voice-speaker", "#{}: skipped, heard our own speech: \"{}\"", t->id,
                        util::escape_control(t->source));
          } else if (final) {
            // Remembered before the job is queued, so the guard has the text before the thread can
            // start playing it.
            guard.remember(t->text);
            tx->queue().push({t->text, Clock::now(), t->id, false});
          } else if (t->provisional) {
            auto parts = clauses(t->text);
            // A partial text needs two clauses, since a lone one may still be growing.
            if (parts.size() >= (t->partial ? 2u : 1u)) {
              std::lock_guard lk(firsts->m);
              auto it = firsts->by_id.find(t->id);
              if (it == firsts->by_id.end() || it->second != parts.front()) {
                firsts->by_id[t->id] = parts.front();
                // The map is ordered by id, so the lowest id is the one forgotten.
                if (firsts->by_id.size() > kMaxFirstClauses) firsts->by_id.erase(firsts->by_id.begin());
                tx->queue().push({parts.front(), Clock::now(), t->id, true});
              }
            }
          }
        }
        (*sink)(e);
      });
}

std::vector<std::string> clauses(std::string_view text) {
  std::vector<std::string> out;
  std::string buf;
  auto flush_to = [&](std::vector<std::string>& v) {
    auto t = util::trim(buf);
    if (!t.empty()) v.emplace_back(t);
    buf.clear();
  };
  for (char32_t c : util::decode_utf8(text)) {
    buf += util::encode_utf8(c);
    bool strong = c == U'.' || c == U'!' || c == U'?' || c == U':' || c == U';' || c == U'\u3002' ||
                  c == U'\uFF1F' || c == U'\uFF01';
    if (!strong && c != U',') continue;
    size_t words = util::count_words(buf);
    if ((strong && words >= 3) || (c == U',' && words >= 4)) flush_to(out);
  }
  auto rest = std::string(util::trim(buf));
  if (!rest.empty()) {
    if (!out.empty() && util::count_words(rest) < 3) out.back() += " " + rest;
    else out.push_back(rest);
  }
  if (!out.empty()) {
    auto w = util::split_white_space(out.front());
    if (w.size() >= 8) {
      // Leaves a head of three to seven words and a tail of at least two, so the first audio comes
      // sooner. In "We should leave the house early because rain is coming", ten words give last =
      // 7, and the cut falls at index 6, before "because". Without a split word in that range the
      // clause stays whole.
      size_t last = std::min<size_t>(w.size(), 9) - 2;
      for (size_t i = 3; i <= last; ++i) {
        if (!is_split_word(w[i])) continue;
        std::string head = join_words(w, 0, i), tail = join_words(w, i, w.size());
        out.front() = std::move(head);
        out.insert(out.begin() + 1, std::move(tail));
        break;
      }
    }
  }
  return out;
}

}  // namespace voice_speaker

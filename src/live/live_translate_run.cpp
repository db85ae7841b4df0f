// The "live-translate" thread: display jobs first, sentence jobs into the
// cache, idle prewarm and drafts for the sentence being spoken.
#include <cstdlib>
#include <future>
#include <deque>
#include <map>

#include "knowledge/lookup.h"
#include "live/live.h"
#include "live/live_translate.h"
#include "translate/gemma_mlx.h"
#include "translate/hunyuan_mlx.h"
#include "translate/prompts.h"
#include "util/log.h"
#include "util/tasks.h"
#include "util/text.h"

namespace live_translate {

namespace {

constexpr size_t kCacheMax = 64;
constexpr size_t kHistoryMax = 64;
constexpr size_t kDraftsMax = 8;
// Words cut from the end of a draft's translation before the rest is forced as an opening; see
// forced_for.
constexpr size_t kDraftTail = 2;

using util::join;
using GemmaSlot = util::Slot<gemma_mlx::GemmaMlxTranslator>;
using HunyuanSlot = util::Slot<hunyuan_mlx::HunyuanMlxTranslator>;

// One count of the MLX translations in flight, held for a call.
struct Pending {
  // Callers create this before taking the MLX lock, so calls still waiting for the lock are
  // counted as well as the one running.
  Pending() { live::MLX_TRANSLATIONS_PENDING.fetch_add(1); }
  ~Pending() { live::MLX_TRANSLATIONS_PENDING.fetch_sub(1); }
};

// A null pointer gives a lock that owns no mutex, so callers hold the result the same way in both
// cases.
std::unique_lock<std::mutex> lock_mlx(const std::shared_ptr<std::mutex>& m) {
  return m ? std::unique_lock(*m) : std::unique_lock<std::mutex>();
}

// Normalises text for comparing drafts: whitespace splits words, while other non-alphanumeric
// characters are dropped without splitting. "Don't stop, now" gives "dont", "stop", "now", so a
// changed comma or capital between two interims does not matter.
std::vector<std::string> draft_words(std::string_view text) {
  std::vector<std::string> out;
  std::u32string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(util::to_lower(util::encode_utf8(cur)));
    cur.clear();
  };
  for (char32_t c : util::decode_utf8(text)) {
    if (util::is_space(c)) flush();
    else if (util::is_alnum(c)) cur.push_back(c);
  }
  // The last word has no space after it to flush it.
  flush();
  return out;
}

// A translated opening of an unfinished sentence: the normalised source words and what they
// became.
struct Draft {
  std::vector<std::string> words;
  std::string translation;
};

// The thread's private state.
struct Worker {
  // These references are borrowed from run's arguments, which must outlive the worker.
  Queue& q;
  const Backend& backend;
  const std::shared_ptr<std::mutex>& mlx;
  const Settings& s;
  const EventSink& sink;
  bool draft_mode = false;

  // Finished sentence translations, and their keys in order of first insertion. Both containers
  // must hold the same keys, once each, or eviction would drop the wrong entry.
  std::map<std::string, std::string> cache;
  std::deque<std::string> cache_order;
  std::deque<Pair> history;
  std::deque<Draft> drafts;

  // The pointer goes into the map and stays valid until that entry is evicted, so use it before
  // the next cache_put.
  const std::string* cached(const std::string& sentence) const {
    auto it = cache.find(sentence);
    return it == cache.end() ? nullptr : &it->second;
  }
  // Replacing an entry keeps its place in cache_order; pushing the key again would break the
  // one-to-one match. Eviction is by age of insertion, not by last use.
  void cache_put(const std::string& sentence, const std::string& tr) {
    if (cache.contains(sentence)) {
      cache[sentence] = tr;
      return;
    }
    // Makes room before inserting: the 65th distinct sentence pushes out the first.
    if (cache.size() >= kCacheMax) {
      cache.erase(cache_order.front());
      cache_order.pop_front();
    }
    cache.emplace(sentence, tr);
    cache_order.push_back(sentence);
  }

  // Finds the longest draft whose words open this text and returns its translation without the
  // tail. With drafts of 5 and 8 matching words and a text of 10, the 8-word one wins; among equal
  // lengths the newest does.
  std::optional<std::string> forced_for(std::string_view text) const {
    auto w = draft_words(text);
    const Draft* best = nullptr;
    for (const auto& d : drafts) {
      // The draft must be strictly shorter than the text, which also keeps the std::equal below
      // within w.
      if (d.words.size() >= w.size()) continue;
      if (!std::equal(d.words.begin(), d.words.end(), w.begin())) continue;
      if (!best || d.words.size() >= best->words.size()) best = &d;
    }
    if (!best) return std::nullopt;
    return forced_from_draft_tail(best->translation, kDraftTail);
  }

  // Returns a copy, so callers can append pairs of the current job without touching the history.
  std::vector<Pair> history_pairs() const { return {history.begin(), history.end()}; }

  void emit(const Job& job, std::string text, bool partial, std::optional<std::string> error) const {
    sink(TranslationEvent{job.id, job.text, std::move(text), job.speculative, partial, std::move(error)});
  }

  // A remote translator runs on the pool and is waited for in steps, so a
  // session that stops does not hang on an unreachable server.
  Result<std::string> translate(const std::string& text, const std::string& lang, const std::vector<Pair>& context,
                                const std::optional<std::string>& forced, const Progress& progress) {
    // Local models run right here on the thread; the context, forced opening and progress callback
    // reach them but not a remote translator, which therefore sends no partials.
    auto* boxed = std::get_if<live::BoxedTranslator>(&backend);
    if (!boxed) return translate_one(backend, mlx, text, lang, s, context, forced, progress);
    // Everything is captured by value and the task is shared with the pool, because the call may
    // still be running after this method has given up on it.
    auto call = std::make_shared<std::packaged_task<Result<std::string>()>>(
        [fn = *boxed, text, lang, target = s.target] { return fn(text, lang, target); });
    auto fut = call->get_future();
    util::async_pool().post([call] { (*call)(); });
    // The grace counts from close(), not from the start of this call, so all leftover jobs share
    // the same 3 seconds. A job started after that gets a single 50 ms wait.
    while (fut.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      auto closed = q.closed_for();
      if (closed && *closed >= kCloseGrace) return Err(kStoppedError);
    }
    try {
      return fut.get();
    } catch (const std::exception& e) {
      return Err("Task: {}", e.what());
    }
  }

  // Translates sentence by sentence, reusing the cache, then joins the parts into one event.
  // Sentence jobs take the same path but leave their results in the cache for later display jobs
  // and for idle.
  void job(const Job& job) {
    std::string lang = job.lang.value_or(s.source);
    // Source and target agree: a display job echoes its text, a sentence job has nothing to do.
    if (util::equals_ignore_ascii_case(lang, s.target)) {
      if (job.display()) emit(job, job.text, false, std::nullopt);
      return;
    }
    auto sentences = split_sentences(job.text);
    std::string joiner = (s.target == "Chinese" || s.target == "Japanese" || s.target == "Cantonese") ? "" : " ";
    std::vector<std::string> done;
    std::optional<std::string> error;
    for (const auto& sentence : sentences) {
      if (auto* c = cached(sentence)) {
        done.push_back(*c);
        continue;
      }
      auto context = history_pairs();
      // Each earlier sentence added exactly one entry to done, so sentences[i] and done[i] belong
      // together.
      for (size_t i = 0; i < done.size(); ++i) context.emplace_back(sentences[i], done[i]);
      auto forced = drafts.empty() ? std::nullopt : forced_for(sentence);
      bool stopped = false;
      // Returning false asks the model to stop. The flag records that, since the result alone need
      // not tell a cut-off translation from a complete one.
      Progress progress = [&](std::string_view partial) {
        if (q.superseded(job)) {
          stopped = true;
          return false;
        }
        if (job.display()) {
          // Partials carry the finished sentences in front: with "Hallo." done and "Wie" arriving,
          // the event shows "Hallo. Wie" for a target joined by spaces.
          std::string text = done.empty() ? std::string(partial) : join(done, joiner) + joiner + std::string(partial);
          emit(job, std::move(text), true, std::nullopt);
        }
        return true;
      };
      auto r = translate(sentence, lang, context, forced, progress);
      // The second check catches a job superseded after the last progress call, or during a remote
      // call, which makes none.
      if (stopped || q.superseded(job)) return;  // abandoned: nothing cached, nothing sent
      if (!r) {
        error = std::move(r.error());
        break;
      }
      // Copied into the cache before the next line moves the text away.
      cache_put(sentence, *r);
      done.push_back(std::move(*r));
    }
    if (job.sentence) return;
    if (error) {
      emit(job, "", false, std::move(error));
      return;
    }
    std::string text = join(done, joiner);
    // Only final, non-empty results become context for later jobs. The drafts are dropped with
    // them, as they were openings of speech that is now settled.
    if (!job.speculative && !done.empty()) {
      history.emplace_back(job.text, text);
      while (history.size() > kHistoryMax) history.pop_front();
      drafts.clear();
      if (!q.has_display_job()) prewarm(backend, mlx, s, std::nullopt, history_pairs());
    }
    emit(job, std::move(text), false, std::nullopt);
  }

  // Uses the time without jobs to prepare for the sentence being spoken: a draft of its opening
  // clause where possible, else a prewarmed prompt.
  void idle(const Hint& h) {
    std::string lang = h.lang.value_or(s.source);
    auto sentences = split_sentences(h.text);
    if (sentences.empty()) return;
    const std::string& last = sentences.back();
    auto context = history_pairs();
    // Every sentence before the last must already be cached, or the context would have a gap; of
    // three sentences, the first two are needed.
    for (size_t i = 0; i + 1 < sentences.size(); ++i) {
      auto* c = cached(sentences[i]);
      if (!c) return;
      context.emplace_back(sentences[i], *c);
    }
    if (util::equals_ignore_ascii_case(lang, s.target) || cached(last)) return;

    static constexpr std::string_view kNoDraft[] = {"Thai", "Chinese", "Japanese", "Cantonese"};
    auto prefix = draft_mode ? clause_prefix(last) : std::nullopt;
    bool excluded = std::find(std::begin(kNoDraft), std::end(kNoDraft), s.target) != std::end(kNoDraft);
    if (prefix && !excluded) {
      auto w = draft_words(*prefix);
      // Successive hints often share the same clause, which needs no second draft.
      if (std::any_of(drafts.begin(), drafts.end(), [&](const Draft& d) { return d.words == w; })) return;
      if (q.has_display_job()) return;
      auto forced = forced_for(*prefix);
      // True means the draft may go on: no display job is queued and ASR_WAITING is zero.
      Progress stop_early = [&](std::string_view) {
        return !q.has_display_job() && live::ASR_WAITING.load() == 0;
      };
      bool stopped = false;
      Progress cb = [&](std::string_view p) {
        if (stop_early(p)) return true;
        stopped = true;
        return false;
      };
      auto r = translate_one(backend, mlx, *prefix, lang, s, context, forced, cb);
      // An interrupted draft is discarded, since forced_for would treat its translation as
      // complete.
      if (!r || stopped) return;
      if (drafts.size() >= kDraftsMax) drafts.pop_front();
      drafts.push_back({std::move(w), std::move(*r)});
      return;
    }
    prewarm(backend, mlx, s, std::pair{last, lang}, context);
  }
};

}  // namespace

Result<std::string> translate_one(const Backend& backend, const std::shared_ptr<std::mutex>& mlx_lock,
                                  const std::string& text, const std::string& source_lang, const Settings& s,
                                  const std::vector<Pair>& context, const std::optional<std::string>& forced,
                                  const Progress& progress) {
  if (auto* boxed = std::get_if<live::BoxedTranslator>(&backend)) return (*boxed)(text, source_lang, s.target);
  auto cb = [&](const std::string& partial) { return progress ? progress(partial) : true; };
  if (auto* gemma = std::get_if<GemmaSlot>(&backend)) {
    // Looked up before the count and the locks, so an exact match returns without waiting for the
    // model.
    auto look = knowledge::lookup(text, source_lang, s.target, s.category);
    if (look.exact) return *look.exact;
    Pending pending;
    // The MLX mutex comes before the slot's own lock here, in the Hy-MT2 path and in prewarm; keep
    // that order, as mixing it could deadlock.
    auto mlx = lock_mlx(mlx_lock);
    auto g = TRY(gemma->lock());
    if (g.empty()) return Err("TranslateGemma (MLX) is not loaded");
    auto parts = prompts::build_prompt_parts_with_knowledge(source_lang, s.target, s.category, look.pairs,
                                                            static_cast<size_t>(look.terms_used));
    return g->generate(text, std::move(parts), !look.pairs.empty(), cb);
  }
  auto& hy = std::get<HunyuanSlot>(backend);
  Pending pending;
  auto mlx = lock_mlx(mlx_lock);
  auto g = TRY(hy.lock());
  if (g.empty()) return Err("Hy-MT2 is not loaded");
  auto look = knowledge::lookup(text, source_lang, s.target, s.category);
  if (look.exact) return *look.exact;
  // The opening is state on the translator itself, so it is set and reset while the slot is still
  // locked. A blank one is ignored.
  if (forced && !util::trim(*forced).empty()) g->forced_prefix = *forced;
  auto r = g->translate_with_knowledge(text, s.target, s.category, look.pairs, context, cb);
  g->forced_prefix.reset();  // the opening applies to this call only
  return r;
}

void prewarm(const Backend& backend, const std::shared_ptr<std::mutex>& mlx_lock, const Settings& s,
             const std::optional<std::pair<std::string, std::string>>& expected, const std::vector<Pair>& context) {
  auto* hy = std::get_if<HunyuanSlot>(&backend);
  if (!hy) return;
  std::vector<Pair> knowledge_pairs;
  if (expected) {
    auto look = knowledge::lookup(expected->first, expected->second, s.target, s.category);
    // translate_one would answer an exact match without generating, so there is no prompt to
    // prepare.
    if (look.exact) return;
    knowledge_pairs = std::move(look.pairs);
  }
  Pending pending;
  auto mlx = lock_mlx(mlx_lock);
  auto g = hy->lock();
  // Prewarming is optional: a failed lock or an empty slot ends it quietly.
  if (!g || g->empty()) return;
  std::optional<std::string_view> text;
  if (expected) text = expected->first;
  if (auto r = (*g)->prewarm(s.target, s.category, text, knowledge_pairs, context); !r)
    util::log("live-translate", "prewarm failed: {}", r.error());
}

void run(Queue& queue, const Backend& backend, const std::shared_ptr<std::mutex>& mlx_lock, const Settings& settings,
         const EventSink& sink) {
  Worker w{queue, backend, mlx_lock, settings, sink};
  // Drafting needs the Hy-MT2 backend and the variable to be present; its value is not looked at,
  // so "0" enables it too.
  w.draft_mode = std::holds_alternative<HunyuanSlot>(backend) && std::getenv("PARLAVO_DRAFT") != nullptr;
  while (auto work = queue.next()) {
    if (work->job) w.job(*work->job);
    else if (work->hint) w.idle(*work->hint);
  }
}

Result<live::JoinHandle> spawn(std::shared_ptr<Queue> queue, Backend backend, std::shared_ptr<std::mutex> mlx_lock,
                               Settings settings, EventSink sink) {
  // The closure owns the backend, settings and sink and shares the queue and mutex, so the
  // references run receives last as long as the thread's work.
  return live::JoinHandle::spawn("live-translate", [queue, backend = std::move(backend), mlx_lock,
                                                    settings = std::move(settings), sink = std::move(sink)] {
    run(*queue, backend, mlx_lock, settings, sink);
  });
}

}  // namespace live_translate

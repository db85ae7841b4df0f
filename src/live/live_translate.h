// The live translation queue: what the recognition worker hands on (finals,
// speculative transcripts, complete sentences of interims, the latest
// interim as a hint) and the "live-translate" thread that works it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "live/thread.h"
#include "translate/live_translate_spec.h"
#include "util/json.h"
#include "util/result.h"

namespace live_translate {

struct Job {
  std::string text;
  std::optional<std::string> lang;  // none: the settings' source
  uint64_t id = 0;                  // utterance id; 0 for sentence jobs
  bool speculative = false;         // shown as provisional
  bool sentence = false;            // translated into the sentence cache only

  bool display() const { return !sentence; }
};

struct TranslationEvent {
  uint64_t id = 0;
  std::string source;
  std::string text;
  bool provisional = false;
  bool partial = false;
  std::optional<std::string> error;

  bool operator==(const TranslationEvent&) const = default;
};
util::Json to_json(const TranslationEvent& e);

struct Hint {
  std::string text;
  std::optional<std::string> lang;
};

// Shared by the worker (producer), the thread (consumer) and the session's
// stop. Lock order: jobs before cancelled, jobs before hint.
class Queue {
 public:
  void push(Job job);
  void hint(std::string text, std::optional<std::string> lang);
  void cancel(uint64_t id);
  bool has_display_job() const;
  // Whether a hint waits for the thread to take it.
  bool hint_waiting() const;
  bool superseded(const Job& job) const;
  // Raised by the session's stop: the thread ends once nothing is left.
  void close();
  // How long ago close() was called; none while open.
  std::optional<std::chrono::steady_clock::duration> closed_for() const;
  // Drops the queued sentence jobs and the hint (a closing session does not
  // wait for background work); display jobs stay.
  void drop_background();

  // The thread's side: the next job, else the hint; none once closed and
  // empty. Waits while there is nothing.
  struct Work {
    std::optional<Job> job;
    std::optional<Hint> hint;
  };
  std::optional<Work> next();

 private:
  mutable std::mutex jobs_m_;
  std::deque<Job> jobs_;
  std::condition_variable wake_;
  mutable std::mutex cancelled_m_;
  std::unordered_set<uint64_t> cancelled_;
  mutable std::mutex hint_m_;
  std::optional<Hint> hint_;
  std::atomic<bool> closed_{false};
  std::atomic<std::chrono::steady_clock::rep> closed_at_{0};
};

// The language part of the spec, as the thread keeps it.
struct Settings {
  std::string target;
  std::string category;
  std::string source;
};

using Backend = decltype(live::TranslateSpec::backend);
using Pair = std::pair<std::string, std::string>;
using Progress = std::function<bool(std::string_view partial)>;
using EventSink = std::function<void(TranslationEvent)>;

// How long display jobs left at a session's stop may still wait for a
// remote translator; then they answer kStoppedError.
inline constexpr std::chrono::seconds kCloseGrace{3};
inline constexpr const char* kStoppedError = "Live translation: the session stopped before the server answered";

// Starts "live-translate" (8 MiB stack) working the queue until it is closed
// and empty.
Result<live::JoinHandle> spawn(std::shared_ptr<Queue> queue, Backend backend, std::shared_ptr<std::mutex> mlx_lock,
                               Settings settings, EventSink sink);
void run(Queue& queue, const Backend& backend, const std::shared_ptr<std::mutex>& mlx_lock, const Settings& settings,
         const EventSink& sink);

// One translation through the backend.
Result<std::string> translate_one(const Backend& backend, const std::shared_ptr<std::mutex>& mlx_lock,
                                  const std::string& text, const std::string& source_lang, const Settings& settings,
                                  const std::vector<Pair>& context, const std::optional<std::string>& forced,
                                  const Progress& progress);
// Prefills the Hy-MT2 prompt for the expected text; nothing for other backends.
void prewarm(const Backend& backend, const std::shared_ptr<std::mutex>& mlx_lock, const Settings& settings,
             const std::optional<std::pair<std::string, std::string>>& expected, const std::vector<Pair>& context);

// Sentences of a transcript; the last one may be unfinished.
std::vector<std::string> split_sentences(std::string_view text);
// The text up to its last clause mark, when that holds more than 4 words.
std::optional<std::string> clause_prefix(std::string_view text);
// A draft translation without its last n words, as an opening to force.
std::optional<std::string> forced_from_draft_tail(std::string_view translation, size_t n);

}  // namespace live_translate

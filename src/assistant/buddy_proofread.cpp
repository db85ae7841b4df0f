// The after-reply job: proofread what the user wrote and record the
// mistakes, then pick lasting facts from it; whatever a newer chat turn
// makes obsolete is dropped.
#include "assistant/buddy_jobs.h"
#include "util/log.h"
#include "util/tasks.h"
#include "util/text.h"

namespace buddy {

namespace {

// Runs model work on the user's own words in the background. start_after_reply moves the job into
// a task, where run_job first has the text proofread and then asks for facts worth keeping,
// sending events to the app after each part. job_generate uses either the server or the local
// model under the slot's lock. CHAT_GEN is the shared state that ties it together: after each
// answer it is compared with the job's number, so a stale job stores nothing from that answer.
// model_answer is the local path alone, without that comparison.
constexpr std::string_view kNotLoaded = "The Vazode assistant's model is not loaded";

util::Json list_json(const auto& records) {
  util::Json out = util::Json::array();
  for (const auto& r : records) out.push_back(knowledge::to_json(r));
  return out;
}

bool latest(uint64_t gen) { return CHAT_GEN.load() == gen; }

// Proofreading comes first, and a job found stale after it returns before the memory part starts.
void run_job(const AfterReply& job) {
  if (job.proofread) {
    auto [system, messages] = proofread_messages(job.cfg, job.review);
    auto answer = job_generate(job.cfg, system, messages, 260, 0.2f, job.gen, job.model);
    std::vector<knowledge::Mistake> mistakes;
    // A stale or failed answer leaves the list empty, and the event is sent even so, which lets a
    // listener see that this id is finished. Only after that does a stale job stop.
    if (latest(job.gen) && answer) mistakes = record_proofread(*answer, job.cfg, job.review);
    (void)job.app.emit("buddy-mistakes", util::Json{{"id", job.id}, {"mistakes", list_json(mistakes)}});
    if (!latest(job.gen)) return;
    if (!mistakes.empty()) (void)job.app.emit("knowledge-changed", nullptr);
  }
  if (job.memory) {
    // The model is shown just the texts; the full pairs are needed again when its answer is
    // parsed.
    auto known = known_for(job.review);
    std::vector<std::string> texts;
    for (const auto& k : known) texts.push_back(k.second);
    auto [system, messages] = memory_messages(job.review, job.lang, texts);
    auto answer = job_generate(job.cfg, system, messages, 160, 0.1f, job.gen, job.model);
    if (!latest(job.gen)) return;
    // A failed generation is treated as no picks, not as an error.
    auto saved = save_picks(answer ? parse_memory_picks(*answer, job.review, known) : std::vector<MemoryPick>{});
    if (!saved.empty()) {
      // What was remembered stays out of the log; the count says enough.
      util::log("vazode", "remembered {} fact(s) on its own", saved.size());
      (void)job.app.emit("buddy-memories", util::Json{{"id", job.id}, {"memories", list_json(saved)}});
      (void)job.app.emit("knowledge-changed", nullptr);
    }
  }
  // Cleared only if it still holds this very text and no newer turn has begun; otherwise it
  // belongs to another message. The early returns above leave it set.
  UNCHECKED.with([&](std::optional<std::string>& v) {
    if (latest(job.gen) && v == job.review) v.reset();
  });
}

}  // namespace

// The server path doesn't look at gen, so callers must compare it themselves once the answer is
// there, as run_job does.
Result<std::string> job_generate(const BuddyConfig& cfg, const std::string& system, const std::vector<ChatMsg>& messages,
                                 uint32_t max_tokens, float temperature, uint64_t gen, const ModelSlot& slot) {
  if (cfg.backend == "server") return server_chat(system, messages, cfg);
  return util::run_blocking([&]() -> Result<std::string> {
    auto guard = TRY(slot.lock());
    // Lowered before the generation check: a turn that starts later raises
    // it again, one that started earlier is seen by the check.
    proofread_cancel()->store(false);
    // Checked while holding the lock: a job that waited for the slot during a newer turn gives up
    // here before it costs any model time.
    if (!latest(gen)) return Err("superseded");
    if (guard.empty()) return Err(std::string(kNotLoaded));
    inference::Prompt prompt = TRY(render_fitted(*guard, system, messages, max_tokens));
    // Sequence 2 keeps this work apart from sequence 0, where prewarm puts the chat's system
    // prompt.
    return guard->generate_stream_on(2, prompt, max_tokens, *proofread_cancel(), temperature);
  }, "");
}

// For answers that a new chat turn must not stop: the cancel flag is local and nothing here sets
// it.
Result<std::string> model_answer(const ModelSlot& slot, const std::string& system, const std::vector<ChatMsg>& messages,
                                 uint32_t max_tokens, float temperature) {
  return util::run_blocking([&]() -> Result<std::string> {
    auto guard = TRY(slot.lock());
    if (guard.empty()) return Err(std::string(kNotLoaded));
    std::atomic<bool> cancel{false};
    inference::Prompt prompt = TRY(render_fitted(*guard, system, messages, max_tokens));
    return guard->generate_stream_on(2, prompt, max_tokens, cancel, temperature);
  }, "");
}

// The task owns the job, so the caller's data may go away. A std::exception is logged and does not
// reach the returned future.
std::future<void> start_after_reply(AfterReply job) {
  return util::spawn([job = std::move(job)] {
    try {
      run_job(job);
    } catch (const std::exception& e) {
      util::log("vazode", "after-reply job failed: {}", e.what());
    }
  });
}

// The line form asked for here, with "||" between the parts, is what record_proofread looks for;
// change both together.
std::pair<std::string, std::vector<ChatMsg>> proofread_messages(const BuddyConfig& cfg, std::string_view text) {
  std::string notes = notes_lang(cfg);
  std::string user = fmt::format(
      "Find the real mistakes (grammar, word choice, spelling, unnatural phrasing) in this {} text written by the "
      "learner. For each mistake output exactly one line in this form:\n"
      "wrong words || corrected words || short reason in {}\n"
      "Copy the wrong words exactly from the text. Output nothing else. If there are no mistakes, output: NONE\n"
      "\n"
      "Text: \"{}\"",
      cfg.target_lang, notes, util::trim(text));
  return {fmt::format("You are a precise {} proofreader for a learner whose own language is {}.", cfg.target_lang, notes),
          {ChatMsg{"user", std::move(user)}}};
}

// Wraps each line holding "||" in the <fix> form that finish reads: "- he go || he goes || verb
// form" becomes "<fix>he go || he goes || verb form</fix>". Other lines, NONE among them, are
// skipped.
std::vector<knowledge::Mistake> record_proofread(std::string_view answer, const BuddyConfig& cfg, std::string_view text) {
  std::string blocks;
  for (std::string_view line : util::split_lines(answer)) {
    if (line.find("||") == std::string_view::npos) continue;
    line = util::trim(line);
    while (!line.empty() && (line[0] == '-' || line[0] == '*' || line[0] == ' ')) line.remove_prefix(1);
    blocks += fmt::format("<fix>{}</fix>\n", line);
  }
  return finish(blocks, cfg, text).mistakes;
}

}  // namespace buddy

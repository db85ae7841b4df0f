/*
 * Serves the day's exercise set and tips on answers, asking a language model where one is
 * available. Storage work runs on the store queue, while model calls are made outside it, between
 * the queued steps. A model that gives no reply is not an error: the question stays as built, or
 * the tip is empty. Storage failures do reach the caller.
 */
#include "practice/today.h"

#include "practice/day_builder.h"
#include "util/tasks.h"

namespace practice {

// Strings must be non-empty and cannot hold a quote, backslash or line break, so the reply needs
// no escapes.
const std::string_view QUESTION_GRAMMAR =
    "root ::= \"{\\\"question\\\": \" str \", \\\"options\\\": [\" str \", \" str \", \" str \"], \\\"answer\\\": \" "
    "[0-2] \"}\"\n"
    "str ::= \"\\\"\" [^\"\\\\\\n]+ \"\\\"\"\n";

namespace {

constexpr std::string_view kQuestionSystem =
    "You write listening-comprehension questions for adult English learners (CEFR A2-B1). Output JSON only.";

std::string question_user(std::string_view passage) {
  return fmt::format(
      "Passage (the learner hears it, does not read it):\n\"{}\"\n\n"
      "Write ONE short multiple-choice question in simple English that checks the main point of the passage.\n"
      "Rules:\n"
      "- The correct answer is stated clearly in the passage.\n"
      "- Each option is short (1-7 words).\n"
      "- Exactly one option is correct; the other two are clearly wrong according to the passage.\n"
      "- \"answer\" is the position (0, 1 or 2) of the correct option.\n"
      "Format: {{\"question\": \"...?\", \"options\": [\"...\", \"...\", \"...\"], \"answer\": 0}}",
      passage);
}

}  // namespace

void add_llm_question(Day& day, const LlmCfg& llm, const Models& models) {
  for (auto& ex : day.items) {
    if (ex.kind != "listen_answer" || !ex.question || ex.question->source != "recognition") continue;
    const std::string user = question_user(ex.text);
    std::optional<std::string> reply;
    // Just one source is asked per exercise: the writer, else the server, else the assistant. The
    // server call carries no grammar, so parse_question has to reject replies of the wrong shape.
    if (loaded(models.writer)) {
      reply = try_local(models.writer, kQuestionSystem, user, 160, std::string(QUESTION_GRAMMAR), 0);
    } else if (llm.backend == "server") {
      if (auto r = server_generate(llm, kQuestionSystem, user, 200, 0.2)) reply = std::move(*r);
    } else if (loaded(models.assistant)) {
      reply = try_local(models.assistant, kQuestionSystem, user, 160, std::string(QUESTION_GRAMMAR), 0);
    }
    if (!reply) continue;
    if (auto q = parse_question(*reply, ex.text, day.date + ex.id)) ex.question = std::move(*q);
  }
}

Result<Day> today(const fs::path& dir, const std::string& date, const std::optional<std::string>& level, bool rebuild,
                  const LlmCfg& llm, const Models& models) {
  Prepared p = TRY(util::run_in(store_queue(), [&] { return prepare_day(dir, date, level, rebuild); }));
  // A day that was not newly built is returned as stored, without asking a model again.
  if (!p.built) return std::move(p.day);
  add_llm_question(p.day, llm, models);
  // The day is saved only after the question step, so later calls get the same question.
  TRY_STATUS(util::run_in(store_queue(), [&] { return save_day(dir, p.day); }));
  return std::move(p.day);
}

Result<std::optional<std::string>> tip(const fs::path& dir, const std::string& date, const std::string& exercise_id,
                                       const std::string& said, const LlmCfg& llm, const Models& models) {
  Exercise ex = TRY(util::run_in(store_queue(), [&] { return find_exercise(dir, date, exercise_id); }));
  auto [system, user] = tip_prompt(ex.vi.value_or(""), said, ex.text);
  std::optional<std::string> raw;
  // Here the server comes first and the assistant goes before the writer. If the server fails, no
  // local model is tried and the caller gets an empty tip.
  if (llm.backend == "server" && !llm.server_url.empty()) {
    if (auto r = server_generate(llm, system, user, 160, 0.3)) raw = std::move(*r);
  } else if (loaded(models.assistant)) {
    raw = try_local(models.assistant, system, user, 140, std::nullopt, 0.3f);
  } else if (loaded(models.writer)) {
    raw = try_local(models.writer, system, user, 140, std::nullopt, 0.3f);
  }
  if (!raw) return std::optional<std::string>();
  return clean_tip(*raw);
}

}  // namespace practice

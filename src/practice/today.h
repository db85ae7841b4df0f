// Today's set for the page (built once per date, its listening question
// written by a model when one is free) and tips on spoken answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "practice/generate.h"
#include "practice/records.h"

namespace practice {

// Forces a local model's reply into the question shape.
extern const std::string_view QUESTION_GRAMMAR;

// The models practice may ask: the writer's slot and the assistant's.
struct Models {
  LlamaSlot writer;
  LlamaSlot assistant;
};

// Replaces the recognition question of each history passage by a model's
// comprehension question when one passes the checks; never fails.
void add_llm_question(Day& day, const LlmCfg& llm, const Models& models);

// The stored day of `date`, or a new one with its question step, saved.
Result<Day> today(const fs::path& dir, const std::string& date, const std::optional<std::string>& level, bool rebuild,
                  const LlmCfg& llm, const Models& models);

// A short Vietnamese tip on what the learner said, or none.
Result<std::optional<std::string>> tip(const fs::path& dir, const std::string& date, const std::string& exercise_id,
                                       const std::string& said, const LlmCfg& llm, const Models& models);

}  // namespace practice

// The chat's background work on the assistant's model: the after-reply job
// (proofreading, then automatic memory) and the generator it shares with the
// summaries and memory commands.
#pragma once

#include <future>
#include <span>

#include "assistant/buddy.h"

namespace buddy {

// What a chat turn hands to its after-reply job.
struct AfterReply {
  host::AppHandle app;
  BuddyConfig cfg;     // the turn's effective configuration
  std::string review;  // the user text, after any still unchecked earlier text
  uint64_t gen;        // the turn's generation
  std::string lang;    // the chat language
  bool proofread;
  bool memory;
  uint64_t id;         // the turn id, for the events
  ModelSlot model;
};

// Runs the job on the async pool; nobody needs to wait for it but tests.
std::future<void> start_after_reply(AfterReply job);

// One background answer: the server, or the local model on sequence 2 with
// the shared cancel flag, after checking that `gen` is still the latest.
Result<std::string> job_generate(const BuddyConfig& cfg, const std::string& system, const std::vector<ChatMsg>& messages,
                                 uint32_t max_tokens, float temperature, uint64_t gen, const ModelSlot& slot);

// The local model's answer on sequence 2, for commands no turn supersedes.
Result<std::string> model_answer(const ModelSlot& slot, const std::string& system, const std::vector<ChatMsg>& messages,
                                 uint32_t max_tokens, float temperature);

// The lower-cased text split at every character that is not a letter or
// digit; pieces shorter than min_chars and stop words dropped.
std::vector<std::string> content_words(std::string_view text, size_t min_chars, std::span<const std::string_view> stop);

// The classifier's answer read: on, off or none (only ever the opposite
// of the running state).
std::optional<bool> lesson_answer(std::string_view out, bool running);

struct MemoryPick {
  std::string text;
  std::string kind;                // "preference" or "fact"
  std::optional<std::string> id;   // the known memory it updates
};

std::pair<std::string, std::vector<ChatMsg>> memory_messages(std::string_view text, std::string_view language,
                                                              const std::vector<std::string>& known);
std::vector<MemoryPick> parse_memory_picks(std::string_view answer, std::string_view message,
                                           const std::vector<std::pair<std::string, std::string>>& known);
std::vector<knowledge::Memory> save_picks(const std::vector<MemoryPick>& picks);

// buddy_remember: the facts a model picks from the text, saved.
Result<std::vector<knowledge::Memory>> remember(const host::AppHandle& app, const ModelSlot& slot, std::string_view text,
                                                const BuddyConfig& cfg);

std::pair<std::string, std::vector<ChatMsg>> proofread_messages(const BuddyConfig& cfg, std::string_view text);
std::vector<knowledge::Mistake> record_proofread(std::string_view answer, const BuddyConfig& cfg, std::string_view text);

}  // namespace buddy

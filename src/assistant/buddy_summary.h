// Chat summaries: older messages folded into the client's rolling notes.
#pragma once

#include "assistant/buddy.h"

namespace buddy {

std::pair<std::string, std::vector<ChatMsg>> summary_messages(const std::vector<ChatMsg>& messages,
                                                               std::string_view notes_language);
// The user's messages of the list, joined by line breaks.
std::string source_text(const std::vector<ChatMsg>& messages);
// At most 8 facts of the answer that trace back to the source text.
std::vector<std::string> parse_summary(std::string_view answer, std::string_view source);
std::string merge_notes(std::string_view old_summary, const std::vector<std::string>& facts);
// buddy_summarize: "superseded" when a chat turn started meanwhile.
Result<std::string> summarize(const ModelSlot& slot, std::string_view summary, const std::vector<ChatMsg>& messages,
                              const BuddyConfig& cfg);

}  // namespace buddy

// Written summaries of saved sessions: the transcript is cut into parts,
// each part is noted by the writer when there is more than one, and the
// notes (or the one part) become a Markdown summary stored in the record.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "live/live_sessions.h"
#include "util/json.h"
#include "util/result.h"

namespace dispatch { class Dispatcher; }

namespace live_sessions {

// The cancel flag of summaries, shared by every run; each run clears it first.
std::shared_ptr<std::atomic<bool>> cancel_flag();

inline constexpr size_t kPartBytes = 14000;

// "03:07" under an hour, "1:02:05" from one hour on.
std::string stamp(uint64_t ms);
// Whole transcript entries, at most `budget` bytes a part unless one entry
// alone is longer.
std::vector<std::string> transcript_chunks(const std::vector<Line>& lines, size_t budget, bool with_translations);
std::string system_prompt(std::string_view language, bool with_translations);
// Drops a stray "None." after a closing bullet list.
std::string tidy(std::string_view text, std::string_view language);

// One writer request: (system, user, token limit, sink of the text so far).
using Write = std::function<Result<std::string>(std::string_view system, std::string_view user, uint32_t max_tokens,
                                                const std::function<void(const std::string&)>& on_text)>;
using Emit = std::function<void(const std::string& name, const util::Json& payload)>;

struct SummaryRun {
  Write write;
  std::string writer;  // the label stored with the summary
  Emit emit;
};

// The summary text, stored in the record; "Session not found", "This
// session has no captions to summarise", "Cancelled", "The writer returned
// nothing", or the store's or the writer's error.
Result<std::string> summarize(Store& st, std::string_view id, std::string_view language, const SummaryRun& run);

// live_session_summarize, live_session_cancel.
void register_summary_commands(dispatch::Dispatcher& d);

}  // namespace live_sessions

// Library answers: the passages a question is answered from, the prompts,
// the writer's streamed text with its citations cleaned, the numbered
// sources on "library-answer" events, and the stop flags of running
// questions (and term suggestions).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/search.h"
#include "runtimes/llm.h"

namespace dispatch { class Dispatcher; }

namespace library {

// One numbered source of an answer.
struct Source {
  uint32_t n = 0;  // from 1, in list order
  std::string docId, title;
  std::string location;  // page and heading as location() words them
  std::optional<uint32_t> page, pageEnd;
  std::optional<std::string> heading;
  std::string snippet;  // the whole passage
  std::string source, kind, language;
  float score = 0;
  bool cited = false;  // set only on the finished event
};
util::Json to_json(const Source& s);
Source make_source(uint32_t n, const Hit& h);

// The payload of "library-answer".
struct AnswerEvent {
  std::string id;
  std::string text;  // the cleaned answer so far, whole
  bool done = false;
  std::vector<Source> sources;
  bool noMatch = false;
  std::optional<std::string> error;
};
util::Json to_json(const AnswerEvent& e);

// Lower-case phrases of questions about the documents themselves, matched as
// substrings of the lower-cased question.
extern const std::array<std::string_view, 56> OVERVIEW_PHRASES;
bool about_documents(std::string_view question);

// The best-ranked hits that fit the budget (estimated tokens), six at most.
std::vector<Hit> select_sources(const std::vector<Hit>& hits, uint64_t budget);
// The passages an answer is written from; empty when nothing matches.
std::vector<Hit> plan_answer(const DomainLib& lib, const std::vector<float>& q, std::string_view question,
                             uint64_t budget);

struct Prompts {
  std::string system, user;
};
Prompts ask_prompt(std::string_view question, const std::vector<Hit>& passages, std::string_view answer_language,
                   std::string_view domain);
// The closing instruction naming the answer language (exact names).
std::string answer_in(std::string_view language);
// The readable name of a domain for prompts.
std::string domain_label(std::string_view key);

struct Answered {
  std::string text;
  std::vector<uint32_t> cited;
};
// Writes with at most 1200 new tokens; every report is cleaned before it
// reaches the sink.
Result<Answered> answer(const llm::WriterSel& writer, const llm::LlamaSlot& slot, std::string_view system,
                        std::string_view user, size_t n_sources, const std::function<void(const std::string&)>& sink,
                        const llm::Cancel& stop);

// Stop flags of running requests by id. Each request owns its own flag, so
// two requests under one id are both stopped by a cancel, and the first to
// end does not take the other's flag with it.
class StopFlags {
 public:
  llm::Cancel add(const std::string& id);
  void remove(const std::string& id, const llm::Cancel& flag);
  void cancel(const std::string& id);  // nothing for an id not in use
  bool running(const std::string& id);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<llm::Cancel>> flags_;
};
StopFlags& asks();

// The id under which a domain's term suggestion can be cancelled.
std::string suggest_cancel_id(std::string_view domain);

// The command: events on "library-answer"; the error text when it failed.
Status ask(const host::AppHandle& app, state::AppState& st, const std::string& id, const std::string& domain,
           const std::string& question, const llm::WriterSel& writer, const std::string& answer_language);

// library_ask, library_cancel and library_suggest_terms.
void register_answer_commands(dispatch::Dispatcher& d);

}  // namespace library

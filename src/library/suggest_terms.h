// Glossary term suggestions: passages from a domain's documents in other
// languages than the target, the writer's JSON list (under a grammar for
// the local model), a lenient reader for what it wrote, and the checks that
// keep only real, new terms of these documents.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knowledge/records.h"
#include "library/ask.h"

namespace library {

struct SuggestedTerm {
  std::string term, translation, note;
  std::string sourceLang, docId, title, example;  // filled in by the checks

  static Result<SuggestedTerm> from_json(const util::Json& j);
  static constexpr std::string_view json_type = "record:library::SuggestedTerm";
  bool operator==(const SuggestedTerm&) const = default;
};
util::Json to_json(const SuggestedTerm& t);

struct Passage {
  LibDoc doc;
  Chunk chunk;
};

// The GBNF grammar of the local writer's answer: an array of one to twelve
// {"term","translation","note"} objects.
extern const std::string_view TERMS_GRAMMAR;

std::vector<Passage> term_chunks(const DomainLib& lib, std::string_view target_language, uint64_t budget);
Prompts terms_prompt(const std::vector<Passage>& passages, std::string_view target_language, std::string_view domain);
std::vector<SuggestedTerm> parse_terms_json(std::string_view text);
// `lc_texts`: the lower-cased "title\ntext" of every chunk of the library.
std::vector<SuggestedTerm> validate_terms(std::vector<SuggestedTerm> terms, const std::vector<Passage>& passages,
                                          const std::vector<std::string>& lc_texts, std::string_view target_language,
                                          std::string_view domain, const std::vector<knowledge::Term>& glossary);

// The command's work; cancelled through suggest_cancel_id(domain).
Result<std::vector<SuggestedTerm>> suggest_terms(const host::AppHandle& app, state::AppState& st,
                                                 const std::string& domain, const std::string& target_language,
                                                 const llm::WriterSel& writer);

}  // namespace library

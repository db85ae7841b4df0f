// Every change to the store's records and the read helpers other folders
// use. Each edit runs under the store lock and writes the whole file before
// it returns; its only error is that write's ("write knowledge: {}",
// "save knowledge: {}"), and the change stays in memory even then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knowledge/records.h"
#include "util/result.h"

namespace knowledge {

// With an id: updates that term (hits and created kept) and answers the
// term as passed. Without: replaces any term with the same source (ASCII
// case ignored), target language and domain; answers the stored term.
Result<Term> upsert_term(Term term);

// Lines "source<TAB>target" or "source,target" ("#" comments); answers how
// many were stored. The whole file is applied and saved once: a failed
// write stores none of it on disk.
Result<uint64_t> import_terms(std::string_view text, std::string_view source_lang, std::string_view target_lang,
                              std::string_view domain);

// Replaces any entry with the same normalised source and target language.
Result<TmEntry> record_correction(std::string_view source, std::string_view machine, std::string_view corrected,
                                  std::string_view source_lang, std::string_view target_lang,
                                  std::string_view domain);

Result<Memory> upsert_memory(Memory memory);
Result<Domain> upsert_domain(Domain domain);

// Merges into the stored mistake with the same normalised wrong text and
// language, or appends it; due for review tomorrow either way.
Result<Mistake> record_mistake(Mistake mistake);

// Next review after 1, 3, 7, 14 or 30 days by the new streak.
Status review_mistake(std::string_view id, bool remembered);

// kind: "tm", "term", "memory", "mistake" or "domain" (its terms lose the domain).
Status delete_record(std::string_view kind, std::string_view id);

Store snapshot();

// (name, hint) of the custom domain with this key.
std::optional<std::pair<std::string, std::string>> domain_hint(std::string_view key);

// (source, target) pairs for a glossary of the language pair: domain terms
// first, newer first, one pair per lower-cased source.
std::vector<std::pair<std::string, std::string>> glossary_entries(std::string_view source_lang,
                                                                  std::string_view target_lang,
                                                                  std::string_view domain);

// Replaces every term whose origin starts with `prefix` by `terms`, keeping
// id, hits and created of unchanged terms; writes only when something
// changed. Answers (terms now held for the prefix, terms skipped).
Result<std::pair<uint64_t, uint64_t>> sync_terms(std::string_view prefix, std::vector<Term> terms);

}  // namespace knowledge

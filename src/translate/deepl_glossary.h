// The DeepL glossary that mirrors the knowledge store's terms for one
// language pair and category. Each version is named by a fingerprint of its
// content, so a changed term set gets a new glossary and the old versions
// are deleted; what was found is remembered for the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "translate/deepl_client.h"

namespace commands {

using TermPairs = std::vector<std::pair<std::string, std::string>>;

// Full glossary name -> the id to use, or none when DeepL refused this
// content (its terms then travel as context). Never persisted or cleared;
// the lock is held for one read or write, never across a request.
class GlossaryMemo {
 public:
  // Absent: not looked at yet. Present: the remembered id or none.
  std::optional<std::optional<std::string>> get(const std::string& name) const;
  void put(const std::string& name, std::optional<std::string> id);
  // Forgets a glossary that DeepL no longer has (only while it still maps
  // to that id, so a newer entry is kept).
  void evict(const std::string& name, const std::string& id);

  // A glossary endpoint that did not answer is left alone for a while, so
  // a long file does not wait for it once per segment.
  void note_unreachable(const std::string& base);
  bool unreachable(const std::string& base) const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::optional<std::string>> map_;
  std::map<std::string, std::chrono::steady_clock::time_point> down_until_;  // by glossary base URL
};

// How long an endpoint that did not answer is left alone, and the time
// limit of each glossary request (shorter than a translation's).
inline constexpr std::chrono::seconds kGlossaryRetryAfter{300};
inline constexpr std::chrono::seconds kGlossaryTimeout{8};

extern GlossaryMemo DEEPL_GLOSSARIES;

// One "source\ttarget" line per pair, tabs and line breaks inside a side
// turned into spaces and each side trimmed; no final line feed.
std::string glossary_tsv(const TermPairs& entries);

// SipHash-1-3 (zero key) of the TSV followed by one byte 0xFF.
uint64_t glossary_fingerprint(std::string_view tsv);

// "Parlavo {src}-{tgt} {category}" with the glossary languages ("en", "pt")
// and "general" for an empty category.
std::string glossary_base_name(std::string_view source_code, std::string_view target_code,
                               std::string_view category);

// The base name, " #" and the fingerprint as 16 lower-case hex digits.
std::string glossary_full_name(std::string_view base_name, std::string_view tsv);

// A glossary to translate with, and the name it is remembered under.
struct GlossaryRef {
  std::string id;
  std::string name;
};

// Finds, creates or reuses the glossary for the user's terms of this pair
// and category. Never fails: every problem is logged and answers none.
std::optional<GlossaryRef> deepl_glossary(const DeeplClient& client, std::string_view base,
                                          std::string_view source_lang, std::string_view target_lang,
                                          std::string_view source_code, std::string_view target_code,
                                          std::string_view category);

}  // namespace commands

// The five record types of the knowledge store and the store itself, with
// their JSON readers and writers. Every writer emits every key, in the order
// the fields are declared here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace knowledge {

// A glossary entry that translation must follow.
struct Term {
  std::string id;
  std::string source;       // as written in the source language
  std::string target;       // its required translation
  std::string source_lang;  // "English", "Vietnamese", ...
  std::string target_lang;
  std::string domain;       // category key; empty: every category
  std::string note;
  std::string origin;       // "user", "library" or "vault:..."
  uint64_t hits = 0;        // lookups that used it
  uint64_t created = 0;     // Unix seconds

  static Result<Term> from_json(const util::Json& j);
  static constexpr std::string_view json_type = "record:knowledge::Term";
  bool operator==(const Term&) const = default;
};

// A correction the user made to a machine translation.
struct TmEntry {
  std::string id;
  std::string source;
  std::string machine;      // the machine's translation
  std::string translation;  // the user's corrected one
  std::string source_lang;
  std::string target_lang;
  std::string domain;       // category in force when recorded
  uint64_t hits = 0;
  uint64_t created = 0;

  static Result<TmEntry> from_json(const util::Json& j);
  static constexpr std::string_view json_type = "record:knowledge::TmEntry";
  bool operator==(const TmEntry&) const = default;
};

// A language mistake of the user, reviewed on a schedule by practice.
struct Mistake {
  std::string id;
  std::string wrong;         // what the user wrote
  std::string right;         // the corrected words
  std::string explanation;
  std::string lang;          // language the user was writing
  std::string category;      // "grammar", "vocabulary", ...
  uint64_t count = 0;        // times recorded
  uint64_t created = 0;
  uint64_t last_seen = 0;
  uint64_t next_review = 0;
  uint32_t streak = 0;       // reviews in a row remembered

  static Result<Mistake> from_json(const util::Json& j);
  static constexpr std::string_view json_type = "record:knowledge::Mistake";
  bool operator==(const Mistake&) const = default;
};

// A fact about the user that the assistant keeps.
struct Memory {
  std::string id;
  std::string text;
  std::string kind;      // "fact", "preference", "style"
  uint64_t created = 0;
  std::string origin;    // "user", "buddy", "auto"

  static Result<Memory> from_json(const util::Json& j);
  static constexpr std::string_view json_type = "record:knowledge::Memory";
  bool operator==(const Memory&) const = default;
};

// A custom translation category.
struct Domain {
  std::string key;   // "custom:<slug>-<6 id characters>"
  std::string name;
  std::string hint;  // added to translation prompts

  static Result<Domain> from_json(const util::Json& j);
  static constexpr std::string_view json_type = "record:knowledge::Domain";
  bool operator==(const Domain&) const = default;
};

// Each list keeps insertion order, newest last.
struct Store {
  std::vector<Memory> memories;
  std::vector<Term> terms;
  std::vector<TmEntry> tm;
  std::vector<Mistake> mistakes;
  std::vector<Domain> domains;

  bool operator==(const Store&) const = default;
};

// Value writers (also the answers of commands, written compact).
util::Json to_json(const Term& r);
util::Json to_json(const TmEntry& r);
util::Json to_json(const Mistake& r);
util::Json to_json(const Memory& r);
util::Json to_json(const Domain& r);
util::Json to_json(const Store& r);

// The file writer: the store indented by two spaces.
std::string store_file_text(const Store& s);

// The file reader. It keeps every record it could read: a damaged file
// (bad syntax, a cut-off end, a duplicate key, a value of the wrong kind)
// yields the readable records and a description of the first problem.
struct StoreRead {
  Store store;
  std::string problem;  // empty when the file was sound
  size_t dropped = 0;   // records that could not be read
};
StoreRead read_store_file(std::string_view bytes);

}  // namespace knowledge

/*
 * Pins down the JSON form of the stored records and of the whole store file. Writing is compared
 * as literal text, so key order, defaults and indentation are all part of the contract, and the
 * file text is then read back to the same store. Reading is checked for tolerance, with absent and
 * unknown keys accepted, and for strictness, with exact error messages for values of the wrong
 * kind. A deeply nested file shows that damage in one record costs that record alone.
 */
#include "knowledge/records.h"

#include <gtest/gtest.h>

using knowledge::Domain;
using knowledge::Memory;
using knowledge::Mistake;
using knowledge::Term;
using knowledge::TmEntry;
using util::Json;

TEST(Records, WritersEmitEveryKeyInOrderAndReadersFillDefaults) {
  // The input names the target before the source and carries an unknown key with a nested value.
  // The reader ignores that key, and the writer still puts the source first.
  auto term = Term::from_json(*util::parse_json(R"({"target":"bonjour","source":"hello","unknown":[1,{"x":2}]})"));
  ASSERT_TRUE(term);
  EXPECT_EQ(term->source_lang, "");
  EXPECT_EQ(term->hits, 0u);
  EXPECT_EQ(util::dump_json(to_json(*term)),
            R"({"id":"","source":"hello","target":"bonjour","sourceLang":"","targetLang":"","domain":"","note":"",)"
            R"("origin":"","hits":0,"created":0})");
  EXPECT_EQ(util::dump_json(to_json(TmEntry{})),
            R"({"id":"","source":"","machine":"","translation":"","sourceLang":"","targetLang":"","domain":"",)"
            R"("hits":0,"created":0})");
  // Filled by position, so this also depends on the order of the struct's fields; swapping two
  // strings there would still compile and fail only here.
  EXPECT_EQ(util::dump_json(to_json(Memory{"m", "likes tea", "fact", 5, "user"})),
            R"({"id":"m","text":"likes tea","kind":"fact","created":5,"origin":"user"})");
  EXPECT_EQ(util::dump_json(to_json(Mistake{})),
            R"({"id":"","wrong":"","right":"","explanation":"","lang":"","category":"","count":0,"created":0,)"
            R"("lastSeen":0,"nextReview":0,"streak":0})");
  EXPECT_EQ(util::dump_json(to_json(Domain{"custom:law-abc123", "Law", "Be formal."})),
            R"({"key":"custom:law-abc123","name":"Law","hint":"Be formal."})");

  knowledge::Store s;
  s.domains.push_back({"k", "n", "h"});
  // Empty lists stay on one line as [], filled ones are indented by two spaces for each level, and
  // no newline follows the last brace.
  EXPECT_EQ(knowledge::store_file_text(s),
            "{\n  \"memories\": [],\n  \"terms\": [],\n  \"tm\": [],\n  \"mistakes\": [],\n  \"domains\": [\n    {\n"
            "      \"key\": \"k\",\n      \"name\": \"n\",\n      \"hint\": \"h\"\n    }\n  ]\n}");
  // The file text reads back to the same store.
  s.terms.push_back(*term);
  // The numbers are all different, so two counters swapped between writer and reader would show
  // up.
  s.mistakes.push_back(Mistake{"i", "w", "r", "e", "en", "grammar", 2, 3, 4, 5, 6});
  // Holds what a hand-written escaper can get wrong: a quote, a backslash, named and unnamed
  // control characters, the DEL byte and multi-byte text.
  s.memories.push_back(Memory{"m", "quote \" slash \\ tab \t nl \n bell \x07 del \x7f tiếng Việt 翻译", "fact", 1, "auto"});
  auto back = knowledge::read_store_file(knowledge::store_file_text(s));
  EXPECT_EQ(back.problem, "");
  EXPECT_EQ(back.store, s);
  // The file writer must agree byte for byte with the JSON library's own dump of the same store.
  EXPECT_EQ(knowledge::store_file_text(s), to_json(s).dump(2, ' ', false, Json::error_handler_t::replace));
  // Invalid UTF-8 from a caller never makes the file unreadable.
  s.terms[0].note = "bad \xff byte";
  // The byte 0xFF cannot occur in UTF-8; it comes back as one replacement character, and the text
  // around it survives.
  EXPECT_EQ(knowledge::read_store_file(knowledge::store_file_text(s)).store.terms[0].note, "bad \uFFFD byte");
}

// The store file is read as a stream: values nested 10^5 deep in a record,
// in a field or under a key of a later version cost only themselves.
TEST(Records, StoreFileNestedDeep) {
  // Deep enough that a reader which calls itself once for each level could run out of stack.
  const size_t n = 100000;
  auto arrays = std::string(n, '[') + std::string(n, ']');
  std::string objects;
  for (size_t i = 0; i < n; ++i) objects += R"({"a":)";
  objects += "1" + std::string(n, '}');
  // The nesting sits in three places: under an unknown key of terms[0], where it is skipped; in
  // the target of terms[1], where a string is needed; and under an unknown key of the file.
  std::string text = R"({"terms":[{"source":"a","target":"b","extra":)" + arrays + R"(},{"source":"c","target":)" +
                     arrays + R"(}],"future":)" + objects + R"(,"tm":[]})";
  auto read = knowledge::read_store_file(text);
  ASSERT_EQ(read.store.terms.size(), 1u) << read.problem;
  EXPECT_EQ(read.store.terms[0].target, "b");
  // Only terms[1] is lost. The problem text names it by its index, counted from zero.
  EXPECT_EQ(read.dropped, 1u);
  EXPECT_EQ(read.problem, "terms[1]: invalid type: sequence, expected a string");
}

TEST(Records, ReadersRefuseWrongKinds) {
  struct Case {
    const char* type;
    const char* json;
    const char* error;
  };
  // An absent key takes its default, but an explicit null is refused. A wrong kind reads "invalid
  // type", while an integer outside the range reads "invalid value": 4294967296 is 2^32, one more
  // than a u32 can hold.
  const Case cases[] = {
      {"Term", "5", "invalid type: integer `5`, expected struct Term"},
      {"Domain", "[]", "invalid type: sequence, expected struct Domain"},
      {"Memory", "null", "invalid type: null, expected struct Memory"},
      {"Mistake", R"("x")", R"(invalid type: string "x", expected struct Mistake)"},
      {"Term", R"({"hits":null})", "invalid type: null, expected u64"},
      {"Term", R"({"source":null})", "invalid type: null, expected a string"},
      {"Term", R"({"hits":"1"})", R"(invalid type: string "1", expected u64)"},
      {"Term", R"({"created":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"Mistake", R"({"streak":-1})", "invalid value: integer `-1`, expected u32"},
      {"Mistake", R"({"streak":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"Mistake", R"({"count":-3})", "invalid value: integer `-3`, expected u64"},
      {"Memory", R"({"kind":["fact"]})", "invalid type: sequence, expected a string"},
      {"Domain", R"({"hint":false})", "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& c : cases) {
    Json j = *util::parse_json(c.json);
    std::string t = c.type;
    // A successful read gives an empty string, which matches no expected error, so a reader that
    // became too lenient fails its case.
    auto err = [](const auto& r) { return r ? std::string() : r.error(); };
    // Any name other than the first three is read as a Mistake, so a case for a further type needs
    // its own branch here.
    std::string e = t == "Term"     ? err(Term::from_json(j))
                    : t == "Domain" ? err(Domain::from_json(j))
                    : t == "Memory" ? err(Memory::from_json(j))
                                    : err(Mistake::from_json(j));
    EXPECT_EQ(e, c.error) << c.json;
  }
}

/*
 * Runs the knowledge commands through a dispatcher, from JSON arguments to the JSON answer or the
 * error text. The helper type turns an answer into a string and checks its kind on the way. The
 * test first sends calls that must be refused, then builds up records whose ids feed the later
 * calls, and finally compares the snapshot command with the store itself. The order matters,
 * because the closing counts are the sum of the earlier steps.
 */
#include "knowledge/commands.h"
#include "knowledge/edits.h"

#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "core/state.h"
#include "dispatch_support.h"
#include "knowledge_support.h"

namespace {

// The knowledge commands behind a real dispatcher.
struct Commands {
  host::AppHandle app;
  dispatch::Dispatcher d;

  Commands() {
    // Static, so each instance in the process manages the same state object instead of building
    // its own.
    static auto st = std::make_shared<state::AppState>();
    app.manage(st);
    knowledge::register_commands(d);
  }

  host::Answer call(const std::string& name, const std::string& json) {
    // The parse result is dereferenced unchecked, so the argument text has to be valid JSON.
    return dispatch_answer(d, app, name, *util::parse_json(json));
  }
  std::string ok(const std::string& name, const std::string& json) {
    auto a = call(name, json);
    // A wrong kind is recorded as a failure but does not stop the test; the caller still gets the
    // dump of whatever JSON the answer holds.
    EXPECT_EQ(a.kind, host::Answer::Kind::Json) << name << ": " << a.error;
    return util::dump_json(a.json);
  }
  std::string error(const std::string& name, const std::string& json) {
    auto a = call(name, json);
    EXPECT_EQ(a.kind, host::Answer::Kind::Error) << name;
    return a.error;
  }
};

}  // namespace

TEST_F(KnowledgeTest, CommandsReadRecordsAndAnswerInKeyOrder) {
  Commands c;
  EXPECT_EQ(c.error("knowledge_upsert_term", R"({"term":5})"),
            "invalid args `term` for command `knowledge_upsert_term`: invalid type: integer `5`, expected struct Term");
  // The refusal names the top-level argument, `mistake`, not the field `streak` inside it that
  // holds the negative number.
  EXPECT_EQ(c.error("knowledge_record_mistake", R"({"mistake":{"streak":-1}})"),
            "invalid args `mistake` for command `knowledge_record_mistake`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(c.error("knowledge_upsert_memory", R"({"memory":"x"})"),
            "invalid args `memory` for command `knowledge_upsert_memory`: invalid type: string \"x\", expected struct Memory");
  // Empty strings count as given; only the absent `domain` key is refused.
  EXPECT_EQ(c.error("knowledge_lookup", R"({"text":"a","sourceLang":"","targetLang":""})"),
            "invalid args `domain` for command `knowledge_lookup`: command knowledge_lookup missing required key domain");
  EXPECT_TRUE(knowledge::snapshot().terms.empty());

  auto term = util::parse_json(c.ok("knowledge_upsert_term",
                                    R"({"term":{"source":"cue","target":"tín hiệu","targetLang":"Vietnamese"}})"));
  ASSERT_TRUE(term);
  std::vector<std::string> keys;
  for (auto it = term->begin(); it != term->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "source", "target", "sourceLang", "targetLang", "domain", "note",
                                            "origin", "hits", "created"}));
  EXPECT_EQ((*term)["origin"], "user");

  // In the raw string \n and \t are JSON escapes, so the command receives two lines, one split by
  // a comma and one by a tab.
  EXPECT_EQ(c.ok("knowledge_import_terms", R"({"text":"a,b\nc\td","sourceLang":"","targetLang":"Vietnamese","domain":""})"),
            "2");
  // The term `c` was imported too but stays out: the text has that letter only inside a longer
  // word. The terms carry an empty source language and still serve an English lookup.
  EXPECT_EQ(c.ok("knowledge_lookup", R"({"text":"Take the cue and a","sourceLang":"English","targetLang":"Vietnamese","domain":""})"),
            R"({"exact":null,"pairs":[["cue","tín hiệu"],["a","b"]],"termsUsed":2,"correctionsUsed":0})");
  auto tm = util::parse_json(c.ok("knowledge_record_correction",
                                  R"({"source":"Hi there","machine":"m","corrected":"Chào","sourceLang":"English","targetLang":"Vietnamese","domain":""})"));
  EXPECT_EQ((*tm)["translation"], "Chào");
  auto mistake = util::parse_json(c.ok("knowledge_record_mistake", R"({"mistake":{"wrong":"He go","lang":"English"}})"));
  EXPECT_EQ((*mistake)["count"], 1);
  // dump() writes the id with its quotes, so the surrounding text adds none.
  EXPECT_EQ(c.ok("knowledge_review_mistake", R"({"id":)" + (*mistake)["id"].dump() + R"(,"remembered":true})"), "null");
  auto memory = util::parse_json(c.ok("knowledge_upsert_memory", R"({"memory":{"text":"likes tea","kind":""}})"));
  EXPECT_EQ((*memory)["kind"], "fact");
  auto domain = util::parse_json(c.ok("knowledge_upsert_domain", R"({"domain":{"name":"Law"}})"));
  EXPECT_TRUE((*domain)["key"].get<std::string>().starts_with("custom:law-"));
  EXPECT_EQ(c.ok("knowledge_delete", R"({"kind":"memory","id":)" + (*memory)["id"].dump() + "}"), "null");

  auto snap = util::parse_json(c.ok("knowledge_snapshot", "{}"));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->size(), 5u);
  // One term from the upsert and two from the import.
  EXPECT_EQ((*snap)["terms"].size(), 3u);
  EXPECT_EQ((*snap)["memories"].size(), 0u);
  EXPECT_EQ(*snap, util::parse_json(util::dump_json(to_json(knowledge::snapshot()))).value());
}

#include "translate/deepl_glossary.h"

#include <gtest/gtest.h>

#include "fake_deepl.h"
#include "knowledge/edits.h"
#include "knowledge/store.h"
#include "test_support.h"
#include "translate/deepl.h"

namespace {

using util::Json;
using Lines = std::vector<std::string>;

// The glossary memo lives as long as the process, so each test works in a
// category of its own and never meets another test's glossary names.
std::string test_category() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

struct GlossaryTest : ::testing::Test {
  TempDir dir;
  FakeDeepl server;
  std::optional<DeeplBaseEnv> env;
  std::string category = test_category();

  void SetUp() override {
    env.emplace(server.url());
    knowledge::init(dir.path / "knowledge.json");
    add_term("Blender", "Blender", 2);
    add_term("sculpt", "điêu khắc", 1);
  }
  void TearDown() override { knowledge::init(dir.path / "empty.json"); }

  void add_term(std::string source, std::string target, uint64_t created) {
    ASSERT_TRUE(knowledge::with_mut([&](knowledge::Store& s) {
      s.terms.push_back({knowledge::new_id(), source, target, "English", "Vietnamese", "", "", "user", 0, created});
    }));
  }
  Result<std::string> translate(std::string text = "Open Blender and sculpt the head") {
    return commands::translate_segment_deepl(text, "English", "Vietnamese", "k", category);
  }
  // The name this mirror gives the current term set.
  std::string full_name() {
    std::string tsv = commands::glossary_tsv(knowledge::glossary_entries("English", "Vietnamese", category));
    return commands::glossary_full_name(commands::glossary_base_name("EN", "VI", category), tsv);
  }
  std::string base_name() { return commands::glossary_base_name("EN", "VI", category); }
  // The body of the last /translate request since the last look.
  Json last_translate(const std::vector<FakeDeepl::Hit>& hits) {
    for (auto it = hits.rbegin(); it != hits.rend(); ++it)
      if (it->target == "/v2/translate") return Json::parse(it->body);
    ADD_FAILURE() << "no translation request";
    return nullptr;
  }
};

const std::string kTermsLine = R"("Blender" = "Blender"; "sculpt" = "điêu khắc")";

}  // namespace

TEST(GlossaryNames, TsvFingerprintAndNames) {
  // Tabs and line breaks inside a side become spaces; each side is trimmed.
  std::string tsv = commands::glossary_tsv({{"Blender", "Blender"}, {" sculpt ", "điêu\tkhắc"}, {"a\r\nb", "c\nd"}});
  EXPECT_EQ(tsv, "Blender\tBlender\nsculpt\tđiêu khắc\na  b\tc d");

  // The oracle: CPython's bytes hash with PYTHONHASHSEED=0 over the TSV and 0xFF.
  std::string two = commands::glossary_tsv({{"Blender", "Blender"}, {"sculpt", "điêu khắc"}});
  EXPECT_EQ(commands::glossary_fingerprint(two), 0x19de9423016e35b7ULL);
  std::string base = commands::glossary_base_name("EN", "VI", "");
  EXPECT_EQ(base, "Parlavo en-vi general");
  EXPECT_EQ(commands::glossary_full_name(base, two), "Parlavo en-vi general #19de9423016e35b7");
  EXPECT_EQ(commands::glossary_base_name("EN", "PT-BR", "medical"), "Parlavo en-pt medical");
  EXPECT_EQ(commands::glossary_base_name("ZH", "EN-US", "tech"), "Parlavo zh-en tech");
}

// Category null: the "general" glossary, created once, then reused from
// memory with no glossary request at all.
TEST_F(GlossaryTest, CreatedOnceThenReusedFromMemory) {
  category = "";
  ::testing::internal::CaptureStderr();
  auto r = commands::translate_segment_deepl("Open Blender and sculpt", "English", "Vietnamese", "k", std::nullopt);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Bản dịch");
  EXPECT_NE(log.find("[deepl] glossary created: g1 (2 terms)\n"), std::string::npos) << log;

  auto hits = server.taken();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].line(), "GET /v3/glossaries");
  EXPECT_EQ(hits[1].line(), "POST /v3/glossaries");
  EXPECT_EQ(hits[0].auth, "DeepL-Auth-Key k");
  EXPECT_EQ(hits[1].auth, "DeepL-Auth-Key k");
  EXPECT_EQ(hits[1].body,
            R"({"name":"Parlavo en-vi general #19de9423016e35b7","dictionaries":[{"source_lang":"en",)"
            R"("target_lang":"vi","entries":"Blender\tBlender\nsculpt\tđiêu khắc","entries_format":"tsv"}]})");
  EXPECT_EQ(hits[2].body,
            R"({"text":["Open Blender and sculpt"],"source_lang":"EN","target_lang":"VI","glossary_id":"g1"})");

  ASSERT_TRUE(commands::translate_segment_deepl("sculpt it", "English", "Vietnamese", "k", std::nullopt));
  hits = server.taken();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(last_translate(hits)["glossary_id"], "g1");
}

// A changed term set is a new glossary; the mirror's older version goes,
// and nothing else on the account is touched.
TEST_F(GlossaryTest, ChangedTermsReplaceTheOldVersion) {
  ASSERT_TRUE(translate());
  server.taken();
  std::string base = base_name();
  server.account.push_back({base + " #0123456789abcdef", "odd/../id?x=1"});  // an older version of ours
  server.account.push_back({base + " #backup", "user1"});
  server.account.push_back({base + " #0123456789ABCDEF", "user2"});
  server.account.push_back({"Parlavo en-vi other #0123456789abcdef", "pair1"});
  server.account.push_back({"Parlavo en-de " + category + " #0123456789abcdef", "pair2"});
  server.account.push_back({"My glossary", "user3"});

  add_term("head", "đầu", 3);
  std::string name = full_name();
  ASSERT_TRUE(translate());
  Lines lines = server.lines();
  EXPECT_EQ(lines, (Lines{"GET /v3/glossaries", "POST /v3/glossaries", "DELETE /v3/glossaries/g1",
                          "DELETE /v3/glossaries/odd%2F..%2Fid%3Fx%3D1", "POST /v2/translate"}));
  std::vector<std::string> left;
  for (auto& g : server.account) left.push_back(g.id);
  EXPECT_EQ(left, (Lines{"user1", "user2", "pair1", "pair2", "user3", "g2"}));
  EXPECT_EQ(server.account.back().name, name);
}

TEST_F(GlossaryTest, ListedGlossaryIsUsedWithoutCreating) {
  server.account.push_back({base_name() + " #00000000000000aa", "old"});
  server.account.push_back({full_name(), "mine"});
  ASSERT_TRUE(translate());
  auto hits = server.taken();
  Lines lines;
  for (auto& h : hits) lines.push_back(h.line());
  EXPECT_EQ(lines, (Lines{"GET /v3/glossaries", "DELETE /v3/glossaries/old", "POST /v2/translate"}));
  EXPECT_EQ(last_translate(hits)["glossary_id"], "mine");
  EXPECT_FALSE(last_translate(hits).contains("context"));
}

// A glossary still being prepared is not used, and is picked up by name
// once DeepL reports it ready.
TEST_F(GlossaryTest, NotReadyIsLookedUpAgain) {
  server.create_ready = false;
  ASSERT_TRUE(translate());
  auto hits = server.taken();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_FALSE(last_translate(hits).contains("glossary_id"));
  EXPECT_EQ(last_translate(hits)["context"], kTermsLine);

  server.account[0].ready = true;
  ASSERT_TRUE(translate());
  hits = server.taken();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].line(), "GET /v3/glossaries");
  EXPECT_EQ(last_translate(hits)["glossary_id"], "g1");
}

// A refusal is remembered for the process; an overload or rate limit is
// not. Either way the terms travel as context, before the corrections.
TEST_F(GlossaryTest, RefusalsAreRememberedTransientFailuresAreNot) {
  ASSERT_TRUE(knowledge::with_mut([](knowledge::Store& s) {
    s.tm.push_back({"tm1", "Sculpt the head in Blender slowly", "m", "Điêu khắc đầu chậm", "English", "Vietnamese", "",
                    0, 1});
  }));
  struct Case {
    const char* label;
    int list_status, create_status;
    bool remembered;
    const char* log;
  };
  const Case cases[] = {
      {"list403", 403, 200, true, "[deepl] list glossaries: HTTP 403 Forbidden\n"},
      {"list503", 503, 200, false, "[deepl] list glossaries: HTTP 503 Service Unavailable\n"},
      {"create400", 200, 400, true, "[deepl] create glossary: HTTP 400 Bad Request: refused by the fake\n"},
      {"create429", 200, 429, false, "[deepl] create glossary: HTTP 429 Too Many Requests: refused by the fake\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    category = test_category() + c.label;
    server.list_status = c.list_status;
    server.create_status = c.create_status;
    for (int round = 0; round < 2; ++round) {
      ::testing::internal::CaptureStderr();
      ASSERT_TRUE(translate("Sculpt the head in Blender"));
      std::string log = ::testing::internal::GetCapturedStderr();
      auto hits = server.taken();
      bool asked = hits.size() > 1;
      EXPECT_EQ(asked, round == 0 || !c.remembered) << round;
      if (asked) {
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
      }
      Json body = last_translate(hits);
      EXPECT_FALSE(body.contains("glossary_id"));
      EXPECT_EQ(body["context"], kTermsLine + "\nSculpt the head in Blender slowly → Điêu khắc đầu chậm");
    }
  }
}

// A remembered glossary that was deleted on the account: this segment is
// retried once with its terms as context, the next one syncs again.
TEST_F(GlossaryTest, VanishedGlossaryIsForgottenAndRetried) {
  ASSERT_TRUE(translate());
  server.taken();
  server.account.clear();

  auto r = translate();
  ASSERT_TRUE(r) << r.error();
  auto hits = server.taken();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(Json::parse(hits[0].body)["glossary_id"], "g1");
  Json retry = Json::parse(hits[1].body);
  EXPECT_FALSE(retry.contains("glossary_id"));
  EXPECT_EQ(retry["context"], kTermsLine);

  ASSERT_TRUE(translate());
  EXPECT_EQ(server.lines(), (Lines{"GET /v3/glossaries", "POST /v3/glossaries", "POST /v2/translate"}));
  EXPECT_EQ(server.account.at(0).id, "g2");
}

// A base without "/v2" serves the glossary calls unchanged.
TEST_F(GlossaryTest, BaseWithoutVersionIsUsedAsIs) {
  env.emplace(server.url("/deepl"));
  ASSERT_TRUE(translate());
  EXPECT_EQ(server.lines(), (Lines{"GET /deepl/glossaries", "POST /deepl/glossaries", "POST /deepl/translate"}));
}

TEST_F(GlossaryTest, NoTermsInTextNoGlossaryRequest) {
  ASSERT_TRUE(translate("Nothing to see here"));
  auto hits = server.taken();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].body, R"({"text":["Nothing to see here"],"source_lang":"EN","target_lang":"VI"})");
}

/*
 * Checks the functions that change the knowledge store: what each returns, what a snapshot then
 * holds and, for imports and syncs, what reaches the file. Most tests write records, take a fresh
 * snapshot and compare it, since a returned record can differ from the stored one. Identity is the
 * common thread: which differences in case, spacing, language or domain make a new record and
 * which replace an old one. Positions in a snapshot are used as insertion order, so moving a write
 * can break later index checks.
 */
#include "knowledge/edits.h"

#include <gtest/gtest.h>
#include <iterator>
#include <fstream>

#include <set>

#include "knowledge_support.h"

namespace fs = std::filesystem;
using knowledge::Mistake;
using knowledge::Term;

TEST_F(KnowledgeTest, UpsertTermReplacesByIdentity) {
  // The hits are set to 4 so that the 1 found after the replacement shows that the old count is
  // not carried over.
  auto first = knowledge::upsert_term({.source = "Cue", .target = "tín hiệu", .source_lang = "English",
                                       .target_lang = "Vietnamese", .hits = 4});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->origin, "user");
  EXPECT_FALSE(first->id.empty());
  EXPECT_GT(first->created, 0u);
  // Same source but for ASCII case, another source language: replaced.
  auto second = knowledge::upsert_term({.source = "cUE", .target = "dấu hiệu", .source_lang = "French",
                                        .target_lang = "Vietnamese", .origin = "library", .hits = 1});
  ASSERT_TRUE(second);
  auto s = knowledge::snapshot();
  ASSERT_EQ(s.terms.size(), 1u);
  // Replacing by identity gives the entry a new id, so an id held from the first call no longer
  // finds it.
  EXPECT_NE(s.terms[0].id, first->id);
  EXPECT_EQ(s.terms[0].hits, 1u);
  EXPECT_EQ(s.terms[0].origin, "library");
  // Another domain or target language is another term.
  ASSERT_TRUE(knowledge::upsert_term({.source = "cue", .target = "x", .target_lang = "Vietnamese", .domain = "film"}));
  ASSERT_TRUE(knowledge::upsert_term({.source = "cue", .target = "y", .target_lang = "French"}));
  EXPECT_EQ(knowledge::snapshot().terms.size(), 3u);

  // By id: every field but hits and created; an unknown id stores nothing.
  Term edit = *second;
  edit.target = "tín hiệu";
  edit.hits = 99;
  edit.created = 1;
  // The call hands back the record as passed, with hits 99 and created 1; the snapshot below shows
  // that neither was stored.
  ASSERT_EQ(*knowledge::upsert_term(edit), edit);
  s = knowledge::snapshot();
  EXPECT_EQ(s.terms[0].target, "tín hiệu");
  EXPECT_EQ(s.terms[0].hits, 1u);
  EXPECT_EQ(s.terms[0].created, second->created);
  Term gone{.id = "no-such-id", .source = "ghost"};
  EXPECT_EQ(*knowledge::upsert_term(gone), gone);
  EXPECT_EQ(knowledge::snapshot().terms.size(), 3u);
}

TEST_F(KnowledgeTest, ImportCountsTheStoredLines) {
  // Two of the seven lines count. The tab line loses its carriage return, and `a , b,c` splits at
  // the first comma only, giving `a` and `b,c`. The comment, the line with a semicolon, the empty
  // line and the one with no source are passed over.
  auto n = knowledge::import_terms("# comment\r\nhello\tbonjour\r\n  a , b,c \nx;y\n\n\t,z\n", "English", "French", "law");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  auto s = knowledge::snapshot();
  ASSERT_EQ(s.terms.size(), 2u);
  EXPECT_EQ(s.terms[0].source, "hello");
  EXPECT_EQ(s.terms[0].target, "bonjour");
  EXPECT_EQ(s.terms[1].source, "a");
  EXPECT_EQ(s.terms[1].target, "b,c");
  for (const auto& t : s.terms) {
    EXPECT_EQ(t.origin, "user");
    EXPECT_EQ(t.domain, "law");
    EXPECT_EQ(t.source_lang, "English");
  }
  // A failed write ends the import with its error; the lines stay in memory
  // and reach the file with the next save.
  fs::rename(file, dir.path / "kept.json");
  // A directory in place of the file makes the write fail.
  fs::create_directory(file);
  auto failed = knowledge::import_terms("one,un\ntwo,deux", "English", "French", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "write knowledge: " + file.string() + ": not a regular file");
  EXPECT_EQ(knowledge::snapshot().terms.size(), 4u);
  fs::remove(file);
  fs::rename(dir.path / "kept.json", file);
  // The store is saved again now that the path is a regular file; `deux` can be on disk only
  // through this save, while `bonjour` was already in the kept file.
  knowledge::flush();
  std::ifstream on_disk(file);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(on_disk)), {});
  EXPECT_NE(text.find("bonjour"), std::string::npos);
  EXPECT_NE(text.find("deux"), std::string::npos);
}

// A whole file applied at once leaves what line-by-line upserts would: a
// later line replaces an earlier one (ASCII case ignored) and takes its
// place at the end; other languages and domains are untouched.
TEST_F(KnowledgeTest, ImportReplacesLikeUpsertsInOrder) {
  ASSERT_TRUE(knowledge::upsert_term({.source = "x", .target = "0", .source_lang = "English", .target_lang = "French"}));
  ASSERT_TRUE(knowledge::upsert_term({.source = "b", .target = "old", .source_lang = "English", .target_lang = "French"}));
  ASSERT_TRUE(knowledge::upsert_term({.source = "a", .target = "keep", .source_lang = "English", .target_lang = "German"}));
  // The count is of lines applied, not of terms left: `a,3` replaces `A,1`, so five lines leave
  // four terms. `É` and `é` both stay, as only ASCII letters are folded.
  auto n = knowledge::import_terms("A,1\nB,2\na,3\nÉ,4\né,5", "English", "French", "");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  std::vector<std::string> got;
  for (const auto& t : knowledge::snapshot().terms) got.push_back(t.source + "=" + t.target + "/" + t.target_lang);
  EXPECT_EQ(got, (std::vector<std::string>{"x=0/French", "a=keep/German", "B=2/French", "a=3/French", "É=4/French",
                                           "é=5/French"}));
}

TEST_F(KnowledgeTest, CorrectionsReplaceTheSameSource) {
  // Outer spaces are trimmed from all three texts, but the run of spaces inside the source is
  // stored as typed.
  auto a = knowledge::record_correction("  Hello   World! ", " Xin chào ", " Chào thế giới ", "English", "Vietnamese", "film");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->source, "Hello   World!");
  EXPECT_EQ(a->machine, "Xin chào");
  EXPECT_EQ(a->translation, "Chào thế giới");
  EXPECT_EQ(a->domain, "film");
  EXPECT_EQ(a->hits, 0u);
  // Replaces the first correction although case, inner spacing, punctuation, source language and
  // domain differ. The target language is compared without case, so only the French one below is a
  // second entry.
  ASSERT_TRUE(knowledge::record_correction("hello world", "m", "Xin chào thế giới", "French", "vietnamese", ""));
  ASSERT_TRUE(knowledge::record_correction("hello world", "m", "Bonjour le monde", "English", "French", ""));
  auto s = knowledge::snapshot();
  ASSERT_EQ(s.tm.size(), 2u);
  EXPECT_EQ(s.tm[0].translation, "Xin chào thế giới");
  EXPECT_EQ(s.tm[1].translation, "Bonjour le monde");
}

TEST_F(KnowledgeTest, DomainKeysAreSlugsAndNeverCollide) {
  auto d = knowledge::upsert_domain({.name = "Y khoa & Dược", .hint = "Dùng thuật ngữ y khoa."});
  ASSERT_TRUE(d);
  // Letters are lowercased and those with accents kept, while each space and the ampersand become
  // a dash, so ` & ` gives three. A random-looking tail of six hex digits follows.
  const std::string prefix = "custom:y-khoa---dược-";
  ASSERT_TRUE(d->key.starts_with(prefix)) << d->key;
  std::string tail = d->key.substr(prefix.size());
  EXPECT_EQ(tail.size(), 6u);
  EXPECT_EQ(tail.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(knowledge::upsert_domain({.name = "&&"})->key.starts_with("custom:-"));

  std::set<std::string> keys{d->key};
  for (int i = 0; i < 50; ++i) keys.insert(knowledge::upsert_domain({.name = "Law"})->key);
  // The first key plus fifty for the same name, with no two alike. The store holds one domain
  // more, the one named `&&`.
  EXPECT_EQ(keys.size(), 51u);
  EXPECT_EQ(knowledge::snapshot().domains.size(), 52u);

  // An upsert with a key replaces; a deleted domain leaves its terms without one.
  ASSERT_TRUE(knowledge::upsert_domain({.key = d->key, .name = "Medicine", .hint = "h"}));
  EXPECT_EQ(knowledge::domain_hint(d->key), (std::pair<std::string, std::string>{"Medicine", "h"}));
  ASSERT_TRUE(knowledge::upsert_term({.source = "dose", .target = "liều", .domain = d->key}));
  ASSERT_TRUE(knowledge::delete_record("domain", d->key));
  // The domain is gone, and the term that used it must survive with an empty domain.
  EXPECT_FALSE(knowledge::domain_hint(d->key));
  auto s = knowledge::snapshot();
  ASSERT_EQ(s.terms.size(), 1u);
  EXPECT_EQ(s.terms[0].domain, "");
}

TEST_F(KnowledgeTest, MistakesMergeAndReviewOnTheirSchedule) {
  // The streak passed in is stored, yet the first review is due after one day whatever its value.
  auto m = knowledge::record_mistake({.wrong = "I goes home.", .right = "I go home.", .explanation = "agreement",
                                      .lang = "English", .category = "grammar", .streak = 3});
  ASSERT_TRUE(m);
  uint64_t t0 = knowledge::now();
  EXPECT_EQ(m->count, 1u);
  EXPECT_EQ(m->streak, 3u);
  EXPECT_NEAR(double(m->next_review), double(t0 + 86400), 2);
  ASSERT_TRUE(knowledge::review_mistake(m->id, true));
  // Matches the first mistake despite case, spacing and the missing full stop. The repeat raises
  // the count and sets the streak back to 0, and the new correction replaces the old one.
  auto again = knowledge::record_mistake({.wrong = "i  GOES home", .right = "I go home!", .lang = "English"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, m->id);
  EXPECT_EQ(again->count, 2u);
  EXPECT_EQ(again->streak, 0u);
  EXPECT_EQ(again->right, "I go home!");
  EXPECT_EQ(again->explanation, "agreement");  // an empty one does not replace it
  EXPECT_EQ(again->category, "grammar");
  // The language is part of the identity, so the same sentence under another one starts its own
  // count.
  EXPECT_EQ(knowledge::record_mistake({.wrong = "I goes home.", .lang = "Vietnamese"})->count, 1u);
  EXPECT_EQ(knowledge::snapshot().mistakes.size(), 2u);

  // The state expected after one review: the streak, and the days until the next review.
  struct Step {
    bool remembered;
    uint32_t streak;
    uint64_t days;
  };
  // Each row starts from the streak the row before it left. Remembering moves the wait through 3,
  // 7, 14 and 30 days, where it stays; forgetting returns it to one day and the streak to 0.
  const Step steps[] = {{false, 0, 1}, {true, 1, 3}, {true, 2, 7}, {true, 3, 14}, {true, 4, 30},
                        {true, 5, 30}, {false, 0, 1}, {true, 1, 3}};
  for (const auto& st : steps) {
    ASSERT_TRUE(knowledge::review_mistake(m->id, st.remembered));
    // Index 0 is still the English mistake, as the Vietnamese one was recorded after it.
    auto cur = knowledge::snapshot().mistakes[0];
    EXPECT_EQ(cur.streak, st.streak);
    // The clock is read again after the review, hence the tolerance of two seconds.
    EXPECT_NEAR(double(cur.next_review), double(knowledge::now() + st.days * 86400), 2) << st.streak;
  }
  // An unknown id is reported as success, not as an error.
  EXPECT_TRUE(knowledge::review_mistake("unknown", true));
}

TEST_F(KnowledgeTest, DeleteByKind) {
  auto t = *knowledge::upsert_term({.source = "a", .target = "b"});
  auto e = *knowledge::record_correction("s", "m", "c", "", "French", "");
  auto mem = *knowledge::upsert_memory({.text = "likes tea"});
  auto mis = *knowledge::record_mistake({.wrong = "x"});
  ASSERT_TRUE(knowledge::delete_record("memory", t.id));  // wrong kind for this id: nothing
  // An unknown kind also succeeds and deletes nothing.
  ASSERT_TRUE(knowledge::delete_record("everything", t.id));
  EXPECT_EQ(knowledge::snapshot().terms.size(), 1u);
  const std::vector<std::pair<std::string, std::string>> all = {
      {"term", t.id}, {"tm", e.id}, {"memory", mem.id}, {"mistake", mis.id}};
  for (const auto& [kind, id] : all)
    ASSERT_TRUE(knowledge::delete_record(kind, id));
  auto s = knowledge::snapshot();
  EXPECT_TRUE(s.terms.empty() && s.tm.empty() && s.memories.empty() && s.mistakes.empty());
}

TEST_F(KnowledgeTest, MemoriesGetDefaultsAndEditsByIdKeepOriginAndTime) {
  auto m = knowledge::upsert_memory({.text = "Lives in Huế"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, "fact");
  EXPECT_EQ(m->origin, "user");
  knowledge::Memory edit{.id = m->id, .text = "Lives in Hà Nội", .kind = "preference", .created = 1, .origin = "buddy"};
  // As with terms, the edit comes back as passed, with its origin and time, though the store keeps
  // its own values for those two.
  EXPECT_EQ(*knowledge::upsert_memory(edit), edit);
  auto stored = knowledge::snapshot().memories.at(0);
  EXPECT_EQ(stored.text, "Lives in Hà Nội");
  EXPECT_EQ(stored.kind, "preference");
  EXPECT_EQ(stored.origin, "user");
  EXPECT_EQ(stored.created, m->created);
}

TEST_F(KnowledgeTest, GlossaryEntriesForAGlossary) {
  // The terms are put straight into the store, since upserts would merge `Cue` with `cue` and the
  // test needs both.
  ASSERT_TRUE(knowledge::with_mut([](knowledge::Store& s) {
    s.terms = {
        {.source = "Cue", .target = "old", .source_lang = "English", .target_lang = "Vietnamese", .created = 1},
        {.source = "cue", .target = "new", .source_lang = "english", .target_lang = "VIETNAMESE", .created = 5},
        {.source = "CUE", .target = "medical", .source_lang = "", .target_lang = "Vietnamese", .domain = "med", .created = 0},
        {.source = "rate", .target = "tỷ lệ", .source_lang = "English", .target_lang = "Vietnamese", .domain = "law"},
        {.source = "tín hiệu", .target = " signal ", .source_lang = "Vietnamese", .target_lang = "English", .created = 2},
        {.source = "  ", .target = "blank", .source_lang = "English", .target_lang = "Vietnamese"},
        {.source = "x", .target = "y", .source_lang = "English", .target_lang = "French"},
    };
  }));
  using P = std::vector<std::pair<std::string, std::string>>;
  // For `med` the term of that domain beats the general ones, although its created time is 0 and
  // theirs are 1 and 5. The Vietnamese to English term is turned round and trimmed. The blank
  // source, the law term and the French one drop out.
  EXPECT_EQ(knowledge::glossary_entries("English", "Vietnamese", "med"),
            (P{{"CUE", "medical"}, {"signal", "tín hiệu"}}));
  // With no domain the medical term is out too, and the newer of the two general terms wins,
  // created 5 over 1.
  EXPECT_EQ(knowledge::glossary_entries("English", "Vietnamese", ""), (P{{"cue", "new"}, {"signal", "tín hiệu"}}));
}

TEST_F(KnowledgeTest, SyncTermsKeepsUnchangedTermsAndWritesOnlyOnChange) {
  ASSERT_TRUE(knowledge::upsert_term({.source = "Dose", .target = "liều", .target_lang = "Vietnamese"}));
  std::vector<Term> vault = {
      {.source = "dose", .target = "liều lượng", .target_lang = "vietnamese", .origin = "vault:notes"},  // the user's wins
      {.source = "rate", .target = "tỷ lệ", .target_lang = "Vietnamese", .origin = "vault:notes", .hits = 3},
      {.source = "RATE", .target = "again", .target_lang = "Vietnamese", .origin = "vault:notes"},  // twice in the list
      {.source = "gain", .target = "độ lợi", .target_lang = "Vietnamese", .origin = "vault:notes"},
  };
  auto r = knowledge::sync_terms("vault:", vault);
  ASSERT_TRUE(r);
  // Of the four entries `rate` and `gain` are stored; `dose` gives way to the user's own term and
  // the second `RATE` to the first.
  EXPECT_EQ(*r, (std::pair<uint64_t, uint64_t>{2, 2}));
  auto s = knowledge::snapshot();
  ASSERT_EQ(s.terms.size(), 3u);
  // The hits given in the list are stored with a new term.
  EXPECT_EQ(s.terms[1].hits, 3u);
  std::string rate_id = s.terms[1].id;

  // The same list again changes nothing and writes nothing.
  fs::remove(file);
  EXPECT_EQ(*knowledge::sync_terms("vault:", vault), (std::pair<uint64_t, uint64_t>{2, 2}));
  // The file was removed just before the call, so its absence proves that nothing was written.
  EXPECT_FALSE(fs::exists(file));

  // One changed term: the unchanged one keeps its id.
  vault[3].target = "hệ số khuếch đại";
  ASSERT_TRUE(knowledge::sync_terms("vault:", vault));
  EXPECT_TRUE(fs::exists(file));
  s = knowledge::snapshot();
  ASSERT_EQ(s.terms.size(), 3u);
  // Callers can keep a term's id across syncs as long as its entry in the list stays the same.
  EXPECT_EQ(s.terms[1].id, rate_id);
  EXPECT_EQ(s.terms[2].target, "hệ số khuếch đại");

  // An empty list removes the terms whose origin starts with the prefix; the user's `Dose` is the
  // one left.
  EXPECT_EQ(*knowledge::sync_terms("vault:", {}), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(knowledge::snapshot().terms.size(), 1u);
}

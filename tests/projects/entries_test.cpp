// Notes and meetings as typed by the user, and journal pages.
#include <gtest/gtest.h>

#include "projects/journal.h"

using journal::Entry;

TEST(JournalNotes, LeadInsAndTitles) {
  struct Case {
    std::string text, body, title;
  } cases[] = {
      {"Note: buy milk", "buy milk", "buy milk"},
      {"  REMEMBER - call the client ", "call the client", "call the client"},
      {"ghi chú： họp lúc 3h", "họp lúc 3h", "họp lúc 3h"},
      {"Ghi lại:việc A", "việc A", "việc A"},
      {"notes: x", "notes: x", "notes: x"},
      {"first line\r\nsecond line", "first line\r\nsecond line", "first line"},
      {std::string(90, 'a'), std::string(90, 'a'), std::string(90, 'a')},
      {std::string(87, 'a') + "  " + std::string(10, 'b'), std::string(87, 'a') + "  " + std::string(10, 'b'),
       std::string(87, 'a') + "…"},
      {std::string(91, 'a'), std::string(91, 'a'), std::string(88, 'a') + "…"},
      {[] { std::string s; for (int i = 0; i < 91; ++i) s += "ê"; return s; }(), "",
       [] { std::string s; for (int i = 0; i < 88; ++i) s += "ê"; return s + "…"; }()},
  };
  for (const auto& c : cases) {
    auto e = journal::note_entry(c.text);
    ASSERT_TRUE(e) << c.text;
    if (!c.body.empty()) EXPECT_EQ(e->body, c.body) << c.text;
    EXPECT_EQ(e->title, c.title) << c.text;
    EXPECT_EQ(e->kind, "note");
    EXPECT_EQ(e->id.substr(0, 2), "n-");
    EXPECT_TRUE(e->meta.is_object() && e->meta.empty());
  }
  for (std::string empty : {"", "   ", "note:", " Remember - "})
    EXPECT_EQ(journal::note_entry(empty).error(), "The note is empty") << empty;
}

TEST(JournalNotes, Meetings) {
  auto m = journal::meeting_entry("  ", {" hello ", "", "  ", "world"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->title, "Meeting");
  EXPECT_EQ(m->body, "hello\nworld");
  EXPECT_EQ(m->meta, util::Json::object({{"lines", 2}}));
  EXPECT_EQ(m->id.substr(0, 2), "m-");
  EXPECT_EQ(journal::meeting_entry(" Sprint ", {"a"})->title, "Sprint");
  EXPECT_EQ(journal::meeting_entry("x", {" ", ""}).error(), "The transcript is empty");
  EXPECT_EQ(journal::meeting_entry("x", {}).error(), "The transcript is empty");
}

namespace {
std::vector<Entry> stored() {
  // Stored order, ascending time; three entries share second 20.
  std::vector<Entry> out;
  for (auto [id, ts] : std::initializer_list<std::pair<const char*, uint64_t>>{
           {"a", 10}, {"b", 20}, {"c", 20}, {"d", 20}, {"e", 30}}) {
    Entry e;
    e.id = id;
    e.ts = ts;
    out.push_back(e);
  }
  return out;
}
std::string ids(const std::vector<Entry>& es) {
  std::string s;
  for (auto& e : es) s += e.id;
  return s;
}
}  // namespace

TEST(JournalPages, NewestFirstWithCursors) {
  struct Case {
    std::optional<uint64_t> limit, before;
    std::optional<std::string> before_id;
    std::string want;
  } cases[] = {
      {{}, {}, {}, "edcba"},
      {0, {}, {}, "e"},
      {2, {}, {}, "ed"},
      {{}, 20, {}, "a"},          // the whole second is left out
      {{}, 31, {}, "edcba"},
      {2, 20, "d", "cb"},         // after d, its second-mates come first
      {{}, 20, "c", "ba"},
      {{}, 20, "b", "a"},
      {{}, 30, "e", "dcba"},
      {{}, 20, "gone", "a"},      // an entry deleted since: by time alone
      {{}, {}, "d", "edcba"},     // an id without a time is no cursor
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(journal::list_page(stored(), c.limit, c.before, c.before_id)), c.want)
        << c.limit.value_or(99) << " " << c.before.value_or(99) << " " << c.before_id.value_or("-");
}

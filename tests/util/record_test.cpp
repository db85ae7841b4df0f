// Field tables: one list drives a record's writer and its reader.
#include "util/record.h"

#include <gtest/gtest.h>

namespace rec_test {

using util::Json;

// from_json is only declared here because the table it reads with needs a complete Inner, so its
// body follows kInner. An Inner nested in Outer obeys that same table: {"one":{"n":1}} fails with
// "missing field `a`".
struct Inner {
  std::string a;
  uint32_t n = 0;
  static Result<Inner> from_json(const Json& v);
  static constexpr std::string_view json_type = "record:rec_test::Inner";
};

// Only `a` has to be present; an object without `n` leaves that member at its 0.
constexpr util::Field<Inner> kInner[] = {
    util::field<&Inner::a>("a", {.required = true}),
    util::field<&Inner::n>("n"),
};
Result<Inner> Inner::from_json(const Json& v) { return util::read_record(v, kInner, {"struct Inner"}); }
Json to_json(const Inner& i) { return util::write_record(i, kInner); }

// Shapes shout on its way out: a stored "hi" is written as "HI". The cast to unsigned char is
// needed because std::toupper is undefined for negative values, which a plain char can hold.
Json upper(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The initializers are part of what is tested: a missing optional key leaves its member as it
// stands here, so "def" in an expected string means no id was read.
struct Outer {
  std::string id = "def";
  int64_t at = 0;
  std::optional<std::string> note;
  std::optional<Inner> one;
  std::vector<Inner> many;
  std::vector<std::string> tags;
  std::string by;
  uint64_t rank = 0;
  std::string shout;
  int computed = 0;
  std::string secret;
};

// The order of entries is the order of the written members and also the slot each value takes in
// an array, so moving one changes the expected strings below. All 11 entries own a slot, the
// write-only one included: in the full array the 5 lands on computed and is passed over, leaving
// 0.
constexpr util::Field<Outer> kOuter[] = {
    util::field<&Outer::id>("id"),
    util::field<&Outer::at>("at", {.required = true}),
    util::field<&Outer::note>("note"),
    util::field<&Outer::one>("one"),
    util::field<&Outer::many>("many"),
    util::field<&Outer::tags>("tags", {.omit_empty = true}),
    util::field<&Outer::by>("by", {.omit_empty = true}),
    util::field<&Outer::rank>("rank", {.written_if = [](const Outer& o) { return !o.by.empty(); }}),
    util::field<&Outer::shout, &upper>("shout"),
    util::write_only<&Outer::computed>("computed"),
    util::read_only<&Outer::secret>("secret"),
};

// Reads and writes back, so one string can stand for either outcome: the error, or the record as
// the writer shows it. A value read into secret does not appear in that string. The text itself
// must be valid JSON, since the parse result is dereferenced at once.
std::string read(const char* text, const util::RecordForm& form) {
  auto r = util::read_record(*util::parse_json(text), kOuter, form);
  if (!r) return r.error();
  return util::dump_json(util::write_record(*r, kOuter));
}

TEST(RecordFields, WriterFollowsTheTable) {
  // With defaults, tags and by drop out because they are empty, and rank because its condition
  // looks at by rather than at its own value. The empty many and shout still appear, having no
  // omit_empty.
  Outer o;
  o.at = -3;
  EXPECT_EQ(util::dump_json(util::write_record(o, kOuter)),
            R"({"id":"def","at":-3,"note":null,"one":null,"many":[],"shout":"","computed":0})");
  o.note = "n";
  o.one = Inner{"x", 2};
  o.many = {Inner{"y", 0}, Inner{"z", 9}};
  o.tags = {"t"};
  o.by = "me";
  o.rank = 4;
  o.shout = "hi";
  o.computed = 7;
  o.secret = "never written";
  EXPECT_EQ(util::dump_json(util::write_record(o, kOuter)),
            R"({"id":"def","at":-3,"note":"n","one":{"a":"x","n":2},"many":[{"a":"y","n":0},{"a":"z","n":9}],)"
            R"("tags":["t"],"by":"me","rank":4,"shout":"HI","computed":7})");
  // A writer can start from members already there.
  EXPECT_EQ(util::dump_json(util::write_record(Inner{"q", 1}, kInner, Json{{"head", true}})),
            R"({"head":true,"a":"q","n":1})");
}

TEST(RecordFields, ReaderTable) {
  using Seq = util::RecordForm::Seq;
  const util::RecordForm plain{"struct Outer"};
  const util::RecordForm in_document{.expected = "struct Outer", .document_order = true};
  // The key is put in front of type errors only; a missing field's message already names it and
  // stays as it is.
  const util::RecordForm keyed{.expected = "struct Outer", .key_in_errors = true};
  const util::RecordForm exact{.expected = "struct Outer", .seq = Seq::exact};
  // Two values are the least that reach `at`, the required second entry, so ["a"] is refused and
  // ["a",1,"n"] leaves the rest at their defaults.
  const util::RecordForm at_least{.expected = "struct Outer", .seq = Seq::at_least, .min_values = 2};
  // The loosest form: ["a"] passes although `at` is required, leaving it 0, and values past the
  // eleventh are ignored.
  const util::RecordForm by_position{.expected = "struct Outer", .seq = Seq::by_position};
  struct Case {
    const char* text;
    const util::RecordForm* form;
    const char* expect;  // the error, or the record written again
  };
  // Two array rows check more than they seem to. The 12-value at_least row has a string in rank's
  // slot, yet the length is what gets reported. In the last row "by" lets rank 7 be written, "z"
  // goes to secret and so stays out of the output, and the trailing 9 has no slot.
  const Case cases[] = {
      // Missing optional keys keep the defaults; unknown keys are skipped; null reads as none.
      {R"({"at":1,"x":[1],"note":null})", &plain,
       R"({"id":"def","at":1,"note":null,"one":null,"many":[],"shout":"","computed":0})"},
      {R"({"id":"a"})", &plain, "missing field `at`"},
      // A written-only field is never read.
      {R"({"at":1,"computed":"x"})", &plain,
       R"({"id":"def","at":1,"note":null,"one":null,"many":[],"shout":"","computed":0})"},
      {R"({"id":"a","at":1,"one":{"n":1}})", &plain, "missing field `a`"},
      {R"({"id":"a","at":1,"many":[{"a":"x","n":-1}]})", &plain, "invalid value: integer `-1`, expected u32"},
      {R"({"id":null,"at":1})", &plain, "invalid type: null, expected a string"},
      {R"({"at":1,"tags":"t"})", &plain, "invalid type: string \"t\", expected a sequence"},
      // Table order: the first field of the table decides; document order: the first key of the text.
      {R"({"note":1,"id":2,"at":1})", &plain, "invalid type: integer `2`, expected a string"},
      {R"({"note":1,"id":2,"at":1})", &in_document, "invalid type: integer `1`, expected a string"},
      // Document order: type errors come before a missing field.
      {R"({"note":1})", &plain, "missing field `at`"},
      {R"({"note":1})", &in_document, "invalid type: integer `1`, expected a string"},
      {R"({"id":"a"})", &in_document, "missing field `at`"},
      {R"({"at":"1"})", &keyed, "`at`: invalid type: string \"1\", expected i64"},
      {R"({"id":"a"})", &keyed, "missing field `at`"},
      {"3", &plain, "invalid type: integer `3`, expected struct Outer"},
      {R"(["a",1])", &plain, "invalid type: sequence, expected struct Outer"},
      {R"(["a",1])", &exact, "invalid length 2, expected struct Outer with 11 elements"},
      {R"(["a",1,null,null,[],[],"",0,"",5,""])", &exact,
       R"({"id":"a","at":1,"note":null,"one":null,"many":[],"shout":"","computed":0})"},
      {R"(["a"])", &at_least, "invalid length 1, expected struct Outer with 11 elements"},
      {R"(["a",1,"n"])", &at_least, R"({"id":"a","at":1,"note":"n","one":null,"many":[],"shout":"","computed":0})"},
      {R"(["a",1,null,null,[],[],"","","",0,"",0])", &at_least, "invalid length 12, expected fewer elements in array"},
      {R"(["a",true])", &at_least, "invalid type: boolean `true`, expected i64"},
      {R"(["a"])", &by_position, R"({"id":"a","at":0,"note":null,"one":null,"many":[],"shout":"","computed":0})"},
      {R"(["a",1,null,null,[],[],"by",7,"s",0,"z",9])", &by_position,
       R"({"id":"a","at":1,"note":null,"one":null,"many":[],"by":"by","rank":7,"shout":"S","computed":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text, *c.form), c.expect) << c.text;
}

TEST(RecordFields, ReadingStartsFromTheGivenRecord) {
  Outer start;
  start.id = "kept";
  start.rank = 5;
  // The last argument replaces a default-constructed Outer as the starting point, so only at and
  // secret change.
  auto r = util::read_record(*util::parse_json(R"({"at":2,"secret":"s"})"), kOuter, {"struct Outer"}, start);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->secret, "s");
  EXPECT_EQ(r->id, "kept");
  // Checked on the struct, as the writer would leave rank out while by is empty.
  EXPECT_EQ(r->rank, 5u);
  EXPECT_EQ(r->at, 2);
}

// A field's own reader takes the place of the typed one.
Result<uint32_t> digits(const Json& v) {
  // This message reaches the caller of read_record word for word, with no key or type text added.
  if (!v.is_string()) return Err("want digits");
  return static_cast<uint32_t>(std::stoul(v.get<std::string>()));
}

struct Counted {
  uint32_t n = 0;
};
constexpr util::Field<Counted> kCounted[] = {util::read_only<&Counted::n, &digits>("n")};

TEST(RecordFields, OwnReader) {
  // A quoted number suits digits, while the typed reader refuses one for an integer member; the
  // bare 42 further down is the reverse case.
  auto r = util::read_record(*util::parse_json(R"({"n":"42"})"), kCounted, {"struct Counted"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 42u);
  EXPECT_EQ(util::read_record(*util::parse_json(R"({"n":42})"), kCounted, {"struct Counted"}).error(), "want digits");
  // Only read: nothing of it is written.
  EXPECT_EQ(util::dump_json(util::write_record(*r, kCounted)), "{}");
}

}  // namespace rec_test

#include "util/sse.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include "test_support.h"

TEST(Text, CaseAndNormalForms) {
  EXPECT_EQ(util::to_lower("ĐÂY Là TIẾNG Việt"), "đây là tiếng việt");
  EXPECT_EQ(util::to_upper("straße"), "STRASSE");
  std::string nfd = util::normalize("ệ", util::NormalForm::NFD);
  EXPECT_EQ(util::char_count(nfd), 3u);
  EXPECT_EQ(util::normalize(nfd, util::NormalForm::NFC), "ệ");
  EXPECT_EQ(util::normalize("ﬁ①", util::NormalForm::NFKD), "fi1");
  // Typed without marks: decomposed or composed, and "đ", which has none to drop.
  EXPECT_EQ(util::without_marks("Đêm thứ sáu, tuần tới"), "Dem thu sau, tuan toi");
  EXPECT_EQ(util::without_marks(nfd + "n"), "en");
  EXPECT_EQ(util::without_marks("café ½ ß"), "cafe ½ ß");
}

TEST(Text, Utf8Streams) {
  std::string s = "Xin ch\xC3\xA0o\xC3\xA0";  // "à" (U+00E0) is two bytes
  EXPECT_EQ(util::utf8_complete_prefix(s.substr(0, s.size() - 1)), s.size() - 2);
  EXPECT_EQ(util::utf8_complete_prefix(s), s.size());
  std::string emoji = "a😀";
  for (size_t cut = 2; cut < emoji.size(); ++cut) EXPECT_EQ(util::utf8_complete_prefix(emoji.substr(0, cut)), 1u);
  EXPECT_FALSE(util::valid_utf8("a\xff"));
  EXPECT_EQ(util::decode_utf8("a\xff"), std::u32string(U"a\uFFFD"));
  EXPECT_EQ(util::encode_utf8(U"đ😀"), "đ😀");
}

TEST(Text, ClassesAndTrim) {
  EXPECT_TRUE(util::is_letter(U'ư'));
  EXPECT_TRUE(util::is_mark(U'\u0301'));
  EXPECT_TRUE(util::is_number(U'٣'));
  EXPECT_TRUE(util::is_emoji(U'😀'));
  EXPECT_FALSE(util::is_emoji(U'1'));
  EXPECT_TRUE(util::is_space(U'\u3000'));
  EXPECT_EQ(util::trim("\u3000 hi there\n\t"), "hi there");
  EXPECT_EQ(util::trim("   "), "");
}

TEST(Text, Split) {
  struct Case {
    std::string_view s, sep;
    size_t max_parts;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"a,,b", ",", SIZE_MAX, {"a", "", "b"}},
      {"", ",", SIZE_MAX, {""}},
      {",", ",", SIZE_MAX, {"", ""}},
      {"one\n\ntwo\n\n", "\n\n", SIZE_MAX, {"one", "two", ""}},
      {"no separator", "", SIZE_MAX, {"no separator"}},
      {"a==b==c==d", "==", 2, {"a", "b==c==d"}},
      {"a==b", "==", 1, {"a==b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(util::split(c.s, c.sep, c.max_parts), c.want) << c.s;

  // Every line, or only those a final line feed does not close.
  EXPECT_EQ(util::split_lines("a\r\nb\n\nc\r\n"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(util::split_lines_all("a\r\nb\n\nc\r\n"), (std::vector<std::string_view>{"a", "b", "", "c", ""}));
  EXPECT_EQ(util::split_lines_all("a\r"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(util::words("\u3000 một\thai  ba\xff bốn \n"), (std::vector<std::string_view>{"một", "hai", "ba\xff", "bốn"}));
  EXPECT_EQ(util::split_white_space("ba\xff bốn"), (std::vector<std::string>{"ba\uFFFD", "bốn"}));
  const std::vector<std::string_view> parts = {"x", "", "y"};
  EXPECT_EQ(util::join(parts, ", "), "x, , y");
}

TEST(Text, TrimsOfEachKind) {
  struct Case {
    std::string_view (*fn)(std::string_view);
    const char* name;
    std::string_view in, want;
  };
  // "\u00A0" (no-break space) is white space for Unicode, not for ASCII;
  // "à" ends in the byte A0, which is no space at all.
  const Case cases[] = {
      {util::trim, "trim", "\u00A0 à \u2003", "à"},
      {util::trim_start, "trim_start", "\u00A0 voilà \t", "voilà \t"},
      {util::trim_end, "trim_end", "\t voilà\u00A0 ", "\t voilà"},
      {util::trim_end, "trim_end", "   ", ""},
      {util::trim_ascii, "trim_ascii", "\v\f à\u00A0\r\n", "à\u00A0"},
      {util::trim_ascii_start, "trim_ascii_start", " \t à ", "à "},
      {util::trim_ascii_end, "trim_ascii_end", " à \r\n", " à"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.name << " of \"" << c.in << '"';
  EXPECT_EQ(util::trim_any("*'quoted'*", "'*"), "quoted");
  EXPECT_EQ(util::trim_any("''", "'"), "");
  EXPECT_EQ(util::trim_any_start("--a-", "-"), "a-");
  EXPECT_EQ(util::trim_any_end("--a-", "-"), "--a");
  EXPECT_EQ(util::strip_affixes("“'term'” ", {"“", "”", "'", " "}), "term");
  EXPECT_EQ(util::strip_affixes("abc", {"", "x"}), "abc");
  EXPECT_EQ(util::trimmed(std::string("  temporary  ")), "temporary");
  EXPECT_EQ(util::ascii_lower("Content-TYPE: Ärger"), "content-type: Ärger");
}

// A view into a temporary string would dangle at the end of the statement:
// such a call does not compile, while literals, views and named strings do.
template <class S>
concept TrimTakes = requires(S&& s) { util::trim(std::forward<S>(s)); };
template <class S>
concept SplitTakes = requires(S&& s) { util::split(std::forward<S>(s), ","); };
static_assert(!TrimTakes<std::string> && !TrimTakes<const std::string> && !SplitTakes<std::string>);
static_assert(TrimTakes<std::string&> && TrimTakes<const std::string&> && TrimTakes<const char (&)[3]> &&
              TrimTakes<std::string_view> && SplitTakes<std::string&> && SplitTakes<const char (&)[3]>);

// A server-sent-event stream cut anywhere reads the same, each byte is
// searched once however small the pieces, and a line that never ends is
// refused at the limit.
TEST(ServerSentEvents, LinesAcrossChunksLinearTimeAndALimit) {
  sse::DataLines lines;
  std::vector<std::string> got;
  auto keep = [&](std::string_view d) { got.emplace_back(d); };
  ASSERT_TRUE(lines.feed("data: a\n\nda", keep));
  ASSERT_TRUE(lines.feed("ta: b\r\nevent: x\n", keep));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));

  // One unended line in 128-byte pieces, at a quarter of the limit and at
  // the whole: linear is four times the time, searching the buffer again
  // per piece sixteen. The floor keeps a millisecond's noise from counting.
  const std::string piece(128, 'x');
  auto unended = [&](sse::DataLines& into, size_t bytes) {
    auto t0 = thread_cpu_time();
    EXPECT_TRUE(into.feed("data: ", keep));
    for (size_t fed = 6; fed + piece.size() <= bytes; fed += piece.size())
      if (!into.feed(piece, keep)) ADD_FAILURE() << "refused at " << fed << " bytes";
    return thread_cpu_time() - t0;
  };
  sse::DataLines quarter;
  auto small = unended(quarter, sse::DataLines::kMaxLineBytes / 4);
  auto large = unended(lines, sse::DataLines::kMaxLineBytes);
  EXPECT_LT(large, 8 * small + std::chrono::milliseconds(20))
      << "a quarter of the line took " << small.count() << " ns, the whole " << large.count() << " ns";
  auto past = lines.feed(piece, keep);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "a streamed line is longer than 4 MiB");
  EXPECT_EQ(got.size(), 2u);
}

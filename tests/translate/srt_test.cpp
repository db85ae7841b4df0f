/*
 * Checks the subtitle reader and writer and the JSON form of a cue against literal text. One set
 * of awkward cues from write_cases() goes through write_srt and is judged three ways: byte for
 * byte against srt_block, read back by parse_srt, and read by ffmpeg as an outside judge.
 * srt_block builds the expected bytes without calling the writer, so a change in the writer's
 * layout shows up as a difference. The ffmpeg test needs that program installed and fails without
 * it.
 */
#include "translate/srt.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "util/files.h"
#include "util/process.h"
#include "util/text.h"

namespace {

using srt::Segment;

// Leaves the translation unset, which is also what parse_srt yields, so parsed cues can be
// compared with == against cues built here.
Segment seg(uint32_t i, const char* a, const char* b, std::string text) { return {i, a, b, std::move(text), std::nullopt}; }

// Cues whose lines cross the sizes where a string's storage changes (15/16
// bytes, 64 KiB), in Vietnamese, over several lines, and with a line that
// looks like a cue number.
struct WriteCase {
  const char* name;
  // What goes into write_srt. Its text may be padded, hold blank lines or be overridden by a
  // translation, so it can differ from the expected lines below.
  Segment in;
  std::string text;  // the cue's lines as the file must hold them
};
// The third case shows the cleaning on write: lines are trimmed, blank ones dropped and the rest
// joined with "\n", so "  The first…\r\n\r\n\t and…  \r" becomes two lines. The Vietnamese cue
// carries a translation, which is written in place of its English text.
std::vector<WriteCase> write_cases() {
  // 70000 bytes lies above 64 KiB (65536). The cue adds two spaces on both sides, so 70004 bytes
  // go in and exactly 70000 must come out.
  const std::string wide(70000, 'w');
  return {
      {"long", seg(1, "00:00:00,000", "00:00:01,000", "Good morning everyone, welcome to the lecture"),
       "Good morning everyone, welcome to the lecture"},
      {"sixteen bytes", seg(2, "00:00:01,000", "00:00:02,000", "sixteen bytes!!!"), "sixteen bytes!!!"},
      {"multi-line, CRLF, blank and padded lines",
       seg(3, "00:00:02,000", "00:00:03,000", "  The first line of this cue is long\r\n\r\n\t and so is the second one here  \r"),
       "The first line of this cue is long\nand so is the second one here"},
      {"Vietnamese", {4, "00:00:03,000", "00:00:04,000", "Good morning", "Chào buổi sáng mọi người, chào mừng đến với bài giảng"},
       "Chào buổi sáng mọi người, chào mừng đến với bài giảng"},
      {"a line that looks like a cue number", seg(5, "00:00:04,000", "00:00:05,000", "1984\nthe year the novel was written"),
       "1984\nthe year the novel was written"},
      {"past 64 KiB", seg(6, "00:00:05,000", "00:00:06,000", "  " + wide + "  "), wide},
  };
}

// Takes the text apart from the segment because the writer trims lines and prefers a translation.
// The block ends with its blank line, so blocks joined end to end form a whole file.
std::string srt_block(const Segment& s, const std::string& text) {
  return std::to_string(s.index) + "\n" + s.start_time + " --> " + s.end_time + "\n" + text + "\n\n";
}

}  // namespace

// Every input here yields at least one cue. Blocks that can't be read are dropped without an error
// as long as something usable remains.
TEST(Srt, ParseTable) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<Segment> want;
  };
  // The expected result shared by the line ending, BOM and blank line cases: those inputs differ
  // only in bytes that must not reach the cues.
  const auto one = seg(1, "00:00:01,000", "00:00:02,000", "Hello");
  const auto two = seg(2, "00:00:03,000", "00:00:04,500", "Second\nline two");
  // Ends in a single newline with no blank line after the last cue, so the end of input has to
  // close a cue too.
  const std::string lf = "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n2\n00:00:03,000 --> 00:00:04,500\nSecond\nline two\n";
  // The bad blocks fail on the number (-1, 1a, a lone +, and 4294967296, one past the largest
  // 32-bit value), on the times (one-digit hours, a full stop before the milliseconds) or for want
  // of text. 4294967295 still fits and is kept. In the cut cue, "after gap" forms a block of its
  // own with neither number nor times, so it is dropped while cue 3 survives.
  const Case cases[] = {
      {"LF", lf, {one, two}},
      {"CRLF", "1\r\n00:00:01,000 --> 00:00:02,000\r\nHello\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,500\r\nSecond\r\nline two\r\n", {one, two}},
      {"CR only", "1\r00:00:01,000 --> 00:00:02,000\rHello\r\r2\r00:00:03,000 --> 00:00:04,500\rSecond\rline two\r", {one, two}},
      {"BOM keeps the first cue", "\xEF\xBB\xBF" + lf, {one, two}},
      {"many blank lines", "\n\n\n1\n00:00:01,000 --> 00:00:02,000\nHello\n\n\n\n\n2\n00:00:03,000 --> 00:00:04,500\nSecond\nline two", {one, two}},
      // No blank line (or one holding only spaces) between cues: the next cue
      // becomes text of the previous one.
      {"missing blank line", "1\n00:00:01,000 --> 00:00:02,000\nHello\n2\n00:00:03,000 --> 00:00:04,000\nB\n",
       {seg(1, "00:00:01,000", "00:00:02,000", "Hello\n2\n00:00:03,000 --> 00:00:04,000\nB")}},
      {"spaces-only separator", "1\n00:00:01,000 --> 00:00:02,000\nHello\n   \n2\n00:00:03,000 --> 00:00:04,000\nB\n",
       {seg(1, "00:00:01,000", "00:00:02,000", "Hello\n2\n00:00:03,000 --> 00:00:04,000\nB")}},
      {"plus index, no-space arrow, cue settings, trimmed lines",
       "+12\n00:00:01,000-->00:00:02,000\n  Hi  there  \n\n7\n00:00:05,000 --> 00:00:06,000 X1:10 Y1:20\n\tLast\t\n",
       {seg(12, "00:00:01,000", "00:00:02,000", "Hi  there"), seg(7, "00:00:05,000", "00:00:06,000", "Last")}},
      {"bad blocks skipped",
       "-1\n00:00:01,000 --> 00:00:02,000\nneg\n\n1a\n00:00:01,000 --> 00:00:02,000\nletters\n\n"
       "4294967296\n00:00:01,000 --> 00:00:02,000\noverflow\n\n+\n00:00:01,000 --> 00:00:02,000\nplus only\n\n"
       "3\n1:00:00,000 --> 1:00:02,000\none-digit hours\n\n4\n00:00:01.000 --> 00:00:02.000\nfull stop\n\n"
       "5\n00:00:01,000 --> 00:00:02,000\n\n"
       "4294967295\n00:00:01,000 --> 00:00:02,000\nmax\n",
       {seg(4294967295u, "00:00:01,000", "00:00:02,000", "max")}},
      {"empty line inside a cue cuts it",
       "1\n00:00:01,000 --> 00:00:02,000\nfirst\n\nafter gap\n\n3\n00:00:03,000 --> 00:00:04,000\nok\n",
       {seg(1, "00:00:01,000", "00:00:02,000", "first"), seg(3, "00:00:03,000", "00:00:04,000", "ok")}},
      {"numbers stay as written", "5\n00:00:01,000 --> 00:00:02,000\na\n\n5\n00:00:03,000 --> 00:00:04,000\nb\n\n2\n00:00:05,000 --> 00:00:06,000\nc",
       {seg(5, "00:00:01,000", "00:00:02,000", "a"), seg(5, "00:00:03,000", "00:00:04,000", "b"),
        seg(2, "00:00:05,000", "00:00:06,000", "c")}},
  };
  for (const auto& c : cases) {
    auto got = srt::parse_srt(c.input);
    // Must be fatal, as the next line dereferences the result.
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Skipping bad blocks turns into an error only when no cue is left. The second input has a valid
// number and times but no text, and the last is a byte order mark alone.
TEST(Srt, NothingUsable) {
  for (const char* input : {"", "1\n00:00:01,000 --> 00:00:02,000\n", "just some text\nwithout times\nat all",
                            "\xEF\xBB\xBF"}) {
    auto got = srt::parse_srt(input);
    ASSERT_FALSE(got) << input;
    EXPECT_EQ(got.error(), "No subtitle segments found in file");
  }
}

TEST(Srt, WriteThenParseRoundTrip) {
  // Covers the three states of a translation: present, unset and empty. The numbers 3, 4, 9 have a
  // gap to show that the writer does not renumber.
  std::vector<Segment> segs = {
      {3, "00:00:01,000", "00:00:02,500", "Hello", "Xin chào"},
      {4, "00:00:03,000", "00:00:04,000", "two\nlines", std::nullopt},
      {9, "00:00:05,000", "00:00:06,000", "untranslated", ""},
  };
  const std::string text = srt::write_srt(segs);
  EXPECT_EQ(text,
            "3\n00:00:01,000 --> 00:00:02,500\nXin chào\n\n"
            "4\n00:00:03,000 --> 00:00:04,000\ntwo\nlines\n\n"
            "9\n00:00:05,000 --> 00:00:06,000\nuntranslated\n\n");
  // No cues give an empty string, not a stray newline.
  EXPECT_EQ(srt::write_srt({}), "");

  // The written file reads back whole: an empty translation shows the cue's
  // own text rather than a cue with no line, which readers drop.
  auto back = srt::parse_srt(text);
  ASSERT_TRUE(back) << back.error();
  // The file holds one text per cue, so "Xin chào" comes back as the text with no translation, and
  // "Hello" is gone. That is why the result is compared with new cues and not with segs.
  EXPECT_EQ(*back, (std::vector<Segment>{seg(3, "00:00:01,000", "00:00:02,500", "Xin chào"),
                                          seg(4, "00:00:03,000", "00:00:04,000", "two\nlines"),
                                          seg(9, "00:00:05,000", "00:00:06,000", "untranslated")}));
  // From here on nothing more is lost: writing and parsing the read cues again must give the same
  // cues.
  auto again = srt::parse_srt(srt::write_srt(*back));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *back);
}

TEST(Srt, WrittenBytesAreTheCueLines) {
  std::vector<Segment> all;
  std::string want_all;
  for (const auto& c : write_cases()) {
    // Writing each cue alone lets a failure name its case; the joined file is checked afterwards.
    EXPECT_EQ(srt::write_srt({c.in}), srt_block(c.in, c.text)) << c.name;
    all.push_back(c.in);
    want_all += srt_block(c.in, c.text);
  }
  const std::string text = srt::write_srt(all);
  ASSERT_EQ(text, want_all);

  auto back = srt::parse_srt(text);
  ASSERT_TRUE(back) << back.error();
  std::vector<Segment> want;
  // Expects c.text rather than the input text, since trimming and the choice of the translation
  // have already happened on write.
  for (const auto& c : write_cases()) want.push_back(seg(c.in.index, c.in.start_time.c_str(), c.in.end_time.c_str(), c.text));
  EXPECT_EQ(*back, want);
}

TEST(Srt, FfmpegReadsTheWrittenFile) {
  TempDir dir;
  std::vector<Segment> all;
  std::string want;
  // ffmpeg's reader breaks a line at its 4 KiB buffer, so the longest cue
  // is read back by parse_srt alone.
  for (const auto& c : write_cases()) {
    // Drops only the 70000-byte cue. It is the last one, so the remaining numbers run from 1 to 5
    // without a gap, matching the count ffmpeg writes.
    if (c.text.size() >= 4096) continue;
    all.push_back(c.in);
    want += srt_block(c.in, c.text);
  }
  const auto path = dir.path / "out.srt";
  ASSERT_TRUE(util::write_atomic(path, srt::write_srt(all)));
  util::ProcessOptions opt;
  // The program is given by its bare name below, so it has to be looked up on the search path.
  opt.search_path = true;
  opt.timeout = std::chrono::seconds(60);
  // "-nostdin" keeps ffmpeg from waiting on the terminal, "-loglevel error" leaves only errors in
  // r->err, and the final "-" sends the converted subtitles to standard output, where r->out picks
  // them up.
  auto r = util::run_process("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", path.string(), "-f", "srt", "-"}, opt);
  ASSERT_TRUE(r) << "ffmpeg did not start";
  ASSERT_EQ(r->status, 0) << r->err;
  // ffmpeg writes the lines of a cue with "\r\n" between them.
  EXPECT_EQ(util::replace_all(r->out, "\r\n", "\n"), want);
}

TEST(Srt, JsonForms) {
  Segment s{3, "00:00:01,000", "00:00:02,500", "Hi \"you\"", std::nullopt};
  // Compares the dumped text, so the key order and the explicit null for an unset translation are
  // fixed as well.
  EXPECT_EQ(util::dump_json(srt::to_json(s)),
            R"({"index":3,"startTime":"00:00:01,000","endTime":"00:00:02,500","text":"Hi \"you\"","translatedText":null})");
  auto back = Segment::from_json(srt::to_json(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  struct Case {
    const char* json;
    const char* want;  // error, or "" for success
  };
  // An object may omit translatedText and carry unknown keys, but an array must have exactly five
  // elements, with null for no translation. The index must be an integer from 0 to 4294967295; 1.0
  // is refused although its value is whole.
  const Case cases[] = {
      {R"({"index":1,"startTime":"a","endTime":"b","text":"t","extra":5})", ""},
      {R"({"index":1,"startTime":"a","endTime":"b","text":"t","translatedText":"x"})", ""},
      {R"([1,"a","b","t",null])", ""},
      {R"([1,"a","b","t","x"])", ""},
      {R"({"startTime":"a","endTime":"b","text":"t"})", "missing field `index`"},
      {R"({"index":1,"startTime":"a","endTime":"b"})", "missing field `text`"},
      {R"({"index":1.0,"startTime":"a","endTime":"b","text":"t"})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"index":4294967296,"startTime":"a","endTime":"b","text":"t"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"index":-1,"startTime":"a","endTime":"b","text":"t"})", "invalid value: integer `-1`, expected u32"},
      {R"({"index":1,"startTime":2,"endTime":"b","text":"t"})", "invalid type: integer `2`, expected a string"},
      {R"([1,"a","b","t"])", "invalid length 4, expected struct Segment with 5 elements"},
      {R"([1,"a","b","t",null,6])", "invalid length 6, expected fewer elements in array"},
      {R"("segment")", "invalid type: string \"segment\", expected struct Segment"},
  };
  for (const auto& c : cases) {
    auto r = Segment::from_json(*util::parse_json(c.json));
    // Looks at the first character: an empty string means that parsing must succeed.
    if (*c.want == 0) EXPECT_TRUE(r) << c.json << ": " << r.error();
    else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.want) << c.json;
    }
  }
  // Shows that array elements are taken by position: index, start, end, text, translation.
  auto arr = Segment::from_json(*util::parse_json(R"([7,"a","b","t","x"])"));
  EXPECT_EQ(*arr, (Segment{7, "a", "b", "t", "x"}));
}

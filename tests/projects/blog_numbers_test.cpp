// Numbers read from text and checked against the material.
#include <gtest/gtest.h>

#include "projects/blog.h"

namespace {

// Prints each number as [text|word|unit|values|flags], where g means glued to letters, l a list
// marker and s part of a slash pair. Several values are joined by commas, as a number can have
// more than one reading.
std::string describe(const std::vector<blog::NumTok>& toks) {
  std::string out;
  for (const auto& t : toks) {
    out += "[" + t.text + "|" + t.word + "|" + t.unit + "|";
    for (size_t i = 0; i < t.values.size(); ++i) out += (i ? "," : "") + fmt::format("{}", t.values[i]);
    out += std::string("|") + (t.glued ? "g" : "") + (t.list_marker ? "l" : "") + (t.slash ? "s" : "") + "]";
  }
  return out;
}

TEST(BlogNumbers, Reading) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Latency dropped from 480 ms to 120 ms (75%).",
       "[480 ms|480 ms|ms|480|][120 ms|120 ms|ms|120|][75%|75%|%|75|]"},
      {"1,500 requests, 1,5 and 1.234,56 and 10,000,000", "[1,500|1,500||1.5,1500|][1,5|1,5||1.5|][1.234,56|1.234,56||1234.56|][10,000,000|10,000,000||10000000|]"},
      {"192.168.1.10 and 1.2.3", "[192.168.1.10|192.168.1.10||192168110|][1.2.3|1.2.3||123|]"},
      {"(ver1.2), H264 x86 1080p", "[1.2|ver1.2||1.2|g][264|H264||264|g][86|x86||86|g][1080|1080p||1080|g]"},
      {"2x faster, 2 x faster", "[2x|2x|x|2|][2|2||2|]"},
      {"10 s, 10 h, 10 k, 10k, 5 km, 3 steps", "[10 s|10 s|s|10|][10 h|10 h|h|10|][10|10||10|][10k|10k|k|10|][5|5||5|][3|3||3|]"},
      {"1. Install\n## 2. Results\nStep 3. done", "[1|1||1|l][2|2||2|l][3|3||3|]"},
      {"2024-05-01 and 2024/05 and 12:30", "[2024|2024-05-01||2024|][05|2024-05-01||5|][01|2024-05-01||1|][2024|2024/05||2024|s][05|2024/05||5|s][12|12:30||12|][30|12:30||30|]"},
      {"120ms 45 % 3 ×", "[120ms|120ms|ms|120|][45 %|45 %|%|45|][3 ×|3 ×|×|3|]"},
      {"the end 7.", "[7|7||7|]"},
  };
  // "1,500" keeps both readings, 1.5 and 1500, while "1,5" can only be a decimal. The parts of a
  // date are separate numbers sharing one word. A list marker must open its line, so the 3 in
  // "Step 3." is an ordinary number.
  for (const auto& c : cases) EXPECT_EQ(describe(blog::extract_numbers(c.text)), c.want) << c.text;
}

TEST(BlogNumbers, Support) {
  struct Case {
    std::string material, text;
    std::vector<std::string> flagged;
  } cases[] = {
      {"went from 480ms to 120ms", "Latency dropped from 480 ms to 120 ms (75%).", {"75%"}},
      {"took 0.48 s before", "It took 480 ms.", {}},
      {"now 120 ms", "It takes 0.12 s.", {}},
      {"1500 requests", "We served 1,500 requests.", {}},
      {"Step 1", "Step 3 of 5.", {}},
      {"build ver2.1 shipped", "Built with ver2.1 now.", {}},
      {"value 2.1", "Built with ver2.1 now.", {}},
      {"nothing", "Built with ver2.1 now.", {"ver2.1"}},
      {"size 5", "It uses 5 GB.", {"5 GB"}},
      {"size 50", "It uses 50 GB.", {}},
      {"size 50", "It is 50% done.", {"50%"}},
      {"took 10–20 ms", "About 10 ms.", {}},
      {"took 12–20 ms", "About 12 ms.", {}},
      {"took 12/20 ms", "About 12 ms.", {"12 ms"}},
      {"took 10 / 20 ms", "About 10 ms.", {"10 ms"}},
      {"from 2 to ~4 GB", "Needs 2 GB.", {}},
      {"1. Install\n2. Configure", "1. Install it\n2. Configure it", {}},
      {"nothing", "Wrote 42 files, then 42 files.", {"42"}},
      {"H264", "Encoded as h264.", {}},
  };
  for (const auto& c : cases) {
    auto facts = blog::Facts::of({c.material});
    // Units are converted before comparing, so 0.48 s supports 480 ms. A bare 50 in the material
    // supports 50 GB but not 50%, and a bare 5 is too weak for 5 GB. A dash range lends its unit
    // to both ends, a slash pair does not. Small plain numbers and list markers pass without
    // support, and a number repeated in the text is reported once.
    EXPECT_EQ(blog::flag_numbers(c.text, facts), c.flagged) << c.material << " / " << c.text;
  }
}

TEST(BlogNumbers, UnitClasses) {
  struct Case {
    std::string unit, cls;
  } cases[] = {{"giây", "s"}, {"lần", "x"}, {"×", "x"}, {"GiB", "GB"}, {"kB", "KB"}, {"K", "k"}, {"µs", "us"},
               {"phút", "min"}, {"", ""}, {"km", "?"}};
  // Case matters: "K" is a plain thousand-style k, while "kB" is a size. An unknown unit gives
  // "?", which keeps it apart from having no unit at all.
  for (const auto& c : cases) EXPECT_EQ(blog::unit_class(c.unit), c.cls) << c.unit;
  // Vietnamese units are read too.
  auto t = blog::extract_numbers("nhanh gấp 3 lần, mất 5 giây");
  ASSERT_EQ(t.size(), 2u);
  // The unit is kept as written here; mapping "lần" to x is left to unit_class.
  EXPECT_EQ(t[0].unit, "lần");
  EXPECT_EQ(t[1].text, "5 giây");
}

}  // namespace

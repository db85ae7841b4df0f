// Citation cleaning of library answers: a table of what writers really
// produce, each with the text and the cited numbers it must give.
#include <gtest/gtest.h>

#include "library/citations.h"

using library::clean_citations;

TEST(CitationCleaning, Table) {
  struct Case {
    size_t sources;
    std::string in, out;
    std::vector<uint32_t> cited;
  };
  const Case cases[] = {
      {3, "", "", {}},
      {2, "A [1, 2].", "A [1][2].", {1, 2}},
      {5, "B [2–4].", "B [2][3][4].", {2, 3, 4}},
      {5, "B [2-4].", "B [2][3][4].", {2, 3, 4}},
      {5, "B [2 – 3].", "B [2][3].", {2, 3}},
      {20, "All [1-15].", "All [1][2][3][4][5][6][7][8][9].", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {20, "x [5-3] y", "x  y", {}},
      {5, "C [1, 3-4].", "C [1][3-4].", {1}},
      {3, "See [4] and [0] now [2].", "See and now [2].", {2}},
      {3, "Big [99999999999999999999999].", "Big.", {}},
      {3, "x [1][1] y", "x [1] y", {1}},
      {3, "x [1] [1] y", "x [1] y", {1}},
      {3, "x [1]  [1] y", "x [1]  [1] y", {1}},
      {3, "[2][9][2] z", "[2][2] z", {2}},
      {3, "[2][2] z", "[2] z", {2}},
      {3, "Later [3] then [1] and [3].", "Later [3] then [1] and [3].", {3, 1}},
      {3, "Answer [1].\n\nSources:\n1. The book\n2. The paper", "Answer [1].", {1}},
      {3, "Answer [1].\n\n**References**\n- [2] A paper", "Answer [1].", {1}},
      {3, "Trả lời [1].\nNGUỒN THAM KHẢO:\n[1] Sách", "Trả lời [1].", {1}},
      {3, "Answer.\nSources: see below", "Answer.\nSources: see below", {}},
      {3, "Partial [1", "Partial [1", {}},
      {3, "Text [1].\n[1][2]\n\nMore [3].", "Text [1].\n\nMore [3].", {1, 2, 3}},
      {3, "a [1]\r\n [2] \r\nb", "a [1]\nb", {1, 2}},
      {3, "\n\n  Hello [1]\n\n", "Hello [1]", {1}},
      {3, "Wide [１].", "Wide.", {}},
  };
  for (const Case& c : cases) {
    auto r = clean_citations(c.in, c.sources);
    EXPECT_EQ(r.text, c.out) << c.in;
    EXPECT_EQ(r.cited, c.cited) << c.in;
  }
}

#include <gtest/gtest.h>

#include <chrono>

#include "library/tree_walk.h"
#include "library/units.h"
#include "test_support.h"

using namespace docs;

TEST(Translatable, Table) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"   ", false}, {"2024", false}, {"https://example.com/x", false}, {"http://a.b", false},
      {"me@example.com", false}, {"write to me @ home", true}, {"Q3", false}, {"B12", false},
      {"COVID-19", true}, {"A1", false}, {"Dialog", true}, {"Xin chào", true},
      {"1234567890a12", true},  // 13 bytes
      {"123456a", false}, {"  Hello  ", true},
  };
  for (auto& c : cases) EXPECT_EQ(translatable(c.text), c.want) << c.text;
}

TEST(CsvDelim, FirstLineCounts) {
  EXPECT_EQ(csv_delim("a,b;c"), ',');
  EXPECT_EQ(csv_delim("a;b\tc"), ';');
  EXPECT_EQ(csv_delim("a\tb\tc;d"), '\t');
  EXPECT_EQ(csv_delim("abc"), ',');
  EXPECT_EQ(csv_delim("a;b;c\r\nx,y,z,w,v"), ';');
  EXPECT_EQ(csv_delim(""), ',');
}

std::string show(const std::vector<MdPart>& parts) {
  std::string s;
  for (auto& p : parts) {
    if (auto* r = std::get_if<MdRaw>(&p)) s += "R[" + r->text + "]";
    else s += "T[" + std::get<MdText>(p).prefix + "|" + std::get<MdText>(p).suffix + "]";
  }
  return s;
}

TEST(MdParse, HeadingAndParagraph) {
  auto md = md_parse("# Title\n\nSome text\ncontinues here.\n");
  EXPECT_EQ(md.segments, (std::vector<std::string>{"Title", "Some text continues here."}));
  EXPECT_EQ(show(md.parts), "T[# |\n]R[\n]T[|\n]");
}

TEST(MdParse, RawPiecesAndMarkers) {
  auto md = md_parse("```\ncode here\n~~~\n<!-- note -->\n---\n- [ ] buy milk\n3) Go\n> quoted\n   indented text\n");
  EXPECT_EQ(md.segments, (std::vector<std::string>{"buy milk", "Go", "quoted", "indented text"}));
  EXPECT_EQ(show(md.parts), "R[```\n]R[code here\n]R[~~~\n]R[<!-- note -->\n]R[---\n]T[- [ ] |\n]T[3) |\n]T[> |\n]T[|\n]");
}

TEST(MdParse, TableRows) {
  auto md = md_parse("| Name | 42 |\n|------|----|\n");
  EXPECT_EQ(md.segments, (std::vector<std::string>{"Name"}));
  EXPECT_EQ(show(md.parts), "R[|]T[ | |]R[ 42 |]R[\n]R[|------|----|\n]");
  // Written back with a translation in the slot.
  EXPECT_EQ(md_join(md.parts, std::vector<std::string>{"Tên"}), "| Tên | 42 |\n|------|----|\n");
}

TEST(MdParse, CrLfAndNoFinalNewline) {
  auto md = md_parse("Line one\r\nline two");
  EXPECT_EQ(md.segments, (std::vector<std::string>{"Line one line two"}));
  EXPECT_EQ(md_join(md.parts, md.segments), "Line one line two\n");
}

TEST(Entities, DecodeTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"&amp;nbsp;", "&nbsp;"}, {"a&nbsp;b", "a b"}, {"&#x41;&#65;&#X41;", "AAA"},
      {"&bogus;", "&bogus;"}, {"&lt;b&gt; &quot;q&quot; &apos;", "<b> \"q\" '"},
      {"& alone; &", "& alone; &"},
      {"Caf&eacute; &copy;&zfr;&Zfr;", "Café ©\U0001D537\u2128"}, {"&NotNestedGreaterGreater;", "\u2AA2\u0338"},
      // The older names stand without ';', as browsers read them; the others don't.
      {"Fish &amp chips", "Fish & chips"}, {"&copy2024", "©2024"}, {"&eacute", "é"}, {"&Eacutex;", "Éx;"},
      {"&notit;", "¬it;"}, {"&notin;", "∉"}, {"&notin", "¬in"}, {"&zfr", "&zfr"}, {"&ampx", "&x"},
      // Numbers: ';' optional, 0x80-0x9F as windows-1252, NUL, surrogates and
      // numbers past Unicode as U+FFFD.
      {"&#128;", "€"}, {"&#x80;&#x99;&#x9F;", "€™Ÿ"}, {"&#x81;", "\u0081"}, {"&#65x", "Ax"}, {"&#x41g", "Ag"},
      {"&#0;", "\uFFFD"}, {"&#xD800;", "\uFFFD"}, {"&#99999999999;", "\uFFFD"}, {"&#x110000;", "\uFFFD"},
      {"&#;", "&#;"}, {"&#x;", "&#x;"}, {"&#xg", "&#xg"},
  };
  for (auto& c : cases) EXPECT_EQ(decode_entities(c.in), c.out) << c.in;
  EXPECT_EQ(resolve_ref("#x1F600"), "\U0001F600");
  EXPECT_EQ(resolve_ref("#x"), "");
  EXPECT_EQ(resolve_ref("#+65"), "A");
  EXPECT_EQ(resolve_ref("#1a"), "");
  // Office parts keep XML's rules.
  EXPECT_EQ(resolve_ref("#xD800"), "");
  EXPECT_EQ(resolve_ref("#128"), "\u0080");
  EXPECT_EQ(resolve_ref("eacute"), "");
}

TEST(HtmlWalk, SkippedElementsAndEntities) {
  std::string html =
      "<html><head><title>Page title</title><style>p { color: red }</style></head><body>"
      "<script>var greeting = 'hello there';</script><pre>keep this text</pre>"
      "<svg/>After the icon<p>Fish &amp; chips</p><code>some code</code>"
      "<p title=\"An attribute\">Two\n   lines</p><!-- a comment here --></body></html>";
  auto w = html_walk(html, nullptr).value();
  EXPECT_EQ(w.segments, (std::vector<std::string>{"Page title", "After the icon", "Fish & chips", "Two lines"}));
  EXPECT_EQ(w.html, html);

  std::vector<std::string> tr{"Tiêu đề", "Sau biểu tượng", "Cá & khoai <tây>"};
  auto r = html_walk(html, &tr).value();
  EXPECT_NE(r.html.find("<title>Tiêu đề</title>"), std::string::npos);
  EXPECT_NE(r.html.find("<svg/>Sau biểu tượng<p>"), std::string::npos);
  EXPECT_NE(r.html.find("<p>Cá &amp; khoai &lt;tây&gt;</p>"), std::string::npos);
  // The node without a translation keeps its own bytes.
  EXPECT_NE(r.html.find("<p title=\"An attribute\">Two\n   lines</p>"), std::string::npos);
  EXPECT_NE(r.html.find("<script>var greeting = 'hello there';</script><pre>keep this text</pre>"), std::string::npos);
  // Reading the rewritten page gives back the translations.
  auto again = html_walk(r.html, nullptr).value();
  EXPECT_EQ(again.segments, (std::vector<std::string>{"Tiêu đề", "Sau biểu tượng", "Cá & khoai <tây>", "Two lines"}));
}

TEST(HtmlWalk, WhitespaceAroundNodeKeptAndTablesInSourceOrder) {
  std::string html = "<table><tr><td>\n  First cell  \n</td><td>Second cell</td></tr></table><p>After table</p>";
  auto w = html_walk(html, nullptr).value();
  EXPECT_EQ(w.segments, (std::vector<std::string>{"First cell", "Second cell", "After table"}));
  std::vector<std::string> tr{"Ô một", "Ô hai", "Sau bảng"};
  auto r = html_walk(html, &tr).value();
  EXPECT_EQ(r.html, "<table><tr><td>\n  Ô một  \n</td><td>Ô hai</td></tr></table><p>Sau bảng</p>");
  // Its own texts give the page back byte for byte.
  EXPECT_EQ(html_walk(html, &w.segments).value().html, html);
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A NUL byte in a page's text is dropped, as the browser's parser drops it.
TEST(HtmlWalk, RawNulBytesLeaveTheText) {
  using namespace std::string_literals;
  auto w = html_walk("<p>Cá\0 khoai</p><p>\0\0</p>"s, nullptr);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->segments, (std::vector<std::string>{"Cá khoai"}));
}

TEST(HtmlWalk, HtmlReferencesWithoutSemicolon) {
  std::string html = "<p>Fish &amp chips &copy2024</p><p>Price &#128;5 &#0;</p>";
  auto w = html_walk(html, nullptr).value();
  EXPECT_EQ(w.segments, (std::vector<std::string>{"Fish & chips ©2024", "Price €5 \uFFFD"}));
  // A translation that keeps the ampersand is written back with one escape.
  std::vector<std::string> tr{"Cá & khoai ©2024"};
  EXPECT_EQ(html_walk(html, &tr).value().html, "<p>Cá &amp; khoai ©2024</p><p>Price &#128;5 &#0;</p>");
}

// A page nested 10^5 deep is refused before the parser (whose work grows with
// the square of the depth) sees it; what pages leave open and a browser
// closes does not count.
TEST(HtmlWalk, DeepPagesRefusedAtOnce) {
  const std::string refused = "html: elements nested deeper than 512 levels";
  for (std::string open : {"<div>", "<b>", "<span class=\"x\">", "<DIV>", "<table><tr><td>", "<svg><g>",
                           "<span><div></span>"}) {  // the end tag is ignored: a div lies above the span
    auto t0 = thread_cpu_time();
    EXPECT_EQ(html_walk(repeat(open, 100000) + "Deep text", nullptr).error(), refused) << open;
    EXPECT_LT(thread_cpu_time() - t0, std::chrono::seconds(2)) << open;
  }
  EXPECT_EQ(html_walk(repeat("<div>", 513) + "Deep text", nullptr).error(), refused);
  auto at_limit = html_walk("<html><body>" + repeat("<div>", 510) + "Deep text", nullptr);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->segments, (std::vector<std::string>{"Deep text"}));

  std::string loose = repeat("<p>Para <b>bold</b> text <br><img src=a.png><input>", 5000) + "<ul>" +
                      repeat("<li>item <a href=x>link</a>", 5000) + "</ul><table>" + repeat("<tr><td>cell<td>cell", 5000) +
                      "</table><dl>" + repeat("<dt>term<dd>meaning", 5000) + "</dl><select>" + repeat("<option>o", 5000) +
                      "</select>" + repeat("<h2>Heading<h3>Sub", 5000) + "<svg>" + repeat("<path d='M0 0'/>", 5000) +
                      "</svg>" + repeat("<div>x</div>", 5000) + "<script>" + repeat("<div>", 5000) + "</script>" +
                      "<!--" + repeat("<div>", 5000) + "--><textarea>" + repeat("<b>", 5000) + "</textarea>" +
                      "<title>" + repeat("<i>", 600) + "</title>" + repeat("<div><span>a</span></div>", 600);
  auto read = html_walk(loose, nullptr);
  EXPECT_TRUE(read) << read.error();
}

// Markup under the depth limit that makes the parser's work grow faster than
// the page is given up at a limit in proportion to the page: formatting
// elements reopened in every paragraph (36 KB of page, 400 MB of tree), and
// 40,000 attributes on one element (seconds of checks for repeated names).
TEST(HtmlWalk, PagesPastTheParsersLimits) {
  std::string reopened = "<p>";
  for (int i = 0; i < 400; ++i) reopened += "<b id=" + std::to_string(i) + ">";
  reopened += repeat("</p><p>x", 4000);
  std::string attrs = "<div";
  for (int i = 0; i < 40000; ++i) attrs += " a" + std::to_string(i);
  attrs += ">x</div>";
  // Each limit on its own.
  auto grown = parse_html(reopened, {size_t{64} << 20, std::chrono::hours(1)});
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error(), "html: the page needs more than 64 MiB to read");
  auto slow = parse_html(attrs, {size_t{1} << 30, std::chrono::milliseconds(100)});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "html: the page takes more than 0.1 s to read");
  // The default limits, whichever a machine meets first.
  auto read = html_walk(reopened, nullptr);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("html: the page ")) << read.error();
  // The densest markup found (72 bytes of tree per byte) stays inside the
  // default limits at a size where the page, not the floor, sets them.
  auto dense = html_walk(repeat("<a> ", 1 << 19), nullptr);
  EXPECT_TRUE(dense) << dense.error();
}

// Office parts nested 2 * 10^5 deep are read and rewritten without recursion.
// What a page may take grows with it up to a ceiling: a 120 MB page is not
// allowed 15 GiB of tree.
TEST(HtmlWalk, LimitsHaveACeiling) {
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    size_t page, bytes;
    std::chrono::seconds cpu;
  } cases[] = {
      {0, 64 * kMiB, std::chrono::seconds(3)},
      {4 * kMiB, 576 * kMiB, std::chrono::seconds(19)},
      {120 * kMiB, 1024 * kMiB, std::chrono::seconds(60)},
      {size_t{1} << 62, 1024 * kMiB, std::chrono::seconds(60)},
  };
  for (const auto& c : cases) {
    auto l = html_limits(c.page);
    EXPECT_EQ(l.max_bytes, c.bytes) << c.page;
    EXPECT_EQ(l.max_cpu, c.cpu) << c.page;
  }
}

TEST(XmlUnits, DeepPartsWalkedWithoutRecursion) {
  std::string xml = "<w:document xmlns:w=\"w\"><w:body><w:p>" + repeat("<w:r>", 200000) + "<w:t>Deep text</w:t>" +
                    repeat("</w:r>", 200000) + "</w:p></w:body></w:document>";
  auto u = xml_units(xml, "w:p", "w:t", nullptr);
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->units, (std::vector<std::string>{"Deep text"}));
  std::vector<std::string> tr{"Văn bản sâu"};
  TextCursor cur{tr};
  auto w = xml_units(xml, "w:p", "w:t", &cur);
  ASSERT_TRUE(w) << w.error();
  EXPECT_NE(w->xml.find("<w:t xml:space=\"preserve\">Văn bản sâu</w:t>"), std::string::npos);
}

const char* kThreeRuns =
    R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Hello </w:t></w:r><w:r><w:t xml:space="preserve">big </w:t></w:r><w:r><w:rPr><w:i/></w:rPr><w:t>world</w:t></w:r></w:p>)"
    R"(<w:p><w:r><w:t>2024</w:t></w:r></w:p><w:p><w:r><w:t>Second &amp; last</w:t></w:r><w:r><w:tab/></w:r></w:p><w:p/></w:body></w:document>)";

TEST(XmlUnits, ThreeRunsIntoFirst) {
  auto u = xml_units(kThreeRuns, "w:p", "w:t", nullptr).value();
  EXPECT_EQ(u.units, (std::vector<std::string>{"Hello big world", "2024", "Second & last"}));
  EXPECT_TRUE(u.xml.empty());

  std::vector<std::string> tr{"Xin chào thế giới", "Thứ hai & <cuối>"};
  TextCursor cur{tr};
  auto w = xml_units(kThreeRuns, "w:p", "w:t", &cur).value();
  EXPECT_EQ(cur.next, 2u);
  EXPECT_EQ(w.xml,
            R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">Xin chào thế giới</w:t></w:r><w:r><w:t xml:space="preserve"></w:t></w:r><w:r><w:rPr><w:i/></w:rPr><w:t></w:t></w:r></w:p>)"
            R"(<w:p><w:r><w:t>2024</w:t></w:r></w:p><w:p><w:r><w:t xml:space="preserve">Thứ hai &amp; &lt;cuối&gt;</w:t></w:r><w:r><w:tab/></w:r></w:p><w:p/></w:body></w:document>)");
  auto again = xml_units(w.xml, "w:p", "w:t", nullptr).value();
  EXPECT_EQ(again.units, (std::vector<std::string>{"Xin chào thế giới", "2024", "Thứ hai & <cuối>"}));
}

TEST(XmlUnits, ExhaustedCursorAndOwnTextsLeaveUnitsAlone) {
  std::vector<std::string> one{"Chỉ một"};
  TextCursor cur{one};
  auto w = xml_units(kThreeRuns, "w:p", "w:t", &cur).value();
  EXPECT_NE(w.xml.find("<w:t>Second &amp; last</w:t>"), std::string::npos);
  // One cursor runs through two parts in a row.
  std::vector<std::string> two{"Một", "Hai"};
  TextCursor shared{two};
  std::string part = "<sst><si><t>Alpha text</t></si></sst>";
  auto a = xml_units(part, "si", "t", &shared).value();
  auto b = xml_units(part, "si", "t", &shared).value();
  EXPECT_EQ(a.xml, "<sst><si><t xml:space=\"preserve\">Một</t></si></sst>");
  EXPECT_EQ(b.xml, "<sst><si><t xml:space=\"preserve\">Hai</t></si></sst>");
  // Given their own texts, parts come back byte for byte.
  auto units = xml_units(kThreeRuns, "w:p", "w:t", nullptr).value().units;
  std::erase_if(units, [](auto& s) { return !translatable(s); });
  TextCursor own{units};
  EXPECT_EQ(xml_units(kThreeRuns, "w:p", "w:t", &own).value().xml, kThreeRuns);
}

TEST(XmlUnits, MalformedIsAnXmlError) {
  auto r = xml_units("<w:p><w:t>open</w:p>", "w:p", "w:t", nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("xml: ")) << r.error();
}

TEST(Csv, ReadAndWriteQuoting) {
  auto rows = csv_read("a,\"b,c\",\"say \"\"hi\"\"\"\r\n\nshort\nx,y,z,w\n", ',');
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"a", "b,c", "say \"hi\""}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"short"}));
  EXPECT_EQ(rows[2].size(), 4u);
  EXPECT_EQ(csv_write(rows, ','), "a,\"b,c\",\"say \"\"hi\"\"\"\nshort\nx,y,z,w\n");
  EXPECT_EQ(csv_write({{"a;b", "c,d"}}, ';'), "\"a;b\";c,d\n");
}

#include <gtest/gtest.h>

#include "library/blocks.h"
#include "library/fixtures.h"
#include "test_support.h"

using docs::TextBlock;
namespace fs = std::filesystem;

namespace {


struct Blocks : ::testing::Test {
  TempDir tmp;
  fs::path file(const std::string& name, const std::string& data) {
    fs::path p = tmp.path / name;
    write_bytes(p, data);
    return p;
  }
};

}  // namespace

TEST(CleanNote, FrontMatterAndMarkup) {
  auto n = docs::clean_note("---\r\ntitle: \"Weekly plan\"\r\ntags: x\r\n---- trailing\n\n\nBody [[Note#Part]] and [[Other|alias]].\r\n![[Embedded]]Kept text\r\nend ^block-1  \r\nno^marker\r\n");
  EXPECT_EQ(n.title, "Weekly plan");
  EXPECT_EQ(n.body, "Body Note and alias.\nKept text\nend\nno^marker\n");

  struct Case {
    const char* in;
    std::optional<std::string> title;
    const char* body;
  } cases[] = {
      {"---\nnever closed\n", std::nullopt, "---\nnever closed\n"},
      {"---\ntitle: A\ntitle:\n---\nx", std::nullopt, "x\n"},
      {"---\ntitle: 'Quoted'\n---\n", "Quoted", ""},
      {"a %%one\nline\n\nthree%% b\n", std::nullopt, "a  b\n"},
      {"---\n---\nbody\n---\nrest\n", std::nullopt, "rest\n"},
  };
  for (auto& c : cases) {
    auto r = docs::clean_note(c.in);
    EXPECT_EQ(r.title, c.title) << c.in;
    EXPECT_EQ(r.body, c.body) << c.in;
  }
}

TEST(MdBlocks, HeadingsTablesCode) {
  auto b = docs::md_blocks("# Top\n## Sub\nPara one\nline two.\n\n| a | b |\n|---|---|\n```\nint x;\n```\n```\n---\n```\n- item\n```\nopen fence\n");
  EXPECT_EQ(b, (std::vector<TextBlock>{head("Top", 1), head("Sub", 2), body("Para one line two."), body("a | b"),
                                       body("int x;"), body("item")}));
}

TEST_F(Blocks, TitleRuleAndFormats) {
  std::string six = "Intro\n\nb\n\nc\n\nd\n\ne\n\n# Six\n";
  std::string seven = "Intro\n\nb\n\nc\n\nd\n\ne\n\nf\n\n# Seven\n";
  EXPECT_EQ(docs::extract_blocks(file("six.md", six)).value().title, "Six");
  EXPECT_EQ(docs::extract_blocks(file("seven.MD", seven)).value().title, std::nullopt);
  EXPECT_EQ(docs::extract_blocks(file("fm.md", "---\ntitle: Plan\n---\n# Other\n")).value().title, "Plan");
  auto txt = docs::extract_blocks(file("fm.txt", "---\ntitle: Plan\n---\n# Other\n")).value();
  EXPECT_EQ(txt.kind, "txt");
  EXPECT_EQ(txt.title, "Other");
  EXPECT_EQ(docs::extract_blocks(file("noext", "x")).error(), "Unsupported format: . (DOCX, XLSX, PDF, MD, TXT, CSV, HTML)");
  auto csv = docs::extract_blocks(file("t.tsv", " a \t\t b \n1\t2\n")).value();
  EXPECT_EQ(csv.kind, "csv");
  EXPECT_EQ(csv.blocks, (std::vector<TextBlock>{body("a | b")}));
}

TEST_F(Blocks, HtmlSkipsNavigationAndKeepsHeadings) {
  auto h = docs::html_blocks(
               "<html><head><title> Site &amp; page </title><script>var x = 'no';</script></head><body>"
               "<nav><a href=/>Home menu</a></nav><h2>Intro</h2><p>Body <b>bold</b> text</p>loose text"
               "<div>Block<br>after break</div><footer>Footer links</footer><form><button>Send it</button></form></body></html>")
               .value();
  EXPECT_EQ(h.title, "Site & page");
  EXPECT_EQ(h.blocks, (std::vector<TextBlock>{head("Intro", 2), body("Body bold text"), body("loose text"), body("Block"),
                                              body("after break")}));
  auto untitled = docs::extract_blocks(file("p.html", "<title></title><h1>Main</h1><p>x y</p>")).value();
  EXPECT_EQ(untitled.title, "Main");
}

// Trees from outside input nested 10^5 deep: a page is refused with a clear
// error, a Word part is read without recursion.
TEST_F(Blocks, DeepPagesAndParts) {
  std::string page, part;
  for (int i = 0; i < 100000; ++i) page += "<div>";
  EXPECT_EQ(docs::extract_blocks(file("deep.html", page + "Deep text")).error(),
            "html: elements nested deeper than 512 levels");
  for (int i = 0; i < 200000; ++i) part += "<w:r>";
  part += "<w:t>Deep text</w:t>";
  for (int i = 0; i < 200000; ++i) part += "</w:r>";
  make_zip(tmp.path / "deep.docx", {{"word/document.xml", docx_document("<w:p>" + part + "</w:p>")}});
  auto e = docs::extract_blocks((tmp.path / "deep.docx").string());
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->blocks, (std::vector<TextBlock>{body("Deep text")}));
}

TEST_F(Blocks, PdfPagesAndHyphens) {
  write_bytes(tmp.path / "a.pdf", make_pdf_bytes({{"An inter-", "national meeting"},
                                                  {},
                                                  {"A well-", "Known name", "", "2024 - 12"}}));
  auto b = docs::pdf_blocks((tmp.path / "a.pdf").string()).value();
  EXPECT_EQ(b, (std::vector<TextBlock>{body("An international meeting", 1), body("A well- Known name", 3)}));
  write_bytes(tmp.path / "digits.pdf", make_pdf_bytes({{"12 34", "", "5.6"}}));
  EXPECT_EQ(docs::pdf_blocks((tmp.path / "digits.pdf").string()).error(),
            "No text found in this PDF (scanned? use an image/OCR instead)");
}

TEST_F(Blocks, DocxPagesStylesAndTitle) {
  auto p = [](std::string style, std::string text) {
    std::string s = style.empty() ? "" : "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
    return "<w:p>" + s + "<w:r><w:t>" + text + "</w:t></w:r></w:p>";
  };
  std::string body_xml = p("Heading1", "Chapter") + p("", "First para") +
                         "<w:p><w:r><w:lastRenderedPageBreak/><w:t>Second</w:t><w:tab/><w:t>para</w:t></w:r></w:p>" +
                         p("berschrift2", "Zwei") + p("Titre3", "Trois") + p("TOCHeading", "Toc") + p("Heading10", "Ten") +
                         p("", "2024") + p("", "-");
  std::vector<std::pair<std::string, std::string>> entries = {
      {"docProps/core.xml", "<cp:coreProperties><dc:title> Core &amp; title </dc:title></cp:coreProperties>"},
      {"word/footnotes.xml", "<w:footnotes>" + p("", "A note") + "</w:footnotes>"},
      {"word/document.xml", docx_document(body_xml)},
  };
  make_zip(tmp.path / "a.docx", entries);
  auto e = docs::extract_blocks((tmp.path / "a.docx").string()).value();
  EXPECT_EQ(e.kind, "docx");
  EXPECT_EQ(e.title, "Chapter");
  EXPECT_EQ(e.blocks, (std::vector<TextBlock>{{"Chapter", 1, 1}, {"First para", 1, std::nullopt}, {"Second para", 2, std::nullopt},
                                              {"Zwei", 2, 2}, {"Trois", 2, 3}, {"Toc", 2, std::nullopt}, {"Ten", 2, std::nullopt},
                                              {"2024", 2, std::nullopt}, body("A note")}));
  // No page breaks: no pages; no heading: the core title.
  entries[2].second = docx_document(p("", "Plain body"));
  make_zip(tmp.path / "b.docx", entries);
  auto plain = docs::extract_blocks((tmp.path / "b.docx").string()).value();
  EXPECT_EQ(plain.blocks[0], body("Plain body"));
  EXPECT_EQ(plain.title, "Core & title");
}

TEST_F(Blocks, XlsxStrings) {
  make_zip(tmp.path / "a.xlsx", {{"xl/worksheets/sheet2.xml", "<w><is><t>Second sheet</t></is></w>"},
                                 {"xl/worksheets/sheet10.xml", "<w><c><v>42</v></c><is><t>Tenth sheet</t></is></w>"},
                                 {"xl/sharedStrings.xml", "<sst><si><t>Shared</t></si><si><t>B12</t></si></sst>"}});
  auto e = docs::extract_blocks((tmp.path / "a.xlsx").string()).value();
  EXPECT_EQ(e.blocks, (std::vector<TextBlock>{body("Shared"), body("Tenth sheet"), body("Second sheet")}));
}

TEST(StyleHeading, Table) {
  EXPECT_EQ(docs::style_heading("Heading1"), 1);
  EXPECT_EQ(docs::style_heading("berschrift2"), 2);
  EXPECT_EQ(docs::style_heading("Titre3"), 3);
  EXPECT_EQ(docs::style_heading("ttulo4"), 4);
  EXPECT_EQ(docs::style_heading("Title"), 1);
  EXPECT_EQ(docs::style_heading("Subtitle"), 2);
  EXPECT_EQ(docs::style_heading("TOCHeading"), std::nullopt);
  EXPECT_EQ(docs::style_heading("Heading10"), std::nullopt);
  EXPECT_EQ(docs::style_heading("Normal"), std::nullopt);
}

TEST_F(Blocks, MarkdownNotesWithEmbeds) {
  fs::create_directories(tmp.path / "vault/.obsidian");
  fs::create_directories(tmp.path / "vault/sub");
  auto put = [&](const std::string& rel, const std::string& text) { write_bytes(tmp.path / "vault" / rel, text); };
  put("sub/Main.md", "# Main\n\n![[Parts#Second]]\n\n![[Items#^pick]]\n\n![[Main]] ![[missing]] ![[pic.png]]\n");
  put("Parts.md", "---\ntitle: Parts\n---\n# First\nNot this\n## Second\nSecond body ![[Main]]\n### Deeper\nStill in\n## Third\nNo\n");
  put("Items.md", "- one\n- picked item ^pick\n- three\n");
  auto e = docs::extract_blocks((tmp.path / "vault/sub/Main.md").string()).value();
  EXPECT_EQ(e.title, "Main");
  EXPECT_EQ(e.blocks, (std::vector<TextBlock>{head("Main", 1), head("Second", 2), body("Second body"), head("Deeper", 3),
                                              body("Still in"), body("picked item")}))
      << ::testing::PrintToString(e.blocks);
  // Outside a vault the embed is only cleaned away.
  auto plain = docs::extract_blocks(file("Loose.md", "Text ![[Parts]] here\n")).value();
  EXPECT_EQ(plain.blocks, (std::vector<TextBlock>{body("Text  here")}));
}

#include <gtest/gtest.h>

#include <httplib.h>

#include "http_support.h"
#include "library/docs.h"
#include "library/fixtures.h"
#include "test_support.h"
#include "util/files.h"

#include <fcntl.h>

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

struct Docs : DocFiles {
  // Opens, saves with `tr`, answers the saved bytes.
  std::string round(const fs::path& p, const Strings& tr, const std::string& out_name) {
    auto info = docs::open(p).value();
    fs::path out = tmp.path / out_name;
    EXPECT_EQ(docs::save(info.id, tr, out).value(), out.string());
    return read(out);
  }
};

std::string zip_entry(const fs::path& p, const std::string& name) {
  int err = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_RDONLY, &err);
  EXPECT_TRUE(za) << p;
  zip_stat_t st;
  std::string out;
  if (zip_stat(za, name.c_str(), 0, &st) == 0) {
    out.resize(st.size);
    zip_file_t* f = zip_fopen(za, name.c_str(), 0);
    zip_fread(f, out.data(), out.size());
    zip_fclose(f);
  } else {
    ADD_FAILURE() << "no entry " << name;
  }
  zip_discard(za);
  return out;
}

Strings zip_names(const fs::path& p) {
  int err = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_RDONLY, &err);
  Strings out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) out.push_back(zip_get_name(za, i, 0));
  zip_discard(za);
  return out;
}

std::string para(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }

}  // namespace

TEST_F(Docs, KindsByExtension) {
  struct Case {
    const char* name;
    const char* kind;
    const char* out_ext;
  } cases[] = {{"a.md", "md", "md"}, {"a.markdown", "md", "markdown"}, {"a.TXT", "txt", "txt"},
               {"a.text", "txt", "text"}, {"a.htm", "html", "html"}, {"a.csv", "csv", "csv"},
               {"a.tsv", "csv", "tsv"}};
  for (auto& c : cases) {
    auto info = docs::open(file(c.name, "Hello there\n"));
    ASSERT_TRUE(info) << c.name << ": " << info.error();
    EXPECT_EQ(info->kind, c.kind) << c.name;
    EXPECT_EQ(info->outExt, c.out_ext) << c.name;
    EXPECT_EQ(info->name, c.name);
  }
  EXPECT_EQ(docs::open(file("noext", "x")).error(), "Unsupported format: . (DOCX, XLSX, PDF, MD, TXT, CSV, HTML)");
  EXPECT_EQ(docs::open(file("a.rtf", "x")).error(), "Unsupported format: .rtf (DOCX, XLSX, PDF, MD, TXT, CSV, HTML)");
  EXPECT_TRUE(docs::open((tmp.path / "missing.md").string()).error().starts_with("read: "));
  EXPECT_TRUE(docs::open(file("bad.txt", "\xff\xfe")).error().starts_with("read: "));
  auto report = docs::open(file("Report.DOCX", "not a zip"));
  EXPECT_TRUE(report.error().starts_with("not a valid Office file: ")) << report.error();
  EXPECT_TRUE(docs::open((tmp.path / "gone.docx").string()).error().starts_with("open: "));
}

// Every translation of a document goes to doc_save in one request, and a
// translation may take twice its source's bytes: a text past half that
// request's cap is refused when it opens, one just under it opens.
TEST_F(Docs, WhatCouldNeverBeSavedIsRefusedOnOpen) {
  std::string para = std::string(990, 'w') + "\n\n";  // 990 bytes of JSON string, 3 of framing
  std::string big, fits;
  for (int i = 0; i < 9000; ++i) big += para;
  for (int i = 0; i < 8400; ++i) fits += para;
  auto refused = docs::open(file("Big.txt", big));
  ASSERT_FALSE(refused) << refused->segments.size() << " segments opened";
  EXPECT_EQ(refused.error(),
            "Big.txt is too large to translate: its text takes 8.5 MiB, at most 8.0 MiB (a save carries its translation in 16 MiB)");
  auto opened = docs::open(file("Fits.txt", fits));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->segments.size(), 8400u);
}

TEST_F(Docs, IdsGrowAndCloseForgets) {
  auto p = file("a.md", "Some text\n");
  auto a = docs::open(p).value(), b = docs::open(p).value();
  EXPECT_EQ(b.id, a.id + 1);
  docs::close(a.id);
  docs::close(a.id);
  docs::close(999999);
  EXPECT_EQ(docs::save(a.id, {}, (tmp.path / "o.md").string()).error(), "document is no longer open");
  EXPECT_TRUE(docs::save(b.id, {}, (tmp.path / "o.md").string()));
  EXPECT_EQ(to_json(b).dump(), fmt::format(R"({{"id":{},"kind":"md","name":"a.md","segments":["Some text"],"outExt":"md"}})", b.id));
}

TEST_F(Docs, CsvCellsAndQuoting) {
  auto p = file("t.csv", "name;price;site\nApple pie;3.50;https://example.com\nPlum cake;4;7\n");
  auto info = docs::open(p).value();
  EXPECT_EQ(info.segments, (Strings{"name", "price", "site", "Apple pie", "Plum cake"}));
  std::string out = round(p, {"tên", "giá", "trang", "Bánh; táo", "Bánh \"mận\""}, "o.csv");
  EXPECT_EQ(out, "tên;giá;trang\n\"Bánh; táo\";3.50;https://example.com\n\"Bánh \"\"mận\"\"\";4;7\n");
  // A tsv is split at tabs whatever its first line holds.
  auto tsv = docs::open(file("t.tsv", "a,b,c\tSecond cell\n")).value();
  EXPECT_EQ(tsv.segments, (Strings{"a,b,c", "Second cell"}));
}

TEST_F(Docs, UntranslatedFilesRewriteIdentical) {
  const std::pair<const char*, const char*> files[] = {
      {"a.md", "# Title\n\nA paragraph on one line.\n- item one\n\n| Name | 42 |\n|---|---|\n```\ncode\n```\n"},
      {"a.csv", "a,b,c\nHello world,2,\"x,y\"\n"},
      {"a.html", "<!DOCTYPE html>\n<html><head><title>T&amp;C</title></head>\n<body><p class=x>Fish &nbsp; chips\n  and peas</p>"
                 "<p>&#39;quoted&#39;</p><br/><img src=\"a.png\" alt=\"Alt text\"></body></html>\n"},
  };
  for (auto& [name, text] : files) {
    auto p = file(name, text);
    EXPECT_EQ(round(p, {}, std::string("out-") + name), text) << name;
  }
  std::string doc = docx_document(para("Hello world") + "<w:p>\n  <w:r><w:t xml:space=\"preserve\"> Two runs </w:t></w:r><w:r><w:t>here</w:t></w:r></w:p>");
  make_zip(tmp.path / "a.docx", docx_entries(doc));
  round(tmp.path / "a.docx", {}, "out.docx");
  EXPECT_EQ(zip_entry(tmp.path / "out.docx", "word/document.xml"), doc);
  EXPECT_EQ(zip_names(tmp.path / "out.docx"), zip_names(tmp.path / "a.docx"));
}

TEST_F(Docs, MarkdownSave) {
  auto p = file("a.md", "# Title\r\n\r\nSome text\r\ncontinues here.");
  auto info = docs::open(p).value();
  EXPECT_EQ(info.segments, (Strings{"Title", "Some text continues here."}));
  EXPECT_EQ(round(p, {"   ", "  Đoạn văn", "extra"}, "o.md"), "# Title\n\n  Đoạn văn\n");
  auto again = docs::open(tmp.path / "o.md").value();
  EXPECT_EQ(again.segments, (Strings{"Title", "Đoạn văn"}));
}

TEST_F(Docs, WordPartsInNameOrderAndThreeRuns) {
  std::string body = docx_document(
      "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Body one </w:t></w:r><w:r><w:t>in </w:t></w:r><w:r><w:rPr><w:i/></w:rPr><w:t>three runs</w:t></w:r></w:p>" +
      para("Body two"));
  auto entries = docx_entries(body);
  entries.insert(entries.begin(), {"word/header1.xml", "<w:hdr xmlns:w=\"w\">" + para("Header text") + "</w:hdr>"});
  entries.push_back({"word/footnotes.xml", "<w:footnotes xmlns:w=\"w\">" + para("A footnote") + "</w:footnotes>"});
  entries.push_back({"word/styles.xml", "<w:styles xmlns:w=\"w\">" + para("Not read") + "</w:styles>"});
  entries.push_back({"word/media/image1.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)});
  make_zip(tmp.path / "d.docx", entries);

  auto info = docs::open(tmp.path / "d.docx").value();
  EXPECT_EQ(info.segments, (Strings{"Body one in three runs", "Body two", "A footnote", "Header text"}));
  round(tmp.path / "d.docx", {"Thân một", "", "Chú thích", "Đầu trang"}, "o.docx");
  fs::path out = tmp.path / "o.docx";
  EXPECT_EQ(zip_names(out), zip_names(tmp.path / "d.docx"));
  std::string doc = zip_entry(out, "word/document.xml");
  EXPECT_NE(doc.find("<w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Thân một</w:t></w:r><w:r><w:t></w:t></w:r><w:r><w:rPr><w:i/></w:rPr><w:t></w:t>"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(para("Body two")), std::string::npos);
  EXPECT_EQ(zip_entry(out, "word/media/image1.png"), entries.back().second);
  EXPECT_EQ(zip_entry(out, "word/styles.xml"), entries[entries.size() - 2].second);
  auto again = docs::open(out).value();
  EXPECT_EQ(again.segments, (Strings{"Thân một", "Body two", "Chú thích", "Đầu trang"}));

  // The file is read again at save time: gone means "open: ...".
  fs::remove(tmp.path / "d.docx");
  EXPECT_TRUE(docs::save(info.id, {}, out.string()).error().starts_with("open: "));
}

TEST_F(Docs, ExcelSheetsByteOrder) {
  std::vector<std::pair<std::string, std::string>> entries;
  entries.push_back({"[Content_Types].xml", "<Types/>"});
  for (int i : {1, 2, 10, 3})
    entries.push_back({fmt::format("xl/worksheets/sheet{}.xml", i),
                       fmt::format("<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>Sheet {} text</t></is></c>"
                                   "<c><v>42</v></c><c><f>SUM(A1:A2)</f><v>3</v></c></row></sheetData></worksheet>",
                                   i)});
  entries.push_back({"xl/sharedStrings.xml", "<sst><si><t>Shared one</t></si><si><r><t>Rich </t></r><r><t>two</t></r></si><si><t>123</t></si></sst>"});
  make_zip(tmp.path / "b.xlsx", entries);
  auto info = docs::open(tmp.path / "b.xlsx").value();
  EXPECT_EQ(info.segments,
            (Strings{"Shared one", "Rich two", "Sheet 1 text", "Sheet 10 text", "Sheet 2 text", "Sheet 3 text"}));
  round(tmp.path / "b.xlsx", {"Chung một", "Hai", "Trang 1", "Trang 10", "Trang 2", "Trang 3"}, "o.xlsx");
  fs::path out = tmp.path / "o.xlsx";
  EXPECT_EQ(zip_entry(out, "xl/sharedStrings.xml"),
            "<sst><si><t xml:space=\"preserve\">Chung một</t></si><si><r><t xml:space=\"preserve\">Hai</t></r><r><t></t></r></si><si><t>123</t></si></sst>");
  EXPECT_EQ(zip_entry(out, "xl/worksheets/sheet10.xml"),
            "<worksheet><sheetData><row><c t=\"inlineStr\"><is><t xml:space=\"preserve\">Trang 10</t></is></c>"
            "<c><v>42</v></c><c><f>SUM(A1:A2)</f><v>3</v></c></row></sheetData></worksheet>");
  // An archive with no Word parts opens with no segments.
  make_zip(tmp.path / "empty.docx", {{"other.txt", "Some words"}});
  EXPECT_TRUE(docs::open(tmp.path / "empty.docx").value().segments.empty());
}

TEST_F(Docs, PdfParagraphsAndSave) {
  write_bytes(tmp.path / "a.pdf", make_pdf_bytes({{"First paragraph line one", "continues here.", "", "Second paragraph."},
                                                  {"Page two text."}}));
  auto info = docs::open(tmp.path / "a.pdf").value();
  EXPECT_EQ(info.kind, "pdf");
  EXPECT_EQ(info.outExt, "md");
  EXPECT_EQ(info.segments, (Strings{"First paragraph line one continues here.", "Second paragraph.", "Page two text."}));
  EXPECT_EQ(round(tmp.path / "a.pdf", {" Đoạn một ", ""}, "o.txt"),
            "Đoạn một\n\nSecond paragraph.\n\nPage two text.\n");
  write_bytes(tmp.path / "blank.pdf", make_pdf_bytes({{"12 34"}}));
  EXPECT_EQ(docs::open(tmp.path / "blank.pdf").error(), "No text found in this PDF (scanned? use an image/OCR instead)");
  EXPECT_TRUE(docs::open(file("bad.pdf", "%PDF-1.4 garbage")).error().starts_with("PDF: "));
}

TEST_F(Docs, WebPages) {
  httplib::Server svr;
  const std::string page = "<html><head><title>Intro page</title></head><body><p>Hello from the web</p></body></html>";
  svr.Get(R"(/docs/intro\.html/?)", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
  svr.Get("/", [&](const httplib::Request&, httplib::Response& res) { res.set_content("<p>Home page</p>", "text/html"); });
  svr.Get("/latin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>Caf\xe9 au lait</p>", "text/html; charset=ISO-8859-1");
  });
  svr.Get("/caps", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<HTML><HEAD></HEAD><BODY>Upper case page</BODY></HTML>", "text/html");
  });
  svr.Get("/moved", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
  int port = svr.bind_to_any_port("127.0.0.1");
  ServerThread running(svr);
  std::string base = fmt::format("http://127.0.0.1:{}", port);

  auto info = must(docs::open_url(base + "/docs/intro.html/"));
  EXPECT_EQ(info.name, "intro.html");
  EXPECT_EQ(info.segments, (Strings{"Intro page", "Hello from the web"}));
  auto out = tmp.path / "p.html";
  must(docs::save(info.id, {"Trang giới thiệu", "Xin chào"}, out));
  EXPECT_EQ(read(out), "<html><head><base href=\"" + base +
                           "/docs/intro.html/\"><title>Trang giới thiệu</title></head><body><p>Xin chào</p></body></html>");

  EXPECT_EQ(must(docs::open_url(base + "/latin")).segments, (Strings{"Café au lait"}));
  auto caps = must(docs::open_url(base + "/caps"));
  must(docs::save(caps.id, {}, out));
  EXPECT_EQ(read(out).find("<base"), std::string::npos);
  EXPECT_EQ(docs::open_url(base + "/nothing").error(), "fetch " + base + "/nothing: HTTP 404 Not Found");
  EXPECT_TRUE(docs::open_url(base + "/moved").error().starts_with("fetch: ")) << docs::open_url(base + "/moved").error();
  EXPECT_EQ(must(docs::open_url(base)).name, fmt::format("127.0.0.1:{}", port));

  // A page address with a quote cannot break out of the base attribute.
  auto q = must(docs::open_url(base + "/docs/intro.html?a=\"><script>"));
  must(docs::save(q.id, {}, out));
  EXPECT_NE(read(out).find("<base href=\"" + base + "/docs/intro.html?a=&quot;&gt;&lt;script&gt;\">"), std::string::npos);
}

// Pages whose charset only their bytes tell: a byte order mark, else the
// header's charset, else a <meta> among the first 1024 bytes, else UTF-8;
// Latin-1 and ASCII labels read as windows-1252, as browsers read them.
TEST_F(Docs, PageCharsetsAsBrowsersChooseThem) {
  httplib::Server svr;
  struct Page {
    const char* path;
    std::string body;
    const char* content_type;
    const char* segment;
  };
  const std::string text1252 = "<p>Caf\xe9 \x80" "5 \x93quoted\x94</p>";
  const std::vector<Page> pages = {
      {"/meta-charset", "<html><head><meta charset=\"windows-1252\"></head><body>" + text1252 + "</body></html>",
       "text/html", "Café €5 “quoted”"},
      {"/meta-latin1", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">" + text1252,
       "text/html", "Café €5 “quoted”"},
      {"/meta-unquoted", "<!-- <meta charset=koi8-r> --><META CHARSET=latin1>" + text1252, "text/html",
       "Café €5 “quoted”"},
      {"/header-latin1", text1252, "text/html; charset=ISO-8859-1", "Café €5 “quoted”"},
      {"/header-wins", "<meta charset=windows-1252><p>Caf\xc3\xa9 au lait</p>", "text/html; charset=utf-8",
       "Café au lait"},
      {"/bom", std::string("\xff\xfe<\0p\0>\0C\0a\0f\0\xe9\0<\0/\0p\0>\0", 24), "text/html; charset=windows-1252", "Café"},
      {"/too-late", "<!--" + std::string(1100, ' ') + "--><meta charset=windows-1252><p>Caf\xe9 au lait</p>",
       "text/html", "Caf\uFFFD au lait"},
      {"/none", "<p>Caf\xc3\xa9 au lait</p>", "text/html", "Café au lait"},
  };
  for (const Page& p : pages)
    svr.Get(p.path, [&p](const httplib::Request&, httplib::Response& res) { res.set_content(p.body, p.content_type); });
  int port = svr.bind_to_any_port("127.0.0.1");
  ServerThread running(svr);
  std::string base = fmt::format("http://127.0.0.1:{}", port);
  for (const Page& p : pages) {
    auto info = docs::open_url(base + p.path);
    ASSERT_TRUE(info) << p.path << ": " << info.error();
    EXPECT_EQ(info->segments, (Strings{p.segment})) << p.path;
  }
  // The copy we save is UTF-8 and says so.
  auto info = must(docs::open_url(base + "/meta-charset"));
  auto out = tmp.path / "p.html";
  must(docs::save(info.id, {"Cà phê €5 “trích”"}, out));
  EXPECT_NE(read(out).find("<meta charset=\"utf-8\">"), std::string::npos) << read(out);
  EXPECT_NE(read(out).find("<p>Cà phê €5 “trích”</p>"), std::string::npos) << read(out);
}

// A page nested 10^5 deep answers an error; the page after it opens.
TEST_F(Docs, DeepPageRefused) {
  httplib::Server svr;
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += "Deep text";
  svr.Get("/deep", [&](const httplib::Request&, httplib::Response& res) { res.set_content(deep, "text/html"); });
  int port = svr.bind_to_any_port("127.0.0.1");
  ServerThread running(svr);
  EXPECT_EQ(docs::open_url(fmt::format("http://127.0.0.1:{}/deep", port)).error(),
            "html: elements nested deeper than 512 levels");
  EXPECT_EQ(docs::open(file("deep.html", deep)).error(), "html: elements nested deeper than 512 levels");
}

TEST_F(Docs, SavingOverTheSourceReplacesItWhole) {
  auto p = file("same.md", "Hello there\n");
  auto info = docs::open(p).value();
  EXPECT_TRUE(docs::save(info.id, {"Xin chào"}, p));
  EXPECT_EQ(read(p), "Xin chào\n");
  make_zip(tmp.path / "same.docx", docx_entries(docx_document(para("Hello there"))));
  auto d = docs::open(tmp.path / "same.docx").value();
  EXPECT_TRUE(docs::save(d.id, {"Xin chào"}, tmp.path / "same.docx"));
  EXPECT_EQ(docs::open(tmp.path / "same.docx").value().segments, (Strings{"Xin chào"}));
  EXPECT_TRUE(docs::save(d.id, {}, (tmp.path / "no-such-dir" / "x.docx").string()).error().starts_with("create "));
}

#include <sys/wait.h>
#include <unistd.h>

namespace {
// Runs a program with an argument list; its exit status, or -1.
int run(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) < 0) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
}  // namespace

// The saved copy is a Word file an office suite opens and shows translated.
TEST_F(Docs, SavedWordFileOpensInLibreOffice) {
  ASSERT_EQ(run({"sh", "-c", "command -v soffice"}), 0) << "LibreOffice is needed (scripts/install-deps.sh installs it)";
  make_zip(tmp.path / "in.docx",
           docx_entries(docx_document("<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Good </w:t></w:r><w:r><w:t>morning</w:t></w:r></w:p>" +
                                      para("See you soon"))));
  round(tmp.path / "in.docx", {"Chào buổi sáng", "Hẹn sớm gặp lại"}, "out.docx");
  std::string profile = "-env:UserInstallation=file://" + (tmp.path / "profile").string();
  ASSERT_EQ(run({"soffice", profile, "--headless", "--convert-to", "txt:Text", "--outdir", tmp.path.string(),
                 (tmp.path / "out.docx").string()}),
            0);
  std::string text = read(tmp.path / "out.txt");
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  EXPECT_EQ(text, "Chào buổi sáng\nHẹn sớm gặp lại\n");
}

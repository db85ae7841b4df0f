// Documents as other programs write them (python-docx, openpyxl, pages with
// a byte order mark, markup after </body>, legacy charsets, large media),
// and what we save read back by independent readers: an HTML5 parser
// (html5lib) and LibreOffice.
#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "http_support.h"
#include "library/blocks.h"
#include "library/docs.h"
#include "library/fixtures.h"
#include "test_support.h"
#include "util/files.h"
#include "util/process.h"

#include <fcntl.h>

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

const std::string kFixtures = std::string(PARLAVO_LIBRARY_TESTS) + "/doc_fixtures.py";

// Runs a tool the tests need (installed by scripts/install-deps.sh); its
// standard output, or a test failure.
std::string tool(const std::string& program, const Strings& args) {
  auto r = util::run_process(program, args, {.search_path = true});
  if (!r) {
    ADD_FAILURE() << program << " could not be started (scripts/install-deps.sh installs it): " << std::strerror(r.error());
    return "";
  }
  EXPECT_EQ(r->status, 0) << program << " " << (args.empty() ? "" : args[0]) << ": " << r->err;
  return r->out;
}

std::string fixture(const Strings& args) {
  Strings all{kFixtures};
  all.insert(all.end(), args.begin(), args.end());
  return tool("/usr/bin/python3", all);
}

struct Tree {
  Strings tags, texts;
};
// The page as an HTML5 parser of another project sees it.
Tree html5_tree(const fs::path& p) {
  auto j = nlohmann::json::parse(fixture({"html-tree", p.string()}), nullptr, false);
  if (j.is_discarded()) return {};
  return {j["tags"].get<Strings>(), j["texts"].get<Strings>()};
}

struct RealDocs : DocFiles {
  // LibreOffice's text of a saved file: "txt:Text" for Word, "csv" for a sheet.
  std::string office_text(const fs::path& p, const std::string& filter, const std::string& ext) {
    std::string profile = "-env:UserInstallation=file://" + (tmp.path / "lo-profile").string();
    fs::path outdir = tmp.path / "lo-out";
    tool("soffice", {profile, "--headless", "--convert-to", filter, "--outdir", outdir.string(), p.string()});
    fs::path out = outdir / (p.stem().string() + "." + ext);
    auto text = util::read_file(out);
    if (!text) {
      ADD_FAILURE() << "LibreOffice did not read " << p;
      return "";
    }
    std::string s = std::move(*text);
    if (s.starts_with("\xEF\xBB\xBF")) s.erase(0, 3);
    return s;
  }
};

}  // namespace

// Markup the parser ignored (after </body>, after a byte order mark, a stray
// end tag) is neither a segment nor text of a block, and is saved byte for
// byte; an HTML5 parser reads the saved page with the source's elements and
// the translations as its text.
TEST_F(RealDocs, HtmlMarkupIsNeverText) {
  struct Case {
    std::string html;
    Strings segments;
    Strings translations;
    std::string saved;
  } cases[] = {
      {"<!DOCTYPE html>\n<html><head><title>Page</title></head><body><p>Hello world</p>\n</body>\n</html>\n",
       {"Page", "Hello world"},
       {"Trang", "Xin chào"},
       "<!DOCTYPE html>\n<html><head><title>Trang</title></head><body><p>Xin chào</p>\n</body>\n</html>\n"},
      {"<html><body><p>Last words</p></body> </html>",
       {"Last words"},
       {"Lời cuối"},
       "<html><body><p>Lời cuối</p></body> </html>"},
      {"\xEF\xBB\xBF<!DOCTYPE html><html><body><p>After the mark</p></body></html>",
       {"After the mark"},
       {"Sau dấu"},
       "\xEF\xBB\xBF<!DOCTYPE html><html><body><p>Sau dấu</p></body></html>"},
      {"<html><body><p>one</foo>two</p></body></html>",
       {"one", "two"},
       {"một", "hai"},
       "<html><body><p>một</foo>hai</p></body></html>"},
      {"<p>Tea <b class='x>y'>and</b> cake</p><html lang=vi><p>Late text</p>",
       {"Tea", "and", "cake", "Late text"},
       {"Trà", "và", "bánh", "Chữ muộn"},
       "<p>Trà <b class='x>y'>và</b> bánh</p><html lang=vi><p>Chữ muộn</p>"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.html);
    fs::path in = file(fmt::format("page{}.html", n), c.html), out = tmp.path / fmt::format("saved{}.html", n);
    ++n;
    auto info = must(docs::open(in));
    EXPECT_EQ(info.segments, c.segments);
    EXPECT_EQ(must(docs::save(info.id, c.translations, out)), out.string());
    EXPECT_EQ(read(out), c.saved);
    Tree before = html5_tree(in), after = html5_tree(out);
    EXPECT_EQ(after.tags, before.tags);
    EXPECT_FALSE(after.tags.empty());
    EXPECT_EQ(before.texts.size(), after.texts.size());
    for (const std::string& t : after.texts) EXPECT_EQ(t.find('<'), std::string::npos) << t;

    // The library reads the same text, and no markup.
    auto blocks = must(docs::html_blocks(c.html));
    std::string all;
    for (auto& b : blocks.blocks) all += b.text + "\n";
    for (const std::string& s : c.segments)
      if (s != "Page") {
        EXPECT_NE(all.find(s), std::string::npos) << all;
      }
    EXPECT_EQ(all.find('<'), std::string::npos) << all;
    EXPECT_EQ(all.find("\xEF\xBB\xBF"), std::string::npos);
  }
  // A stray end tag inside a word leaves the word whole for the library.
  EXPECT_EQ(must(docs::html_blocks("<p>one</foo>two</p>")).blocks, (std::vector<docs::TextBlock>{body("onetwo")}));
}

// Every HTML5 named reference is read as its character and written as it.
TEST_F(RealDocs, HtmlNamedReferences) {
  fs::path in = file("named.html", "<p>Caf&eacute; cr&egrave;me &copy; Ch&acirc;teau&nbsp;Neuf &bogus;</p><p>Tom &amp; Jerry</p>");
  auto info = must(docs::open(in));
  EXPECT_EQ(info.segments, (Strings{"Café crème © Château Neuf &bogus;", "Tom & Jerry"}));
  fs::path out = tmp.path / "named.out.html";
  must(docs::save(info.id, {"Cà phê kem © Lâu đài", ""}, out));
  EXPECT_EQ(read(out), "<p>Cà phê kem © Lâu đài</p><p>Tom &amp; Jerry</p>");
  EXPECT_EQ(html5_tree(out).texts, (Strings{"Cà phê kem © Lâu đài", "Tom & Jerry"}));
  EXPECT_EQ(must(docs::html_blocks("<p>&Eacute;t&eacute; &frac12; &hellip;</p>")).blocks,
            (std::vector<docs::TextBlock>{body("Été ½ …")}));
}

// A byte order mark is read past in CSV and Markdown and written back.
TEST_F(RealDocs, ByteOrderMarkReadPastAndKept) {
  const std::string bom = "\xEF\xBB\xBF";
  auto csv = file("bom.csv", bom + "Name,Price\r\nApple pie,3\r\n");
  auto info = must(docs::open(csv));
  EXPECT_EQ(info.segments, (Strings{"Name", "Price", "Apple pie"}));
  fs::path out = tmp.path / "bom.out.csv";
  must(docs::save(info.id, {"Tên", "Giá", "Bánh táo"}, out));
  EXPECT_EQ(read(out), bom + "Tên,Giá\nBánh táo,3\n");

  auto md = file("bom.md", bom + "# Title\n\nSome text.\n");
  auto minfo = must(docs::open(md));
  EXPECT_EQ(minfo.segments, (Strings{"Title", "Some text."}));
  must(docs::save(minfo.id, {"Tiêu đề", "Văn bản."}, tmp.path / "bom.out.md"));
  EXPECT_EQ(read(tmp.path / "bom.out.md"), bom + "# Tiêu đề\n\nVăn bản.\n");

  // The library reads the heading as a heading, front matter as front matter.
  auto e = must(docs::extract_blocks(md.string()));
  EXPECT_EQ(e.blocks, (std::vector<docs::TextBlock>{head("Title", 1), body("Some text.")}));
  EXPECT_EQ(must(docs::extract_blocks(file("fm.md", bom + "---\ntitle: Plan\n---\nBody\n").string())).title, "Plan");
  EXPECT_EQ(must(docs::extract_blocks(csv.string())).blocks,
            (std::vector<docs::TextBlock>{body("Name | Price"), body("Apple pie | 3")}));
}

// A named pipe (or any file that is not a regular file) answers at once,
// for every format, opened or extracted.
TEST_F(RealDocs, NamedPipeNeverBlocks) {
  for (std::string name : {"p.md", "p.csv", "p.html", "p.docx", "p.xlsx", "p.pdf"}) {
    fs::path fifo = tmp.path / name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (bool extract : {false, true}) {
      SCOPED_TRACE(name + (extract ? " extracted" : " opened"));
      auto answer = std::async(std::launch::async, [&]() -> std::string {
        if (extract) {
          auto r = docs::extract_blocks(fifo.string());
          return r ? "" : r.error();
        }
        auto r = docs::open(fifo.string());
        return r ? "" : r.error();
      });
      if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "blocked on a named pipe";
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the blocked reader go
        answer.wait();
        if (fd >= 0) ::close(fd);
        continue;
      }
      EXPECT_NE(answer.get().find("not a regular file"), std::string::npos);
    }
  }
}

namespace {
zip_int64_t entry_size(const fs::path& p, const std::string& name) {
  int err = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) return -1;
  zip_stat_t st;
  zip_int64_t size = zip_stat(za, name.c_str(), 0, &st) == 0 ? static_cast<zip_int64_t>(st.size) : -1;
  zip_discard(za);
  return size;
}
}  // namespace

// Control characters in a translation are not written into Word or Excel
// XML, which would make a file no reader opens; LibreOffice reads both.
TEST_F(RealDocs, ControlCharactersNeverReachOfficeXml) {
  fs::path in = tmp.path / "made.docx", out = tmp.path / "ctl.docx";
  fixture({"docx", in.string(), "Good morning", "See you soon"});
  auto info = must(docs::open(in));
  EXPECT_EQ(info.segments, (Strings{"Good morning", "See you soon"}));
  must(docs::save(info.id, {"Chào\x01 buổi\x0b sáng\x1f", "Hẹn\uFFFE gặp\x08 lại"}, out));
  EXPECT_EQ(office_text(out, "txt:Text", "txt"), "Chào buổi sáng\nHẹn gặp lại\n");

  fs::path xin = tmp.path / "made.xlsx", xout = tmp.path / "ctl.xlsx";
  fixture({"xlsx", xin.string(), "Apple pie", "Plum cake"});
  auto x = must(docs::open(xin));
  EXPECT_EQ(x.segments, (Strings{"Apple pie", "Plum cake"}));
  must(docs::save(x.id, {"Bánh\x02 táo", "Bánh\x1b mận"}, xout));
  EXPECT_EQ(office_text(xout, "csv:Text - txt - csv (StarCalc):44,34,76", "csv"), "Bánh táo,1\nBánh mận,2\n");
}

// A Word file with a 300 MB video saves: the video is copied through as it
// was stored, never inflated; a text part above the entry limit is refused
// when the file is opened, by name.
TEST_F(RealDocs, LargeMediaCopiedThrough) {
  fs::path in = tmp.path / "video.docx", out = tmp.path / "video.vi.docx";
  fixture({"media-docx", in.string(), "300", "A talk with a video"});
  auto info = must(docs::open(in));
  EXPECT_EQ(info.segments, (Strings{"A talk with a video"}));
  EXPECT_EQ(must(docs::save(info.id, {"Bài nói có video"}, out)), out.string());
  EXPECT_EQ(entry_size(out, "word/media/video1.mp4"), 314572800);
  EXPECT_LT(fs::file_size(out), 4u << 20);
  EXPECT_EQ(must(docs::open(out)).segments, (Strings{"Bài nói có video"}));
  EXPECT_EQ(office_text(out, "txt:Text", "txt"), "Bài nói có video\n");

  fs::path big = tmp.path / "bigtext.docx";
  fixture({"padded-docx", big.string(), "260", "1", "text"});
  auto refused = docs::open(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "word/header1.xml: entry of 272629894 bytes is larger than the limit of 256 MiB");
}

// The text parts read from one file are capped in total, and only the parts
// that hold text are kept while the document is open.
TEST_F(RealDocs, OfficeTextPartsCappedAndOnlyTextKept) {
  // Three parts of 90 MiB, each under the limit of one entry: the third
  // takes the total past it.
  fs::path three = tmp.path / "three.docx";
  fixture({"padded-docx", three.string(), "90", "3", "text"});
  auto refused = docs::open(three);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "word/header3.xml: the text parts of this file are larger than the limit of 256 MiB in total");

  // Blank parts past 64 KiB; how little of them the running program holds
  // is measured in the library's process test.
  fs::path blank = tmp.path / "blank.docx";
  fixture({"padded-docx", blank.string(), "1", "2", "blank"});
  auto info = must(docs::open(blank));
  EXPECT_EQ(info.segments, (Strings{"Body text"}));
  auto doc = docs::find(info.id);
  ASSERT_TRUE(doc);
  const auto& parts = std::get<docs::OfficeSource>(doc->source).parts;
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].first, "word/document.xml");
  fs::path out = tmp.path / "blank.vi.docx";
  must(docs::save(info.id, {"Thân bài"}, out));
  EXPECT_EQ(entry_size(out, "word/header1.xml"), entry_size(blank, "word/header1.xml"));
  EXPECT_EQ(office_text(out, "txt:Text", "txt"), "Thân bài\n");
}

// A page fetched in a legacy charset is saved in UTF-8 and says so: an HTML5
// parser, which goes by the declaration, reads the words right.
TEST_F(RealDocs, FetchedLegacyCharsetDeclaredAsWritten) {
  httplib::Server svr;
  svr.Get("/meta", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head><meta charset=\"windows-1252\"><title>Caf\xe9</title></head>"
                    "<body><p>Cr\xe8me br\xfb" "l\xe9" "e</p></body></html>",
                    "text/html; charset=windows-1252");
  });
  svr.Get("/equiv", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head><META HTTP-EQUIV='Content-Type' CONTENT='text/html; Charset=ISO-8859-1'></head>"
                    "<body><p>Na\xef" "ve fa\xe7" "ade</p></body></html>",
                    "text/html; charset=ISO-8859-1");
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  ServerThread running(svr);
  std::string base = fmt::format("http://127.0.0.1:{}", port);

  struct Case {
    const char* path;
    Strings segments;
    std::string declared;
  } cases[] = {
      {"/meta", {"Café", "Crème brûlée"}, "<meta charset=\"utf-8\">"},
      {"/equiv", {"Naïve façade"}, "<META HTTP-EQUIV='Content-Type' CONTENT='text/html; Charset=utf-8'>"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto info = must(docs::open_url(base + c.path));
    EXPECT_EQ(info.segments, c.segments);
    fs::path out = tmp.path / "page.html";
    must(docs::save(info.id, {}, out));
    std::string saved = read(out);
    EXPECT_NE(saved.find(c.declared), std::string::npos) << saved;
    EXPECT_EQ(html5_tree(out).texts, c.segments);
  }
}

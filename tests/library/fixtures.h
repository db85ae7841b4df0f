// Documents made by the tests: ZIP archives (DOCX, XLSX) and small PDFs.
#pragma once

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.h"
#include "util/files.h"
#include "util/result.h"

// The value, or a test failure with the error and a default value.
template <class T>
T must(Result<T> r) {
  // Moves the value out, so a type that cannot be copied works too. The error path below needs T
  // to be default constructible.
  if (r) return std::move(*r);
  // ADD_FAILURE records the failure and lets the test run on, so later checks see an empty T.
  // FAIL() would not compile here, because it returns without a value.
  ADD_FAILURE() << r.error();
  return T{};
}

// Writes a ZIP archive with the entries in the order given.
inline void make_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (auto& [name, data] : entries) {
    // libzip keeps a pointer to these bytes instead of copying them, and the final 0 tells it not
    // to free them. They are read during zip_close, so `entries` has to outlive that call; looping
    // by reference keeps the pointers on the caller's strings.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  // The archive is written to disk here; until then the entries are only registered.
  zip_close(za);
}

// Puts `body` between the body tags unescaped, so callers pass finished WordprocessingML, with
// characters such as & already written as references.
inline std::string docx_document(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         "\n"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         body + "</w:body></w:document>";
}

// A Word archive with the parts LibreOffice needs to open it.
inline std::vector<std::pair<std::string, std::string>> docx_entries(const std::string& document_xml) {
  // The part name word/document.xml appears three times, as content type override, relationship
  // target and entry name, and the three have to agree for a reader to find the text.
  return {
      {"[Content_Types].xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)"},
      {"_rels/.rels",
       R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)"},
      {"word/document.xml", document_xml},
  };
}

// A PDF whose pages hold lines of Helvetica text; an empty line leaves a gap
// (a new paragraph).
inline std::string make_pdf_bytes(const std::vector<std::vector<std::string>>& pages) {
  // The object at index i gets number i + 1 in the file. References below are literal numbers, so
  // the order of the push_back calls is part of the format.
  std::vector<std::string> objs;  // objects 1..n
  size_t n_pages = pages.size();
  // 1: catalog, 2: pages, 3: font, then per page: page object, content stream.
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // Page i is object 4 + 2i and its content stream 5 + 2i. Two pages give "4 0 R 6 0 R ", with
  // streams 5 and 7.
  for (size_t i = 0; i < n_pages; ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  objs.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n_pages));
  // The font reads one byte per character as WinAnsi, so UTF-8 text beyond ASCII would come out as
  // several wrong characters.
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (size_t i = 0; i < n_pages; ++i) {
    objs.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents {} 0 R >>",
        5 + 2 * i));
    std::string content = "BT /F1 12 Tf 72 740 Td 14 TL\n";
    for (const std::string& line : pages[i]) {
      if (line.empty()) {
        // Td counts from the start of the current line, which T* has already moved down 14 points.
        // The next baseline is therefore 44 points below the last text instead of 14.
        content += "0 -30 Td\n";
        continue;
      }
      std::string esc;
      for (char c : line) {
        // Parentheses delimit a PDF string and the backslash escapes, so all three need a
        // backslash in front.
        if (c == '(' || c == ')' || c == '\\') esc += '\\';
        esc += c;
      }
      content += fmt::format("({}) Tj T*\n", esc);
    }
    content += "ET";
    objs.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
  }
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    // Taken before the object is appended, since the xref table needs the byte where "N 0 obj"
    // begins.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objs[i]);
  }
  size_t xref = out.size();
  // Entry 0 heads the list of free objects, hence the + 1: one page makes five objects and a size
  // of 6.
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objs.size() + 1);
  // An xref entry is exactly 20 bytes, counting the space before the newline; readers use that to
  // jump to an entry.
  for (size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objs.size() + 1, xref);
  return out;
}

// The temporary stream closes at the end of the statement, so the file can be read back as soon as
// this returns.
inline void write_bytes(const std::filesystem::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Tests over documents written into a temporary folder.
struct DocFiles : ::testing::Test {
  // GoogleTest builds a new fixture object for each test, so tests do not see one another's files.
  TempDir tmp;
  std::filesystem::path file(const std::string& name, const std::string& data) {
    std::filesystem::path p = tmp.path / name;
    write_bytes(p, data);
    return p;
  }
  std::string read(const std::filesystem::path& p) { return util::read_file(p).value(); }
};

#include <ostream>

#include "library/blocks.h"
#include "library/text_measures.h"

namespace docs {
// GoogleTest finds PrintTo through the argument's namespace, so it has to stay in docs.
// std::to_string shows a heading level as a number, even one held as a uint8_t, which a stream
// would print as a character.
inline void PrintTo(const TextBlock& b, std::ostream* os) {
  *os << "{\"" << b.text << "\", page " << (b.page ? std::to_string(*b.page) : "-") << ", heading "
      << (b.heading ? std::to_string(*b.heading) : "-") << "}";
}
}  // namespace docs

// Blocks for the extraction and chunking tests.
inline docs::TextBlock body(std::string t, std::optional<uint32_t> page = std::nullopt) {
  return {std::move(t), page, std::nullopt};
}
inline docs::TextBlock head(std::string t, uint8_t level) { return {std::move(t), std::nullopt, level}; }

namespace library {
inline void PrintTo(const Chunk& c, std::ostream* os) {
  *os << "{idx " << c.idx << ", \"" << c.text << "\", page " << (c.page ? std::to_string(*c.page) : "-") << "-"
      << (c.pageEnd ? std::to_string(*c.pageEnd) : "-") << ", heading " << c.heading.value_or("-") << "}";
}
}  // namespace library

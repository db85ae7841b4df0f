/*
 * Opens files and web pages as lists of translatable segments and later writes copies with the
 * translations in place. open and open_url build a Source and its segments, store registers both
 * under a new id, and save looks that id up and rebuilds the format from the Source. Translations
 * are matched to segments by position alone, so opening and saving must visit the texts in the
 * same order. A mutex guards the registry, but its documents are shared and const, so a save works
 * without holding the lock.
 */
#include "library/docs.h"

#include "host/bridge.h"

#include <algorithm>
#include <filesystem>

#include "util/files.h"
#include "util/record.h"
#include "util/text.h"

namespace docs {

namespace {

std::mutex g_docs_mu;
std::optional<std::map<uint64_t, std::shared_ptr<const Doc>>> g_docs;  // created by the first store
// Ids start at 1, so the first one handed out already differs from DocInfo's default of 0. Being
// atomic, the counter needs no lock.
std::atomic<uint64_t> g_next{1};

// A file name may hold bytes that are not UTF-8; the round trip through code points yields a name
// that can go into JSON.
std::string lossy(const std::string& s) { return util::encode_utf8(util::decode_utf8(s)); }

std::vector<std::string> translatable_only(std::vector<std::string> units) {
  std::erase_if(units, [](const std::string& u) { return !translatable(u); });
  return units;
}

// Segments of a PDF: paragraphs (split at blank lines) with whitespace collapsed.
Result<std::vector<std::string>> pdf_segments(const std::string& path) {
  auto pages = pdf_pages(path);
  if (!pages) return Err("PDF: {}", pages.error());
  std::string all;
  for (auto& p : *pages) {
    // The blank line makes a page end also end a paragraph: pages "A\n\nB" and "C" split into A, B
    // and C. A paragraph that runs over a page end becomes two segments.
    if (!all.empty()) all += "\n\n";
    all += p;
  }
  std::vector<std::string> segs;
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t cut = all.find("\n\n", pos);
    std::string piece = collapse_ws(std::string_view(all).substr(pos, cut == std::string::npos ? std::string::npos : cut - pos));
    if (translatable(piece)) segs.push_back(std::move(piece));
    if (cut == std::string::npos) break;
    pos = cut + 2;
  }
  if (segs.empty()) return Err("No text found in this PDF (scanned? use an image/OCR instead)");
  return segs;
}

// The output texts: the translation where it holds more than whitespace.
std::vector<std::string> output_texts(const std::vector<std::string>& segments, const std::vector<std::string>& tr) {
  std::vector<std::string> out;
  out.reserve(segments.size());
  // Gives exactly one text per segment, whatever arrives: segments A, B, C with translations "x"
  // and " " give x, B, C, and surplus translations are ignored.
  for (size_t i = 0; i < segments.size(); ++i)
    out.push_back(i < tr.size() && !util::trim(tr[i]).empty() ? tr[i] : segments[i]);
  return out;
}

Status write_text(const std::string& path, std::string_view data) {
  if (auto w = util::write_atomic(path, data); !w) return Err("write: {}", w.error());
  return Ok();
}

// `<base href>` after the first head tag of a fetched page, so its relative
// links still resolve; the address is escaped as an attribute value.
std::string with_base(std::string html, const std::string& base) {
  // Looking for the closing bracket or a space after "head" keeps <header> from matching. The
  // search is case-sensitive, and a page without a match comes back unchanged.
  size_t at = html.find("<head>");
  if (at == std::string::npos) at = html.find("<head ");
  if (at == std::string::npos) return html;
  size_t gt = html.find('>', at);
  size_t insert_at = gt == std::string::npos ? at : gt + 1;
  html.insert(insert_at, fmt::format("<base href=\"{}\">", escape_chars(base, "&\"<>")));
  return html;
}

}  // namespace

Result<std::string> read_bytes(const std::string& path, uint64_t max_bytes) {
  auto data = util::read_regular_file(path, max_bytes, kMaxReadTime);
  if (!data) return Err("read: {}", data.error());
  return std::move(*data);
}

Result<std::string> read_text(const std::string& path, uint64_t max_bytes) {
  std::string data = TRY(read_bytes(path, max_bytes));
  // Other encodings are refused, not repaired, so a Markdown, text, CSV or HTML file must be UTF-8
  // to open.
  if (!util::valid_utf8(data)) return Err("read: stream did not contain valid UTF-8");
  return data;
}

namespace {
constexpr util::Field<DocInfo> kDocInfoFields[] = {
    util::write_only<&DocInfo::id>("id"),
    util::write_only<&DocInfo::kind>("kind"),
    util::write_only<&DocInfo::name>("name"),
    util::write_only<&DocInfo::segments>("segments"),
    util::write_only<&DocInfo::outExt>("outExt"),
};
}  // namespace

util::Json to_json(const DocInfo& d) { return util::write_record(d, kDocInfoFields); }

namespace {
// Bytes of the segments as a JSON array of strings.
uint64_t json_bytes(const std::vector<std::string>& segments) {
  uint64_t n = 2;
  for (const auto& s : segments) {
    n += 3;
    for (unsigned char c : s) n += c == '"' || c == '\\' ? 2 : c < 0x20 ? 6 : 1;
  }
  return n;
}
}  // namespace

Result<DocInfo> store(Source source, std::vector<std::string> segments, std::string kind, std::string name,
                      std::string out_ext) {
  // A document that opens must save: refused here, by name, what a save of
  // its translation could not carry.
  static_assert(kMaxOpenTextBytes * kTranslationGrowth + kSaveFieldBytes <= host::kMaxBodyBytes);
  // The limit is (16 MiB - 64 KiB) / 2 = 8,355,840 bytes. Doubled, with the 64 KiB added back, it
  // comes to exactly 16 MiB.
  if (uint64_t need = json_bytes(segments); need > kMaxOpenTextBytes)
    return Err("{} is too large to translate: its text takes {:.1f} MiB, at most {:.1f} MiB (a save carries its "
               "translation in {} MiB)",
               name, need / 1048576.0, kMaxOpenTextBytes / 1048576.0, host::kMaxBodyBytes >> 20);
  uint64_t id = g_next.fetch_add(1);
  // The segments are copied here, before the Doc below takes them by move; the other way round the
  // caller would get an empty list.
  DocInfo info{id, std::move(kind), std::move(name), segments, std::move(out_ext)};
  std::lock_guard lock(g_docs_mu);
  if (!g_docs) g_docs.emplace();
  (*g_docs)[id] = std::make_shared<const Doc>(Doc{std::move(segments), std::move(source)});
  return info;
}

void close(uint64_t id) {
  std::lock_guard lock(g_docs_mu);
  // An unknown id is no error. A save already running keeps its own reference and finishes.
  if (g_docs) g_docs->erase(id);
}

std::shared_ptr<const Doc> find(uint64_t id) {
  std::lock_guard lock(g_docs_mu);
  if (!g_docs) return nullptr;
  auto it = g_docs->find(id);
  if (it == g_docs->end()) return nullptr;
  return it->second;
}

Result<DocInfo> open(const std::string& path) {
  std::filesystem::path p(path);
  std::string name = p.has_filename() ? lossy(p.filename().string()) : "";
  // The extension comes with its dot, which substr drops. A file without one gets an empty string
  // and ends at the error at the bottom.
  std::string ext = p.has_extension() ? lossy(p.extension().string().substr(1)) : "";
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  if (ext == "md" || ext == "markdown" || ext == "txt" || ext == "text") {
    std::string text = TRY(read_text(path));
    // A byte order mark is no text: the parts write it back first.
    size_t bom = utf8_bom_size(text);
    MdParsed md = md_parse(std::string_view(text).substr(bom));
    if (bom) md.parts.insert(md.parts.begin(), MdRaw{text.substr(0, bom)});
    // Plain text takes the same path as Markdown and differs only in the kind reported; the first
    // letter tells "md" and "markdown" from "txt" and "text".
    return store(MarkdownSource{std::move(md.parts)}, std::move(md.segments), ext[0] == 'm' ? "md" : "txt", name, ext);
  }
  if (ext == "csv" || ext == "tsv") {
    std::string full = TRY(read_text(path));
    size_t bom = utf8_bom_size(full);
    std::string_view text = std::string_view(full).substr(bom);
    char delim = ext == "tsv" ? '\t' : csv_delim(text);
    auto rows = csv_read(text, delim);
    std::vector<std::string> segs;
    // Goes row by row with the same translatable test as the CSV branch of save, so the two must
    // change together. Cells are copied, since the rows are kept whole for saving.
    for (auto& row : rows)
      for (auto& cell : row)
        if (translatable(cell)) segs.push_back(cell);
    return store(CsvSource{delim, std::move(rows), bom > 0}, std::move(segs), "csv", name, ext);
  }
  if (ext == "html" || ext == "htm") {
    std::string text = TRY(read_text(path));
    // Without texts the walk only collects segments; save calls it again with the translations to
    // get the new page.
    Walked w = TRY(html_walk(text, nullptr));
    return store(HtmlSource{std::nullopt, std::move(text)}, std::move(w.segments), "html", name, "html");
  }
  if (ext == "pdf") {
    // Nothing of the PDF's layout is kept: a save writes the texts alone, hence the "md" extension
    // for output.
    auto segs = TRY(pdf_segments(path));
    return store(PdfSource{}, std::move(segs), "pdf", name, "md");
  }
  if (ext == "docx" || ext == "xlsx") {
    auto parts = TRY(read_office_parts(path, ext == "docx"));
    std::vector<std::string> segs;
    // The path is kept because save builds the new archive from this file, so it must still be
    // there then.
    OfficeSource src{path, {}};
    for (auto& part : parts) {
      auto [unit, text] = office_elements(part.name);
      XmlUnits u = TRY(xml_units(part.xml, unit, text, nullptr));
      auto units = translatable_only(std::move(u.units));
      // A part without text is copied through when saving; only parts
      // with text stay in memory.
      if (units.empty()) continue;
      for (auto& s : units) segs.push_back(std::move(s));
      src.parts.emplace_back(std::move(part.name), std::move(part.xml));
    }
    return store(std::move(src), std::move(segs), ext, name, ext);
  }
  return Err("Unsupported format: .{} (DOCX, XLSX, PDF, MD, TXT, CSV, HTML)", ext);
}

// Names a page by the last piece of its address: "a/b/" gives "b", and text without a slash gives
// "page". A query string stays part of the name.
std::string page_name(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return "page";
  std::string_view piece = url.substr(slash + 1);
  return piece.empty() ? "page" : std::string(piece);
}

Result<DocInfo> open_url(const std::string& url) {
  Page page = TRY(fetch_page(url));
  Walked w = TRY(html_walk(page.body, nullptr));
  // The address is stored as the base, which makes save add a <base> tag; a local HTML file has
  // none.
  return store(HtmlSource{url, std::move(page.body)}, std::move(w.segments), "html", page_name(url), "html");
}

Result<std::string> save(uint64_t id, const std::vector<std::string>& translations, const std::string& out_path) {
  auto doc = find(id);
  if (!doc) return Err("document is no longer open");
  std::vector<std::string> texts = output_texts(doc->segments, translations);

  // One overload for each Source alternative: std::visit does not compile if a new format is added
  // without its own.
  struct Visitor {
    const std::vector<std::string>& texts;
    const std::string& out;
    Status operator()(const MarkdownSource& s) const { return write_text(out, md_join(s.parts, texts)); }
    Status operator()(const PdfSource&) const {
      std::string md;
      for (size_t i = 0; i < texts.size(); ++i) {
        if (i) md += "\n\n";
        md += util::trim(texts[i]);
      }
      md += '\n';
      return write_text(out, md);
    }
    Status operator()(const CsvSource& s) const {
      // A copy, because the stored document is const and may be saved again with other
      // translations.
      auto rows = s.rows;
      // Moves on only at cells that translatable takes, just as at opening; other cells keep their
      // text and use up no translation.
      size_t next = 0;
      for (auto& row : rows)
        for (auto& cell : row)
          if (translatable(cell) && next < texts.size()) cell = texts[next++];
      return write_text(out, (s.bom ? "\xEF\xBB\xBF" : "") + csv_write(rows, s.delimiter));
    }
    Status operator()(const HtmlSource& s) const {
      Walked w = TRY(html_walk(s.html, &texts));
      return write_text(out, s.base ? with_base(std::move(w.html), *s.base) : w.html);
    }
    Status operator()(const OfficeSource& s) const {
      // One cursor serves all parts, which come in the order they were opened, so the second part
      // goes on where the first stopped. A new cursor per part would start again at the first
      // translation.
      TextCursor cursor{texts};
      std::map<std::string, std::string> replaced;
      for (const auto& [name, xml] : s.parts) {
        auto [unit, text] = office_elements(name);
        XmlUnits u = TRY(xml_units(xml, unit, text, &cursor));
        // An unchanged part is copied through like any other entry.
        if (u.xml != xml) replaced[name] = std::move(u.xml);
      }
      return write_zip(s.path, out, replaced);
    }
  };
  // A failed write returns its error here; the path is answered only once the copy is written.
  TRY_STATUS(std::visit(Visitor{texts, out_path}, doc->source));
  return out_path;
}

}  // namespace docs

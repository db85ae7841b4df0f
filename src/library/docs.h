// Documents opened for translation: the registry of open documents, opening
// files and web pages into segments, and saving a translated copy in the
// document's own format (a PDF as Markdown).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "library/units.h"
#include "util/http.h"
#include "util/json.h"
#include "util/result.h"
#include "util/text.h"

namespace docs {

// What rebuilding each format needs.
struct OfficeSource {
  std::string path;                                        // the file as opened
  std::vector<std::pair<std::string, std::string>> parts;  // (entry name, XML), sorted by name
};
struct MarkdownSource {
  std::vector<MdPart> parts;
};
struct CsvSource {
  char delimiter = ',';
  std::vector<std::vector<std::string>> rows;
  bool bom = false;  // the file began with a UTF-8 byte order mark, written back
};
struct HtmlSource {
  std::optional<std::string> base;  // the address of a fetched page
  std::string html;                 // the whole text as read
};
struct PdfSource {};
using Source = std::variant<OfficeSource, MarkdownSource, CsvSource, HtmlSource, PdfSource>;

struct Doc {
  std::vector<std::string> segments;  // exactly as the front end received them
  Source source;
};

struct DocInfo {
  uint64_t id = 0;
  std::string kind;  // "md", "txt", "csv", "html", "pdf", "docx", "xlsx"
  std::string name;
  std::vector<std::string> segments;
  std::string outExt;
};
util::Json to_json(const DocInfo& d);

// Limits on what outside input may make us hold in memory.
inline constexpr uint64_t kMaxZipEntryBytes = 256ull << 20;
inline constexpr uint64_t kMaxOfficeTextBytes = 256ull << 20;  // all text parts of one archive, inflated
inline constexpr uint64_t kMaxTextFileBytes = 256ull << 20;    // a Markdown, text, CSV or HTML file
inline constexpr uint64_t kMaxPageBytes = 64ull << 20;
inline constexpr uint64_t kMaxNoteBytes = 16ull << 20;  // a note of the vault, and each note it embeds
// The text a document may open with: a save sends every translation in one
// request of at most host::kMaxBodyBytes, with its other fields (the
// output path, at most PATH_MAX) in kSaveFieldBytes, and a translation may
// take twice the bytes of its source (English into Greek or Cyrillic letters).
inline constexpr uint64_t kSaveFieldBytes = 64ull << 10;
inline constexpr uint64_t kTranslationGrowth = 2;
inline constexpr uint64_t kMaxOpenTextBytes = ((16ull << 20) - kSaveFieldBytes) / kTranslationGrowth;
// What reading one file may take (a share that dropped answers slowly).
inline constexpr std::chrono::milliseconds kMaxReadTime{20'000};

Result<DocInfo> open(const std::string& path);
Result<DocInfo> open_url(const std::string& url);
// Registers an opened document; one whose segments pass kMaxOpenTextBytes
// as JSON is refused: "{name} is too large to translate: ...".
Result<DocInfo> store(Source source, std::vector<std::string> segments, std::string kind, std::string name,
                      std::string out_ext);
void close(uint64_t id);
// A registered document, shared: it stays valid after a close.
std::shared_ptr<const Doc> find(uint64_t id);

Result<std::string> save(uint64_t id, const std::vector<std::string>& translations, const std::string& out_path);
Status write_zip(const std::string& source, const std::string& out_path,
                 const std::map<std::string, std::string>& replaced);

// The selected text parts of an Office archive, sorted by name, with the
// unit and text element names each one uses.
struct OfficePart {
  std::string name;
  std::string xml;
};
Result<std::vector<OfficePart>> read_office_parts(const std::string& path, bool word);
// The entries `select` takes, in archive order, each checked to be UTF-8.
Result<std::vector<OfficePart>> read_zip_parts(const std::string& path,
                                               const std::function<bool(std::string_view)>& select);
std::pair<std::string_view, std::string_view> office_elements(std::string_view entry);
UTIL_NO_VIEW_OF_TEMPORARY(office_elements);

// The whole text of a PDF, one string per page.
Result<std::vector<std::string>> pdf_pages(const std::string& path);

// GET of a page: http and https only, at most 5 redirects, a size cap, the
// body decoded by its charset and its charset declaration made to say UTF-8.
struct Page {
  std::string body;
  std::string content_type;
};
Result<Page> fetch_page(const std::string& url);
// The GET itself ("fetch: {}" when it fails; any status is an answer) and
// the body of an answer as UTF-8 by its charset, undecodable bytes replaced.
Result<http::Response> get_page(const std::string& url);
std::string decode_page_body(const http::Response& res);
// The page with each <meta> charset declaration saying "utf-8", every other
// byte as it was: the text we hold and save is UTF-8 whatever it was sent in.
std::string declare_utf8(std::string html);

// A file the user named, whole, within `max_bytes` and kMaxReadTime
// ("read: {}"); past either it is never held whole.
Result<std::string> read_bytes(const std::string& path, uint64_t max_bytes);
// The same as UTF-8 text.
Result<std::string> read_text(const std::string& path, uint64_t max_bytes = kMaxTextFileBytes);

}  // namespace docs

// PDF text on poppler's text layout, page by page: one paragraph per text
// block of poppler's reading order, one line per text line, words as poppler
// spaced them. poppler's ready-made text output joins every line that ends
// in a hyphen with the next ("well-" + "Known" gives "wellKnown"); here the
// hyphens stay, and the readers decide what to rejoin. The layout classes
// come from poppler's own library (libpoppler-private-dev): its C++ wrapper
// only offers the joined text, or words with per-character boxes at twice
// the cost.
#include <ErrorCodes.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <TextOutputDev.h>
#include <goo/GooString.h>
#include <goo/gfile.h>
#include <unistd.h>

#include <memory>

#include "library/docs.h"
#include "util/files.h"

namespace docs {

namespace {

struct TextPageRef {
  TextPage* p;
  ~TextPageRef() {
    if (p) p->decRefCnt();
  }
};

std::string page_text(const TextPage& page) {
  std::string out;
  for (const TextFlow* flow = page.getFlows(); flow; flow = flow->getNext()) {
    for (const TextBlock* blk = flow->getBlocks(); blk; blk = blk->getNext()) {
      if (!out.empty()) out += "\n\n";
      bool first_line = true;
      for (const TextLine* line = blk->getLines(); line; line = line->getNext()) {
        if (!first_line) out += '\n';
        first_line = false;
        for (const TextWord* w = line->getWords(); w; w = w->getNext()) {
          std::unique_ptr<GooString> s(w->getText());
          out.append(s->c_str(), static_cast<size_t>(s->getLength()));
          if (w->getNext() && w->hasSpaceAfter()) out += ' ';
        }
      }
    }
  }
  return out;
}

std::string open_error(int code) {
  switch (code) {
    case errOpenFile: return "the file could not be opened";
    case errEncrypted: return "the document is protected by a password";
    case errDamaged: return "the file is damaged";
    default: return "the file could not be read as a PDF";
  }
}

}  // namespace

Result<std::vector<std::string>> pdf_pages(const std::string& path) {
  // poppler reports damaged streams on stderr itself; the caller reports failures.
  static GlobalParamsIniter init([](ErrorCategory, Goffset, const char*) {});
  // Opened as a regular file only: poppler would wait on a named pipe.
  auto fd = util::open_regular(path);
  if (!fd) return Err(fd.error());
  std::unique_ptr<GooFile> file = GooFile::open(*fd);  // owns the descriptor
  if (!file) {
    ::close(*fd);
    return Err(open_error(errOpenFile));
  }
  PDFDoc doc(new FileStream(file.get(), 0, false, file->size(), Object(objNull)));
  if (!doc.isOk()) return Err(open_error(doc.getErrorCode()));
  std::vector<std::string> pages;
  int n = doc.getNumPages();
  pages.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int i = 1; i <= n; ++i) {
    TextOutputDev dev(nullptr, false, 0, false, false);
    if (!dev.isOk()) return Err("the text layout could not be started");
    doc.displayPage(&dev, i, 72, 72, 0, true, false, false);
    TextPageRef page{dev.takeText()};
    pages.push_back(page.p ? page_text(*page.p) : std::string());
  }
  return pages;
}

}  // namespace docs

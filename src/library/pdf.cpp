// PDF text on poppler, page by page: the words in poppler's reading order,
// laid out here into lines and paragraphs. poppler's own text output joins
// every hyphenated line end ("well-" + "Known" gives "wellKnown"); the words
// keep their hyphens, and the readers decide what to rejoin.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "library/docs.h"

namespace docs {

namespace {

// Lines where the words move down (or back up, to a new column), and an
// empty line where the gap to the previous line is wider than one and a half
// line heights: a new paragraph.
std::string page_text(const poppler::page& page) {
  std::string out;
  bool have_line = false, space = false;
  double line_y = 0, line_h = 0, last_right = 0;
  for (const poppler::text_box& w : page.text_list()) {
    poppler::rectf box = w.bbox();
    double y = box.y(), h = std::max(box.height(), 1.0);
    if (!have_line) {
      have_line = true;
    } else if (std::abs(y - line_y) > 0.5 * std::max(h, line_h) || box.x() + 0.5 * h < last_right - 4 * h) {
      double gap = y - line_y;
      out += (gap > 1.5 * std::max(h, line_h) || gap < 0) ? "\n\n" : "\n";
      space = false;
    } else if (space) {
      out += ' ';
    }
    auto bytes = w.text().to_utf8();
    out.append(bytes.begin(), bytes.end());
    space = w.has_space_after();
    line_y = y;
    line_h = h;
    last_right = box.x() + box.width();
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> pdf_pages(const std::string& path) {
  static std::once_flag quiet;
  // poppler reports damaged streams on stderr itself; the caller reports failures.
  std::call_once(quiet, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  if (!doc) return Err("the file could not be read as a PDF");
  if (doc->is_locked()) return Err("the document is protected by a password");
  std::vector<std::string> pages;
  int n = doc->pages();
  pages.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) {
      pages.emplace_back();
      continue;
    }
    pages.push_back(page_text(*page));
  }
  return pages;
}

}  // namespace docs

#include "platform/ocr.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace platform::ocr {

namespace {

// The recogniser's languages in the order the application wants them.
constexpr const char* kWanted[] = {"vie", "eng", "jpn", "kor", "chi_sim", "chi_tra", "fra",
                                   "deu", "spa", "rus", "por", "ita", "tha"};

struct PixFree {
  void operator()(Pix* p) const { pixDestroy(&p); }
};

}  // namespace

std::vector<std::string> languages() {
  tesseract::TessBaseAPI api;
  std::vector<std::string> out;
  if (api.Init(nullptr, "eng") != 0) return out;
  std::vector<std::string> have;
  api.GetAvailableLanguagesAsVector(&have);
  for (const char* w : kWanted)
    if (std::find(have.begin(), have.end(), w) != have.end()) out.emplace_back(w);
  if (out.empty()) out.emplace_back("eng");
  return out;
}

Result<std::vector<Line>> recognize(const std::string& path) {
  static const bool quiet = [] {
    setMsgSeverity(L_SEVERITY_NONE);  // the reasons come back as our own messages
    return true;
  }();
  (void)quiet;
  if (path.find('\0') != std::string::npos) return Err("The image path holds a NUL character");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return Err("Cannot read the image {}: {}", path, std::strerror(ec ? ec.value() : ENOENT));
  std::unique_ptr<Pix, PixFree> pix(pixRead(path.c_str()));
  if (!pix) return Err("Cannot read the image {}: not an image format the recogniser knows", path);

  std::string langs;
  for (auto& l : languages()) langs += (langs.empty() ? "" : "+") + l;
  tesseract::TessBaseAPI api;
  if (api.Init(nullptr, langs.c_str()) != 0) return Err("Tesseract is not available");
  api.SetImage(pix.get());
  if (api.Recognize(nullptr) != 0) return Err("OCR failed");

  const double W = pixGetWidth(pix.get()), H = pixGetHeight(pix.get());
  std::vector<Line> out;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it) return out;
  constexpr auto level = tesseract::RIL_TEXTLINE;
  do {
    if (it->Empty(level)) continue;
    std::unique_ptr<char[]> txt(it->GetUTF8Text(level));
    std::string text = txt ? txt.get() : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) continue;
    int l = 0, t = 0, r = 0, b = 0;
    if (!it->BoundingBox(level, &l, &t, &r, &b)) continue;
    out.push_back({std::move(text), l / W, t / H, (r - l) / W, (b - t) / H});
  } while (it->Next(level));
  return out;
}

}  // namespace platform::ocr

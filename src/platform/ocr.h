// Text recognition with Tesseract: one line per text-line box, boxes
// normalised by the image size with the origin at the top left. Engines are
// initialised once per language set and kept; each recognition runs on at
// most two threads.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace platform::ocr {

struct Line {
  std::string text;
  double x = 0, y = 0, w = 0, h = 0;
};

// The folder Tesseract reads its language data from (TESSDATA_PREFIX, else
// its built-in one).
std::string data_dir();

// The wanted languages whose data is installed (Tesseract codes), in order;
// without any of them, whatever is installed; empty without language data.
std::vector<std::string> languages();

// The languages an engine actually loaded, or why none could be loaded.
Result<std::vector<std::string>> loaded_languages();

Result<std::vector<Line>> recognize(const std::string& path);

}  // namespace platform::ocr

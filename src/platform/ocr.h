// Text recognition with Tesseract: one line per text-line box, boxes
// normalised by the image size with the origin at the top left.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace platform::ocr {

struct Line {
  std::string text;
  double x = 0, y = 0, w = 0, h = 0;
};

// The wanted languages that are installed (Tesseract codes), in order;
// "eng" when none is.
std::vector<std::string> languages();

Result<std::vector<Line>> recognize(const std::string& path);

}  // namespace platform::ocr

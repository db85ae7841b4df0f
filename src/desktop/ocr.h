// Screen text: a region the user drags out, saved as a PNG; the text
// lines of an image; showing a file in the file manager.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace ocr {

// One recognised line; the box as fractions of the image, origin top left.
struct OcrLine {
  std::string text;
  double x = 0, y = 0, w = 0, h = 0;
};
util::Json to_json(const OcrLine& l);

// "parlavo-shot-{pid * 1000 + ms % 1000}.png" in the private temporary folder.
std::string capture_path();

// The captured file's path; none when the user cancelled or the tool failed.
std::optional<std::string> capture_region();

Result<std::vector<OcrLine>> recognize(const std::string& path);

// Shows an existing file in the file manager. The path is made canonical
// first and only ever handed over as an absolute path or a file:// URI.
Status reveal_path(const std::string& path);

}  // namespace ocr

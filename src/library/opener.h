// Opening a library document's source with the desktop's opener, and
// showing a file in the file manager.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace library {

// Runs the program with an argument list (no shell); its trimmed standard
// error, or "{program} failed ({status})", when it fails.
Status run_opener(const std::vector<std::string>& argv);
// The file opened in its default application, or the page in the browser.
Status open_source(const std::string& source);
// The file shown in the file manager (org.freedesktop.FileManager1 ShowItems).
Status reveal_source(const std::string& source);

}  // namespace library

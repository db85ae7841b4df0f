// The sample files a new user can try each feature on: shipped under the
// resources' "samples" folder, handed out as copies in the data folder.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.h"

namespace samples {

// Copies the sample (the whole sample-video family for one of its names)
// from `source` to `target` unless a same-size copy is there, and answers
// the copy's path. The folders are resolved by the caller; an empty
// `source` means the build ships none.
Result<std::string> sample_path(const std::string& name, const Result<std::filesystem::path>& source,
                                const Result<std::filesystem::path>& target);

}  // namespace samples

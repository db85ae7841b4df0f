// What a model file's first bytes must be for its format. A download that
// went wrong (a proxy's or a captive portal's page served with status 200)
// fails here, named, instead of counting as a model or failing deep inside
// the runtime with a message that says nothing of the file.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace model_file {

// Refuses an empty file or a web page in a model's place, and by extension
// a ".gguf" that does not start "GGUF", a ".safetensors" whose header length
// does not fit the file or is not followed by "{", a ".json" that does not
// start with "{" or "[".
// Only a regular file is opened (a pipe answers at once). `named_as` (by
// default the path) gives the format and the name in messages, for a file
// still under a partial name: "{name} is not a GGUF file ({what}); download
// it again", or the open's "{name}: {system message}".
Status check(const std::filesystem::path& path, const std::filesystem::path& named_as = {});

// As check() for a file that is there; nothing at the path passes, so a
// loader's own "not found" text stays its answer.
Status check_if_present(const std::filesystem::path& path);

}  // namespace model_file

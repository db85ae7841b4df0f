// What a model file's first bytes must be for its format. A download that
// went wrong (a proxy's or a captive portal's page served with status 200)
// fails here, named, instead of counting as a model or failing deep inside
// the runtime with a message that says nothing of the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace model_file {

// Refuses an empty file or a web page in a model's place, and by extension
// a ".gguf" that does not start "GGUF" or whose tensors reach past its end
// ("{name} is truncated: ..."), a ".safetensors" whose header length
// does not fit the file or is not followed by "{", a ".json" that does not
// start with "{" or "[".
// Only a regular file is opened (a pipe answers at once). `named_as` (by
// default the path) gives the format and the name in messages, for a file
// still under a partial name: "{name} is not a GGUF file ({what}); download
// it again", or the open's "{name}: {system message}".
Status check(const std::filesystem::path& path, const std::filesystem::path& named_as = {});

// The most a file of the name's kind can hold, so a body without an end
// (or with a length no such file has) stops there: 256 MiB for text and
// configuration (.json, .txt, .model, .vocab; the largest real tokenizer.json
// is about 35 MB), 32 GiB for weights and archives (the largest single file
// of any model we fetch is about 5 GB).
uint64_t size_cap(const std::filesystem::path& name);

// As check() for a file that is there; nothing at the path passes, so a
// loader's own "not found" text stays its answer.
Status check_if_present(const std::filesystem::path& path);

}  // namespace model_file

// Stateless file reads for streaming a fragmented copy to another device:
// the init segment's length, the fragment to resume from, raw chunks, and
// removing this program's temporary streaming files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/result.h"

namespace streaming {

inline constexpr uint64_t kMaxChunk = 1 << 20;

// The offset of the first top-level moof ("invalid box", "no moof found").
Result<uint64_t> get_fmp4_init_size(const std::string& path);

// The offset of the last top-level moof at or before target ("no fragment found").
Result<uint64_t> find_fragment_offset(const std::string& path, uint64_t target);

// One read of at most min(length, 1 MiB) bytes at offset; empty at the end.
Result<std::string> read_video_chunk(const std::string& path, uint64_t offset, uint64_t length);

Result<uint64_t> get_file_size(const std::string& path);

// Removes "parlavo_fmp4_<digits>.mp4" or "parlavo_dub_<digits>.pcm" lying
// directly in `temp_dir`; the path is rebuilt from the folder and the name,
// and a link is never followed. Anything else is refused untouched.
Status delete_temp_file(const std::string& path, const std::filesystem::path& temp_dir);

}  // namespace streaming

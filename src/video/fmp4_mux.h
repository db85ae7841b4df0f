// Rewrites an ordinary MP4 into a fragmented one for the second-screen
// player: ftyp, a moov with empty sample tables and mvex, then one moof+mdat
// per video keyframe range. Nothing is decoded; sample bytes are copied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "util/result.h"
#include "video/mp4_box.h"

namespace fmp4_mux {

// Buffered output to a file, with sample bytes copied straight from the
// input by the kernel, so memory never holds more than the buffer.
class Output {
 public:
  Output(int out_fd, int in_fd) : out_(out_fd), in_(in_fd) {}
  Status write(std::string_view bytes);
  Status copy(uint64_t offset, uint64_t length);  // from the input
  Status flush();

 private:
  Status write_all(std::string_view bytes);
  int out_, in_;
  bool copy_range_ok_ = true;
  std::string buf_;
};

// The moov box: the input's mvhd, one trak per input track with empty sample
// tables, and an mvex with one trex per track.
Result<std::string> build_moov(const mp4::Movie& movie);

// One track's samples in a fragment, read one at a time as they are
// written: a fragment of millions of samples costs no memory per sample.
struct Part {
  uint32_t track;
  uint64_t base_decode_time;
  size_t count;
  std::function<mp4::Sample(size_t)> at;  // sample i of the part, 0-based
};

// One moof and its mdat.
Status write_fragment(Output& out, uint32_t sequence, const Part& video, std::optional<Part> audio);

// Remuxes `input` into a new "parlavo_fmp4_{ms}.mp4" in `temp_dir` and
// answers (path, size, duration in seconds). A failed remux removes its file.
Result<std::tuple<std::string, uint64_t, double>> prepare_fragmented_video(const std::string& input,
                                                                          const std::filesystem::path& temp_dir);

}  // namespace fmp4_mux

// The ISO-BMFF reading the remuxer needs: the movie header, each track's
// header boxes (kept as read, to be written again) and its samples, from the
// sample tables and from movie fragments (moof), and samples by number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace mp4 {

// A box kept as read: its type and its body (without the 8- or 16-byte header).
struct Box {
  std::string type;
  std::string body;
};

struct Track {
  uint32_t id = 0;                            // tkhd's track number, never 0
  std::string handler;                        // "vide", "soun", ...
  uint32_t timescale = 0;                     // mdhd's media timescale
  uint32_t sample_count = 0;                  // stsz's count, plus the fragments' samples
  std::optional<std::vector<uint32_t>> sync;  // sync sample numbers (1-based), none when every sample is one
  std::optional<Box> tkhd, mdhd, hdlr, vmhd, smhd, dinf, stsd;

  // The sample tables, then the fragments, expanded to one entry per sample.
  std::vector<uint64_t> offsets;     // file offset of each sample's bytes
  std::vector<uint32_t> sizes;       // its byte count
  std::vector<uint64_t> decode_times;
  std::vector<uint32_t> durations;
  std::vector<int32_t> composition_offsets;  // empty without ctts
};

struct Movie {
  Box mvhd;
  uint32_t timescale = 0;
  uint64_t duration = 0;  // mvhd's; when that is 0 (fragmented), mehd's or the longest track's; the kept part's when cut
  std::vector<Track> tracks;  // in file order
};

// A sample as the remuxer copies it: timing from the tables, the bytes by
// their place in the file.
struct Sample {
  uint64_t decode_time = 0;
  uint32_t duration = 0;
  int32_t composition_offset = 0;
  bool sync = false;
  uint64_t offset = 0;
  uint32_t size = 0;
};

// Walks the top-level boxes of an open file (reading only headers, and the
// moov and moof boxes whole) and reads the movie. "not an MP4 file" when the
// file does not start with a box. A file cut short after its moov keeps the
// samples that are whole, every track cut at the same time, and its
// duration is what is left.
Result<Movie> read_movie(int fd, uint64_t file_size);

// Sample `number` (1-based) of a track: none past the end; an error when its
// bytes lie outside the file.
Result<std::optional<Sample>> read_sample(const Track& track, uint32_t number, uint64_t file_size);

// A box with its 32-bit header; an error when it does not fit that form.
Result<std::string> write_box(const Box& box);
void put_u32(std::string& out, uint32_t v);
void put_u64(std::string& out, uint64_t v);

}  // namespace mp4

/*
 * Rewrites an MP4 as a fragmented one without re-encoding: a fixed ftyp, a moov with empty sample
 * tables, then a moof and mdat pair for each range of video samples between sync samples, with the
 * audio of the same time. prepare_fragmented_video opens and parses the input and creates the temp
 * file; remux plans each fragment as Parts and write_fragment lays it out. Output buffers headers
 * and flushes them before sample data goes straight from file to file, or the bytes would land out
 * of order. Box sizes are computed before their contents are written, so the size sums and the
 * writers must change together.
 */
#include "video/fmp4_mux.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/files.h"
#include "util/text.h"

namespace fmp4_mux {

namespace {

using mp4::put_u32;
using mp4::put_u64;
using mp4::Sample;

constexpr size_t kBuffer = 256 << 10;
constexpr uint32_t kSyncFlags = 0x02000000;     // depends on no other sample
constexpr uint32_t kNonSyncFlags = 0x01010000;  // depends on others, not a sync sample

std::string sys_error() { return std::strerror(errno); }

// Takes exactly four bytes, so t must have at least four characters.
void put_type(std::string& out, const char* t) { out.append(t, 4); }

// 8 bytes of size and type, 4 of version and flags and 4 of count make 16; the sample size field
// adds 4.
std::string empty_table(const char* type, bool with_sample_size) {
  std::string b;
  put_u32(b, with_sample_size ? 20 : 16);
  put_type(b, type);
  put_u32(b, 0);  // version and flags
  if (with_sample_size) put_u32(b, 0);
  put_u32(b, 0);  // entry (or sample) count
  return b;
}

// The size field counts its own 8 bytes of size and type.
std::string wrap(const char* type, const std::string& body) {
  std::string out;
  put_u32(out, static_cast<uint32_t>(8 + body.size()));
  put_type(out, type);
  return out + body;
}

// A copied box, failing with its type when it cannot be written.
Result<std::string> copied(const mp4::Box& box) {
  auto b = mp4::write_box(box);
  if (!b) return Err("{}: {}", box.type, b.error());
  return b;
}

// Starts with zero bytes, so it must be passed with its length, 32. The literal is split after
// \x20 because the "f" that follows would be read as another hex digit.
const char kFtyp[] = "\0\0\0\x20" "ftyp" "isom" "\0\0\x02\0" "isom" "iso2" "avc1" "mp41";

uint64_t sum_sizes(const Part& p) {
  uint64_t n = 0;
  for (size_t i = 0; i < p.count; ++i) n += p.at(i).size;
  return n;
}

// A traf (tfhd, tfdt, trun), its entries written in pieces.
Status write_traf(Output& out, const Part& p, int32_t data_offset, bool audio) {
  const auto count = static_cast<uint32_t>(p.count);
  std::string b;
  // 64 is the traf header (8), tfhd (16), tfdt (20) and the fixed part of trun (20); each sample
  // adds four 32-bit fields. Two samples make 96.
  put_u32(b, 64 + 16 * count);
  put_type(b, "traf");
  put_u32(b, 16);
  put_type(b, "tfhd");
  put_u32(b, 0x020000);  // the base data offset is the moof's start
  put_u32(b, p.track);
  put_u32(b, 20);
  put_type(b, "tfdt");
  put_u32(b, 0x01000000);  // version 1
  put_u64(b, p.base_decode_time);
  put_u32(b, 20 + 16 * count);
  put_type(b, "trun");
  put_u32(b, 0x01000F01);  // version 1: offset, duration, size, flags, composition offset
  put_u32(b, count);
  // Counted from the start of the moof, and so the same base for the video and the audio traf.
  put_u32(b, static_cast<uint32_t>(data_offset));
  for (size_t i = 0; i < p.count; ++i) {
    const Sample s = p.at(i);
    put_u32(b, s.duration);
    put_u32(b, s.size);
    // Reads as (audio || s.sync) ? ... : ..., so audio samples are always marked as sync samples.
    put_u32(b, audio || s.sync ? kSyncFlags : kNonSyncFlags);
    // Signed values keep their bits through the cast; version 1 of trun reads them as signed.
    put_u32(b, static_cast<uint32_t>(s.composition_offset));
    // Sent on in pieces, so a fragment with very many samples does not build its whole table in
    // memory.
    if (b.size() >= kBuffer) {
      TRY_STATUS(out.write(b));
      b.clear();
    }
  }
  return out.write(b);
}

}  // namespace

Status Output::write(std::string_view bytes) {
  // Also empties the buffer before a large piece goes around it, which keeps the bytes in order.
  if (buf_.size() + bytes.size() > kBuffer) TRY_STATUS(flush());
  // A large moof goes out as it is, not through a copy of it.
  if (bytes.size() >= kBuffer) return write_all(bytes);
  buf_ += bytes;
  return Ok();
}

Status Output::write_all(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes or be interrupted by a signal; the loop goes on from
    // what was really written.
    ssize_t w = ::write(out_, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err(sys_error());
    }
    done += static_cast<size_t>(w);
  }
  return Ok();
}

Status Output::flush() {
  TRY_STATUS(write_all(buf_));
  buf_.clear();
  return Ok();
}

Status Output::copy(uint64_t offset, uint64_t length) {
  // The copies below write at the output's file position, so buffered headers have to be there
  // first.
  TRY_STATUS(flush());
  auto off = static_cast<off_t>(offset);
  // In-kernel copies: copy_file_range (may share blocks on file systems that
  // can), else sendfile, else read and write below.
  while (length > 0 && copy_range_ok_) {
    // The kernel advances off and leaves the input's own position alone, while the output moves by
    // its file position. off and length thus always say what is left, and the next method can take
    // over midway.
    ssize_t n = ::copy_file_range(in_, &off, out_, nullptr, static_cast<size_t>(std::min<uint64_t>(length, 1u << 30)), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      // Remembered for later calls, so an unsupported copy is tried once per Output and not once
      // per run of samples.
      copy_range_ok_ = false;
      break;
    }
    if (n < 0) return Err(sys_error());
    // Nothing copied while bytes are still due means the end of the file; going on would loop
    // forever.
    if (n == 0) return Err("input ended inside a sample");
    length -= static_cast<uint64_t>(n);
  }
  while (length > 0) {
    ssize_t n = ::sendfile(out_, in_, &off, static_cast<size_t>(std::min<uint64_t>(length, 1u << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) break;  // no kernel copy here: read and write below
    if (n < 0) return Err(sys_error());
    if (n == 0) return Err("input ended inside a sample");
    length -= static_cast<uint64_t>(n);
  }
  std::string chunk;
  while (length > 0) {
    // Also gives chunk a definite size again after the move below.
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(length, kBuffer)));
    ssize_t n = ::pread(in_, chunk.data(), chunk.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(sys_error());
    if (n == 0) return Err("input ended inside a sample");
    chunk.resize(static_cast<size_t>(n));
    buf_ = std::move(chunk);
    TRY_STATUS(flush());
    // pread does not move any position, so the offset is advanced by hand.
    off += n;
    length -= static_cast<uint64_t>(n);
  }
  return Ok();
}

// Built from the inside out, since each box starts with the size of its finished body. Boxes a
// track lacks are left out. Each parsed track gets a trak and a trex, though remux fills fragments
// for one video and one audio track at most.
Result<std::string> build_moov(const mp4::Movie& movie) {
  std::string body = TRY(copied(movie.mvhd));
  std::string mvex;
  for (const auto& t : movie.tracks) {
    std::string stbl;
    if (t.stsd) stbl += TRY(copied(*t.stsd));
    // The tables must be present but stay empty: the samples are described by the fragments.
    stbl += empty_table("stts", false) + empty_table("stsc", false) + empty_table("stsz", true) +
            empty_table("stco", false);
    std::string minf;
    if (t.vmhd) minf += TRY(copied(*t.vmhd));
    if (t.smhd) minf += TRY(copied(*t.smhd));
    if (t.dinf) minf += TRY(copied(*t.dinf));
    minf += wrap("stbl", stbl);
    std::string mdia;
    if (t.mdhd) mdia += TRY(copied(*t.mdhd));
    if (t.hdlr) mdia += TRY(copied(*t.hdlr));
    mdia += wrap("minf", minf);
    std::string trak;
    if (t.tkhd) trak += TRY(copied(*t.tkhd));
    trak += wrap("mdia", mdia);
    body += wrap("trak", trak);

    std::string trex;
    put_u32(trex, 0);     // version and flags
    put_u32(trex, t.id);  // track number
    put_u32(trex, 1);     // default sample description index
    // The zero defaults are not relied on, as each trun entry carries its own duration, size and
    // flags.
    put_u32(trex, 0);     // default duration
    put_u32(trex, 0);     // default size
    put_u32(trex, 0);     // default flags
    mvex += wrap("trex", trex);
  }
  body += wrap("mvex", mvex);
  return wrap("moov", body);
}

Status write_fragment(Output& out, uint32_t sequence, const Part& video, std::optional<Part> audio) {
  // An audio part without samples is dropped, so no traf without entries is written.
  if (audio && audio->count == 0) audio.reset();
  const uint64_t n = video.count, m = audio ? audio->count : 0;
  // 88 is the moof header (8), mfhd (16) and the fixed part of the video traf (64). With 2 video
  // and 3 audio samples: 88 + 32 + 64 + 48 = 232, and the video data starts at 240, past the
  // 8-byte mdat header.
  const uint64_t moof_size = 88 + 16 * n + (audio ? 64 + 16 * m : 0);
  const uint64_t video_bytes = sum_sizes(video);
  const uint64_t audio_bytes = audio ? sum_sizes(*audio) : 0;
  const uint64_t mdat_size = 8 + video_bytes + audio_bytes;
  // The data offsets are signed 32-bit fields and the mdat size an unsigned one. Checked before
  // the first write of the fragment, and it makes the casts below exact.
  if (moof_size + 8 + video_bytes > INT32_MAX || mdat_size > UINT32_MAX)
    return Err("fragment {} is too large for 32-bit sizes", sequence);

  std::string head;
  put_u32(head, static_cast<uint32_t>(moof_size));
  put_type(head, "moof");
  put_u32(head, 16);
  put_type(head, "mfhd");
  put_u32(head, 0);
  put_u32(head, sequence);
  TRY_STATUS(out.write(head));
  TRY_STATUS(write_traf(out, video, static_cast<int32_t>(moof_size + 8), false));
  // The audio data follows all the video data in the mdat, so the copies at the end must keep the
  // order video, then audio.
  if (audio) TRY_STATUS(write_traf(out, *audio, static_cast<int32_t>(moof_size + 8 + video_bytes), true));
  std::string mdat;
  put_u32(mdat, static_cast<uint32_t>(mdat_size));
  put_type(mdat, "mdat");
  TRY_STATUS(out.write(mdat));

  // Neighbouring samples are copied as one run.
  auto copy_all = [&](const Part& p) -> Status {
    for (size_t i = 0; i < p.count;) {
      const Sample first = p.at(i);
      uint64_t start = first.offset, len = first.size;
      size_t j = i + 1;
      for (; j < p.count; ++j) {
        const Sample next = p.at(j);
        // Samples at 100 (50 bytes) and 150 (30 bytes) become one copy of 80 bytes from 100; a gap
        // or a jump back starts a new run.
        if (next.offset != start + len) break;
        len += next.size;
      }
      TRY_STATUS(out.copy(start, len));
      i = j;
    }
    return Ok();
  };
  TRY_STATUS(copy_all(video));
  if (audio) TRY_STATUS(copy_all(*audio));
  return Ok();
}

namespace {

// Closes its descriptor when it goes out of scope; -1 means it holds none. Copying one would close
// the same descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status remux(const mp4::Movie& movie, uint64_t in_size, Output& out) {
  const mp4::Track* video = nullptr;
  const mp4::Track* audio = nullptr;
  // The first track of each kind wins. video is set after this loop because the caller has already
  // refused a movie without a video track.
  for (const auto& t : movie.tracks) {
    if (t.handler == "vide" && !video) video = &t;
    else if (t.handler == "soun" && !audio) audio = &t;
  }
  TRY_STATUS(out.write(std::string_view(kFtyp, 32)));
  TRY_STATUS(out.write(TRY(build_moov(movie))));
  if (video->timescale == 0) return Err("video track has no timescale");

  // Without a sync table every sample is a sync sample and the whole track
  // is one fragment; an empty table marks none.
  std::vector<uint32_t> sync = video->sync.value_or(std::vector<uint32_t>{});
  // The ranges below take each key's neighbour as their end, and binary_search needs sorted
  // numbers.
  std::sort(sync.begin(), sync.end());
  sync.erase(std::unique(sync.begin(), sync.end()), sync.end());
  std::vector<uint32_t> keys = sync.empty() ? std::vector<uint32_t>{1} : sync;

  const uint64_t tv = video->timescale, nv = video->sample_count;
  const uint64_t ta = audio ? audio->timescale : 0, na = audio ? audio->sample_count : 0;
  // Samples are read from the tables where they are written; each is
  // checked against the file once, here.
  auto sample = [&](const mp4::Track& t, uint64_t number) { return **mp4::read_sample(t, static_cast<uint32_t>(number), in_size); };
  // The next audio sample to place, kept across fragments so that each one goes into a single
  // fragment. Sample numbers start at 1.
  uint64_t cursor = 1;
  uint32_t sequence = 1;
  for (size_t i = 0; i < keys.size(); ++i) {
    const bool last = i + 1 == keys.size();
    // Keys 1 and 31 with 50 samples give the ranges 1 to 30 and 31 to 50. A key of 0 counts as 1,
    // a key past the last sample gives an empty range, and samples before the first key are left
    // out.
    const uint64_t first = std::max<uint64_t>(keys[i], 1), end = std::min(nv, last ? nv : uint64_t(keys[i + 1]) - 1);
    if (first > end) continue;
    uint64_t d = 0;
    // Reads the whole range before anything of it is written, both to sum its duration and to let
    // sample() dereference without a check later.
    for (uint64_t n = first; n <= end; ++n) {
      auto s = mp4::read_sample(*video, static_cast<uint32_t>(n), in_size);
      if (!s) return Err("read video sample {}: {}", n, s.error());
      d += (*s)->duration;
    }
    const uint64_t bv = sample(*video, first).decode_time;
    // The range's end on the audio clock; 128 bits so long files cannot overflow.
    const auto wide = (static_cast<unsigned __int128>(bv + d) * ta) / tv;
    const uint64_t end_time = wide > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(wide);

    const uint64_t audio_first = cursor;
    while (audio && cursor <= na) {
      auto s = mp4::read_sample(*audio, static_cast<uint32_t>(cursor), in_size);
      if (!s) break;  // the audio ends before an unreadable sample
      // An audio sample belongs to the fragment in whose time it starts; the last fragment takes
      // all that remain.
      if (!last && (*s)->decode_time >= end_time) break;
      ++cursor;
    }
    Part vp{video->id, bv, static_cast<size_t>(end - first + 1), [&, first](size_t k) {
              mp4::Sample s = sample(*video, first + k);
              // No sync table makes each sample a sync sample, while a table that is present but
              // empty makes none; sync alone could not tell the two apart.
              s.sync = !video->sync || std::binary_search(sync.begin(), sync.end(), static_cast<uint32_t>(first + k));
              return s;
            }};
    std::optional<Part> ap;
    // The cursor moves only when there is an audio track, so audio is not null inside.
    if (cursor > audio_first)
      ap = Part{audio->id, sample(*audio, audio_first).decode_time, static_cast<size_t>(cursor - audio_first),
                [&, audio_first](size_t k) { return sample(*audio, audio_first + k); }};
    TRY_STATUS(write_fragment(out, sequence, vp, std::move(ap)));
    // Raised only after a fragment is written, which lets the check below tell that there was
    // none.
    ++sequence;
  }
  // A copy without a single fragment would play nothing: not a success.
  if (sequence == 1) return Err("No video samples found");
  // Small headers and read-and-write leftovers may still sit in the buffer; without this the file
  // could end short.
  return out.flush();
}

}  // namespace

Result<std::tuple<std::string, uint64_t, double>> prepare_fragmented_video(const std::string& input,
                                                                          const std::filesystem::path& temp_dir) {
  auto opened = util::open_regular(input);
  if (!opened) return Err("open input: {}", opened.error());
  Fd in{*opened};
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return Err("stat input: {}", sys_error());
  // The size from fstat goes to the parser and to remux alike, so samples are checked against the
  // same bound.
  auto movie = mp4::read_movie(in.fd, static_cast<uint64_t>(st.st_size));
  if (!movie) return Err("mp4 parse: {}", movie.error());
  if (std::none_of(movie->tracks.begin(), movie->tracks.end(), [](const auto& t) { return t.handler == "vide"; }))
    return Err("No video track found");

  auto created = util::create_exclusive(temp_dir, "parlavo_fmp4_", ".mp4");
  if (!created) return Err("create temp: {}", created.error());
  Fd out{created->first};
  const std::filesystem::path path = created->second;
  // From here on the temp file exists, so each failure goes through this to remove it; the returns
  // above had nothing to clean up.
  auto fail = [&](std::string e) -> Result<std::tuple<std::string, uint64_t, double>> {
    ::unlink(path.c_str());
    return Err(std::move(e));
  };

  Output o(out.fd, in.fd);
  if (auto s = remux(*movie, static_cast<uint64_t>(st.st_size), o); !s) return fail(s.error());
  struct stat ost {};
  // The size is asked for after remux has flushed and while the descriptor is still open.
  if (::fstat(out.fd, &ost) != 0) return fail(sys_error());
  // Closed by hand because close can report a late write error that the destructor would drop. The
  // exchange leaves -1 behind, so the descriptor is not closed again.
  if (::close(std::exchange(out.fd, -1)) != 0) return fail(sys_error());
  std::string text = path.string();
  if (!util::valid_utf8(text)) return fail("Invalid temp path");
  // In seconds: 90000 units at a timescale of 1000 are 90.0. A timescale of 0 gives 0.0 instead of
  // a division by zero.
  double duration = movie->timescale ? double(movie->duration) / double(movie->timescale) : 0.0;
  return std::tuple{text, static_cast<uint64_t>(ost.st_size), duration};
}

}  // namespace fmp4_mux

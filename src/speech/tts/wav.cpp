/*
 * Turns WAV bytes into float samples and float samples into a WAV file. read() walks the RIFF
 * chunks in file order, keeps the last format chunk it met, and decodes and returns at the first
 * data chunk, so the format has to come first. On the way out, create() puts down a 44-byte header
 * for an empty file, write() appends converted blocks and counts their bytes, and finish() goes
 * back to patch the two size fields before closing. The integers are assembled and split byte by
 * byte as little-endian, whatever the machine's own order.
 */
#include "speech/tts/wav.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "util/files.h"

namespace wav {

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
// Stands in the tag field when the real tag sits further on in the chunk. read() swaps it for that
// tag before checking the format, so sample_at never meets it.
constexpr uint16_t kFormatExtensible = 0xFFFE;

uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Closes the stream on each of read()'s return paths, and with it the descriptor that fdopen took
// over.
struct File {
  std::FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
};

// block_align is the bytes of one frame over all channels; bits is the count of meaningful bits,
// which may be less than the container holds.
struct Format {
  uint16_t tag = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t block_align = 0;
  uint16_t bits = 0;
};

// One sample of `width` bytes as a float, by the format's rule.
float sample_at(const unsigned char* p, const Format& f, unsigned width) {
  // read() lets float through only at 4 or 8 bytes, so what is not 4 here is a double, narrowed to
  // float.
  if (f.tag == kFormatFloat) {
    if (width == 4) {
      uint32_t u = le32(p);
      float x;
      std::memcpy(&x, &u, 4);
      return x;
    }
    uint64_t u = uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
    double x;
    std::memcpy(&x, &u, 8);
    return static_cast<float>(x);
  }
  int64_t v;
  if (width == 1) {
    v = int64_t(p[0]) - 128;  // 8-bit WAV is unsigned
  } else {
    // Bytes 00 80 at width 2 give u = 0x8000, then 0x80000000 at the top, and the signed shift
    // back yields -32768. At width 4 both shifts are zero.
    uint32_t u = 0;
    for (unsigned i = 0; i < width; ++i) u |= uint32_t(p[i]) << (8 * i);
    u <<= 8 * (4 - width);                               // to the top of 32 bits, so the sign lands right
    v = static_cast<int32_t>(u) >> (8 * (4 - width));   // back down, sign-extended
  }
  // Samples narrower than their container sit in its high bits.
  const unsigned shift = width * 8 - f.bits;
  // With 12 bits in 2 bytes the shift is 4: a stored 0x7FF0 becomes 2047, and full is 2047 too, so
  // the loudest sample reads as 1.0.
  if (width > 1) v >>= shift;
  const double full = std::ldexp(1.0, f.bits - 1) - 1.0;
  return static_cast<float>(double(v) / full);
}

}  // namespace

Result<Audio> read(const fs::path& path) {
  File file;
  auto fd = util::open_regular(path);
  if (!fd) return Err("{}: {}", path.string(), fd.error());
  file.f = ::fdopen(*fd, "rb");
  if (!file.f) {
    // Saved first, because close() may overwrite errno. The descriptor still belongs to this
    // function when fdopen fails, so it is closed by hand.
    const int err = errno;
    ::close(*fd);
    return Err("{}: {}", path.string(), std::strerror(err));
  }
  auto read_exact = [&](void* buf, size_t n) { return std::fread(buf, 1, n, file.f) == n; };

  unsigned char head[12];
  // Bytes 4 to 7, the RIFF size, are ignored; the walk ends at the data chunk or when no further
  // chunk header can be read.
  if (!read_exact(head, 12) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    return Err("{}: not a WAV file", path.string());

  std::optional<Format> fmt;
  for (;;) {
    unsigned char ch[8];
    if (!read_exact(ch, 8)) return Err("{}: no audio data in WAV file", path.string());
    const uint32_t size = le32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      if (size < 16) return Err("{}: WAV format chunk too short", path.string());
      // The largest format a header can describe (18 bytes and a 16-bit
      // extension size): a longer claim is damage, not worth allocating for.
      if (size > 18 + 65535) return Err("{}: WAV format chunk too long", path.string());
      std::vector<unsigned char> body(size);
      if (!read_exact(body.data(), size)) return Err("{}: WAV format chunk cut short", path.string());
      if (size & 1) std::fgetc(file.f);
      Format f;
      f.tag = le16(&body[0]);
      f.channels = le16(&body[2]);
      f.rate = le32(&body[4]);
      f.block_align = le16(&body[12]);
      f.bits = le16(&body[14]);
      if (f.tag == kFormatExtensible) {
        // The real tag occupies bytes 24 and 25, so the chunk has to reach 26 bytes.
        if (size < 26) return Err("{}: WAV format chunk too short", path.string());
        f.tag = le16(&body[24]);  // the sub-format GUID starts with the plain tag
      }
      fmt = f;
      continue;
    }
    if (std::memcmp(ch, "data", 4) != 0) {
      // Chunks are padded to even lengths.
      if (std::fseek(file.f, long(size) + long(size & 1), SEEK_CUR) != 0)
        return Err("{}: {}", path.string(), std::strerror(errno));
      continue;
    }
    if (!fmt) return Err("{}: WAV data before its format", path.string());
    const Format& f = *fmt;
    if (f.channels == 0 || f.block_align == 0 || f.block_align % f.channels != 0)
      return Err("{}: bad WAV format ({} channels, block {})", path.string(), f.channels, f.block_align);
    // Bytes per sample in the file: a block of 6 over 2 channels gives 3.
    const unsigned width = f.block_align / f.channels;
    // These limits are what sample_at relies on: 4 bytes fit its 32-bit accumulator, and bits
    // within the container keep its shift from going below zero.
    const bool int_ok = f.tag == kFormatPcm && width >= 1 && width <= 4 && f.bits >= 1 && f.bits <= width * 8;
    const bool float_ok = f.tag == kFormatFloat && ((width == 4 && f.bits == 32) || (width == 8 && f.bits == 64));
    if (!int_ok && !float_ok)
      return Err("{}: unsupported WAV format {} with {} bits", path.string(), f.tag, f.bits);

    Audio out;
    out.channels = f.channels;
    out.sample_rate = f.rate;
    // A writer that stopped early leaves a size larger than the file.
    const uint64_t want = size == 0xFFFFFFFF ? UINT64_MAX : size;
    std::vector<unsigned char> buf(size_t(1) << 20);
    // Rounded down to whole frames so that a full buffer never splits a sample: for a block of 6,
    // 1048576 becomes 1048572.
    buf.resize(buf.size() - buf.size() % f.block_align);
    uint64_t left = want;
    while (left > 0) {
      size_t n = std::fread(buf.data(), 1, size_t(std::min<uint64_t>(left, buf.size())), file.f);
      if (n == 0) break;
      left -= n;
      // The last read may end inside a sample; its stray bytes are dropped.
      n -= n % width;
      for (size_t off = 0; off < n; off += width) out.samples.push_back(sample_at(&buf[off], f, width));
      if (std::ferror(file.f)) return Err("{}: {}", path.string(), std::strerror(errno));
    }
    // A read that fails before giving any byte leaves the loop by break, past the check inside it.
    if (std::ferror(file.f)) return Err("{}: {}", path.string(), std::strerror(errno));
    return out;
  }
}

int16_t to_pcm16(float x) {
  // Tested first, since clamp would pass NaN on and converting it to an integer is undefined.
  if (std::isnan(x)) return 0;
  // 0.5 gives 16383.5 and so 16384; -1 gives -32767, which means -32768 is never produced.
  const double v = std::round(double(std::clamp(x, -1.0f, 1.0f)) * 32767.0);
  return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
}

namespace {

void put16(unsigned char* p, uint16_t v) {
  p[0] = v & 0xff;
  p[1] = v >> 8;
}
void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xff;
}

// Reads errno, so it has to be called right after the failing call.
Status sys_error(const fs::path& path) { return Err("{}: {}", path.string(), std::strerror(errno)); }

}  // namespace

Result<Writer> Writer::create(const fs::path& path, uint32_t sample_rate) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return Err("{}: {}", path.string(), std::strerror(errno));
  // Made before the header is written, so that its destructor closes the file if that write fails.
  Writer w(f, path);
  unsigned char h[44];
  std::memcpy(h, "RIFF", 4);
  // This size counts what follows its own field: 44 - 8 = 36 while there is no data.
  put32(h + 4, 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, kFormatPcm);
  put16(h + 22, 1);
  put32(h + 24, sample_rate);
  put32(h + 28, sample_rate * 2);
  put16(h + 32, 2);
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, 0);
  if (std::fwrite(h, 1, 44, f) != 44) return std::unexpected(sys_error(path).error());
  return w;
}

// The moved-from writer is left with a null stream, so its destructor closes nothing and its
// write() and finish() answer an error.
Writer::Writer(Writer&& o) noexcept
    : f_(std::exchange(o.f_, nullptr)), path_(std::move(o.path_)), data_bytes_(o.data_bytes_) {}

Writer::~Writer() {
  if (f_) std::fclose(f_);
}

Status Writer::write(std::span<const float> samples) {
  if (!f_) return Err("{}: WAV writer already closed", path_.string());
  // The RIFF field holds 36 plus the data bytes in 32 bits. Checked before any output, so a
  // refused call leaves the file as it was.
  if (data_bytes_ + 2 * uint64_t(samples.size()) > 0xFFFFFFFFull - 36)
    return Err("{}: too long for a WAV file", path_.string());
  std::vector<unsigned char> buf;
  constexpr size_t kBlock = 1 << 16;
  buf.resize(2 * std::min(samples.size(), kBlock));
  // 150000 samples go out as blocks of 65536, 65536 and 18928; an empty span writes nothing and
  // succeeds.
  for (size_t at = 0; at < samples.size(); at += kBlock) {
    const size_t n = std::min(kBlock, samples.size() - at);
    for (size_t i = 0; i < n; ++i) put16(&buf[2 * i], static_cast<uint16_t>(to_pcm16(samples[at + i])));
    if (std::fwrite(buf.data(), 1, 2 * n, f_) != 2 * n) return sys_error(path_);
  }
  data_bytes_ += 2 * uint64_t(samples.size());
  return Ok();
}

Status Writer::finish() {
  if (!f_) return Err("{}: WAV writer already closed", path_.string());
  unsigned char b[4];
  // After 1000 samples the field at 4 gets 2036 and the one at 40 gets 2000.
  put32(b, uint32_t(36 + data_bytes_));
  if (std::fseek(f_, 4, SEEK_SET) != 0 || std::fwrite(b, 1, 4, f_) != 4) return sys_error(path_);
  put32(b, uint32_t(data_bytes_));
  if (std::fseek(f_, 40, SEEK_SET) != 0 || std::fwrite(b, 1, 4, f_) != 4) return sys_error(path_);
  // fsync only reaches data the system already has, so the stream's own buffer is flushed first.
  if (std::fflush(f_) != 0 || ::fsync(::fileno(f_)) != 0) return sys_error(path_);
  // Cleared before closing, because fclose gives up the stream even when it fails and the
  // destructor must not close it again.
  std::FILE* f = std::exchange(f_, nullptr);
  if (std::fclose(f) != 0) return sys_error(path_);
  return Ok();
}

}  // namespace wav

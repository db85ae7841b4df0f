#include "video/mp4_box.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace mp4 {

namespace {

// Moov boxes of real files are a few MB; anything this large is not one.
constexpr uint64_t kMaxMoov = 512ull << 20;

// Big-endian reads over one box body, failing softly at its end.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool ok() const { return ok_; }
  size_t left() const { return d_.size() - pos_; }
  std::string_view rest() const { return d_.substr(pos_); }
  void skip(size_t n) {
    if (n > left()) ok_ = false, pos_ = d_.size();
    else pos_ += n;
  }
  uint64_t be(size_t n) {
    if (n > left()) {
      ok_ = false;
      pos_ = d_.size();
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(d_[pos_ + i]);
    pos_ += n;
    return v;
  }
  uint32_t u32() { return static_cast<uint32_t>(be(4)); }
  uint64_t u64() { return be(8); }
  std::string type() {
    if (left() < 4) {
      ok_ = false;
      return {};
    }
    std::string t(d_.substr(pos_, 4));
    pos_ += 4;
    return t;
  }

 private:
  std::string_view d_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The child boxes of a container body, in order.
Result<std::vector<std::pair<std::string, std::string_view>>> children(std::string_view body) {
  std::vector<std::pair<std::string, std::string_view>> out;
  Reader r(body);
  while (r.left() > 0) {
    if (r.left() < 8) return Err("truncated box header");
    uint64_t size = r.u32();
    std::string type = r.type();
    uint64_t header = 8;
    if (size == 1) {
      if (r.left() < 8) return Err("truncated box header");
      size = r.u64();
      header = 16;
    } else if (size == 0) {
      size = header + r.left();
    }
    if (size < header || size - header > r.left()) return Err("box {} overruns its parent", type);
    out.emplace_back(type, r.rest().substr(0, size - header));
    r.skip(size - header);
  }
  return out;
}

std::optional<std::string_view> child(const std::vector<std::pair<std::string, std::string_view>>& list,
                                      std::string_view type) {
  for (const auto& [t, b] : list)
    if (t == type) return b;
  return std::nullopt;
}

// Movie and media headers share their layout: version, two times, timescale, duration.
Result<std::pair<uint32_t, uint64_t>> timescale_duration(std::string_view body, const char* what) {
  Reader r(body);
  uint8_t version = static_cast<uint8_t>(r.be(1));
  r.skip(3);
  r.skip(version == 1 ? 16 : 8);
  uint32_t scale = r.u32();
  uint64_t dur = version == 1 ? r.u64() : r.u32();
  if (!r.ok()) return Err("{} truncated", what);
  return std::pair{scale, dur};
}

Status read_tables(Track& t, std::string_view stbl_body, uint64_t file_size) {
  auto kids = TRY(children(stbl_body));
  auto full = [&](std::string_view type) -> std::optional<Reader> {
    auto b = child(kids, type);
    if (!b) return std::nullopt;
    Reader r(*b);
    r.skip(4);  // version and flags
    return r;
  };

  if (auto b = child(kids, "stsd")) t.stsd = Box{"stsd", std::string(*b)};

  // Sizes.
  auto stsz = full("stsz");
  if (!stsz) return Err("track {} has no stsz", t.id);
  uint32_t fixed = stsz->u32();
  t.sample_count = stsz->u32();
  if (!stsz->ok()) return Err("stsz truncated");
  if (fixed == 0 && stsz->left() / 4 < t.sample_count) return Err("stsz truncated");
  // The tables are expanded per sample: a count the file cannot hold would
  // only exhaust memory.
  if (fixed != 0 && t.sample_count > file_size / fixed) return Err("stsz: {} samples do not fit in the file", t.sample_count);
  t.sizes.resize(t.sample_count, fixed);
  if (fixed == 0)
    for (auto& s : t.sizes) s = stsz->u32();

  // Timing.
  t.decode_times.reserve(t.sample_count);
  t.durations.reserve(t.sample_count);
  if (auto stts = full("stts")) {
    uint32_t entries = stts->u32();
    uint64_t time = 0;
    for (uint32_t e = 0; e < entries && stts->ok() && t.durations.size() < t.sample_count; ++e) {
      uint32_t count = stts->u32(), delta = stts->u32();
      for (uint32_t i = 0; i < count && t.durations.size() < t.sample_count; ++i) {
        t.decode_times.push_back(time);
        t.durations.push_back(delta);
        time += delta;
      }
    }
    // Samples the table leaves out keep the last time with no duration.
    while (t.durations.size() < t.sample_count) {
      t.decode_times.push_back(time);
      t.durations.push_back(0);
    }
  } else if (t.sample_count > 0) {
    return Err("track {} has no stts", t.id);
  }
  if (auto ctts = full("ctts")) {
    uint32_t entries = ctts->u32();
    t.composition_offsets.reserve(t.sample_count);
    for (uint32_t e = 0; e < entries && ctts->ok() && t.composition_offsets.size() < t.sample_count; ++e) {
      uint32_t count = ctts->u32();
      auto off = static_cast<int32_t>(ctts->u32());  // version 0 values beyond 2^31 do not occur in practice
      for (uint32_t i = 0; i < count && t.composition_offsets.size() < t.sample_count; ++i)
        t.composition_offsets.push_back(off);
    }
    t.composition_offsets.resize(t.sample_count, 0);
  }
  if (auto stss = full("stss")) {
    uint32_t entries = stss->u32();
    if (stss->left() / 4 < entries) return Err("stss truncated");
    std::vector<uint32_t> sync(entries);
    for (auto& s : sync) s = stss->u32();
    t.sync = std::move(sync);
  }

  // Places: chunks from stco/co64, samples per chunk from stsc.
  std::vector<uint64_t> chunks;
  if (auto stco = full("stco")) {
    uint32_t n = stco->u32();
    if (stco->left() / 4 < n) return Err("stco truncated");
    chunks.resize(n);
    for (auto& c : chunks) c = stco->u32();
  } else if (auto co64 = full("co64")) {
    uint32_t n = co64->u32();
    if (co64->left() / 8 < n) return Err("co64 truncated");
    chunks.resize(n);
    for (auto& c : chunks) c = co64->u64();
  } else if (t.sample_count > 0) {
    return Err("track {} has no chunk offsets", t.id);
  }
  auto stsc = full("stsc");
  if (!stsc && t.sample_count > 0) return Err("track {} has no stsc", t.id);
  struct Run {
    uint32_t first_chunk, per_chunk;
  };
  std::vector<Run> runs;
  if (stsc) {
    uint32_t n = stsc->u32();
    if (stsc->left() / 12 < n) return Err("stsc truncated");
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t first = stsc->u32(), per = stsc->u32();
      stsc->u32();  // sample description index
      runs.push_back({first, per});
    }
  }
  t.offsets.reserve(t.sample_count);
  for (size_t r = 0; r < runs.size() && t.offsets.size() < t.sample_count; ++r) {
    uint64_t first = runs[r].first_chunk;
    uint64_t last = r + 1 < runs.size() ? uint64_t(runs[r + 1].first_chunk) : chunks.size() + 1;
    if (first == 0) return Err("stsc chunk numbers start at 1");
    for (uint64_t c = first; c < last && c <= chunks.size() && t.offsets.size() < t.sample_count; ++c) {
      uint64_t at = chunks[c - 1];
      for (uint32_t i = 0; i < runs[r].per_chunk && t.offsets.size() < t.sample_count; ++i) {
        t.offsets.push_back(at);
        at += t.sizes[t.offsets.size() - 1];
      }
    }
  }
  if (t.offsets.size() < t.sample_count) return Err("track {}: chunk tables cover {} of {} samples", t.id, t.offsets.size(), t.sample_count);
  return Ok();
}

Result<Track> read_track(std::string_view trak_body, uint64_t file_size) {
  Track t;
  auto kids = TRY(children(trak_body));
  auto tkhd = child(kids, "tkhd");
  if (!tkhd) return Err("trak without tkhd");
  t.tkhd = Box{"tkhd", std::string(*tkhd)};
  {
    Reader r(*tkhd);
    uint8_t version = static_cast<uint8_t>(r.be(1));
    r.skip(3);
    r.skip(version == 1 ? 16 : 8);
    t.id = r.u32();
    if (!r.ok() || t.id == 0) return Err("tkhd without a track number");
  }
  auto mdia = child(kids, "mdia");
  if (!mdia) return Err("track {} has no mdia", t.id);
  auto mk = TRY(children(*mdia));
  if (auto b = child(mk, "mdhd")) {
    t.mdhd = Box{"mdhd", std::string(*b)};
    t.timescale = TRY(timescale_duration(*b, "mdhd")).first;
  }
  if (auto b = child(mk, "hdlr")) {
    t.hdlr = Box{"hdlr", std::string(*b)};
    Reader r(*b);
    r.skip(8);
    t.handler = r.type();
  }
  auto minf = child(mk, "minf");
  if (!minf) return Err("track {} has no minf", t.id);
  auto nk = TRY(children(*minf));
  if (auto b = child(nk, "vmhd")) t.vmhd = Box{"vmhd", std::string(*b)};
  if (auto b = child(nk, "smhd")) t.smhd = Box{"smhd", std::string(*b)};
  if (auto b = child(nk, "dinf")) t.dinf = Box{"dinf", std::string(*b)};
  auto stbl = child(nk, "stbl");
  if (!stbl) return Err("track {} has no stbl", t.id);
  TRY_STATUS(read_tables(t, *stbl, file_size));
  return t;
}

Result<std::string> pread_exact(int fd, uint64_t offset, size_t n) {
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Err(std::strerror(errno));
    }
    if (r == 0) return Err("unexpected end of file");
    got += static_cast<size_t>(r);
  }
  return buf;
}

}  // namespace

Result<Movie> read_movie(int fd, uint64_t file_size) {
  uint64_t at = 0;
  std::optional<std::string> moov;
  while (at + 8 <= file_size) {
    auto head = TRY(pread_exact(fd, at, 8));
    Reader r(head);
    uint64_t size = r.u32();
    std::string type = r.type();
    uint64_t header = 8;
    if (size == 1) {
      auto big = TRY(pread_exact(fd, at + 8, 8));
      size = Reader(big).u64();
      header = 16;
    } else if (size == 0) {
      size = file_size - at;
    }
    if (size < header || size > file_size - at) return Err("box {} at {} overruns the file", type, at);
    if (type == "moov") {
      if (size - header > kMaxMoov) return Err("moov box too large");
      moov = TRY(pread_exact(fd, at + header, size - header));
      break;
    }
    at += size;
  }
  if (!moov) return Err("no moov box");

  Movie m;
  auto kids = TRY(children(*moov));
  auto mvhd = child(kids, "mvhd");
  if (!mvhd) return Err("moov without mvhd");
  m.mvhd = Box{"mvhd", std::string(*mvhd)};
  std::tie(m.timescale, m.duration) = TRY(timescale_duration(*mvhd, "mvhd"));
  for (const auto& [type, body] : kids)
    if (type == "trak") m.tracks.push_back(TRY(read_track(body, file_size)));
  return m;
}

Result<std::optional<Sample>> read_sample(const Track& t, uint32_t number, uint64_t file_size) {
  if (number == 0 || number > t.sample_count) return std::optional<Sample>{};
  size_t i = number - 1;
  Sample s;
  s.decode_time = t.decode_times[i];
  s.duration = t.durations[i];
  s.composition_offset = t.composition_offsets.empty() ? 0 : t.composition_offsets[i];
  s.offset = t.offsets[i];
  s.size = t.sizes[i];
  if (s.offset > file_size || s.size > file_size - s.offset) return Err("sample data lies past the end of the file");
  return std::optional<Sample>(s);
}

void put_u32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}
void put_u64(std::string& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

Result<std::string> write_box(const Box& box) {
  if (box.type.size() != 4) return Err("invalid box type");
  if (box.body.size() > UINT32_MAX - 8) return Err("box too large for a 32-bit size");
  std::string out;
  out.reserve(8 + box.body.size());
  put_u32(out, static_cast<uint32_t>(8 + box.body.size()));
  out += box.type;
  out += box.body;
  return out;
}

}  // namespace mp4

#include "video/mp4_box.h"
#include "util/text.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace mp4 {

namespace {

// Moov boxes of real files are a few MB; anything this large is not one.
constexpr uint64_t kMaxMoov = 512ull << 20;

// Samples in a movie, over all tracks, tables and fragments together: some
// fifteen hours of 30 fps picture with 48 kHz AAC sound. Each is expanded to
// 24 bytes of tables here (the copy's trun entries are written in pieces), so
// a count that a header claims (a fixed size of one byte over a hole) is
// refused, not kept.
constexpr uint64_t kMaxSamples = 1u << 22;

Status check_sample_count(const char* box, uint64_t count, uint64_t already) {
  if (count > kMaxSamples - std::min(already, kMaxSamples))
    return Err("{}: sample count {} is past the {} samples a movie may hold", box, count, kMaxSamples);
  return Ok();
}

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

// Box types are four printable characters; anything else is shown escaped.
bool printable(std::string_view type) {
  return type.size() == 4 && std::all_of(type.begin(), type.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}
std::string shown(std::string_view type) {
  std::string out;
  for (char c : type) {
    if (c >= 0x20 && c <= 0x7e) out += c;
    else out += fmt::format("\\x{:02x}", static_cast<uint8_t>(c));
  }
  return out;
}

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
    if (size < header || size - header > r.left()) return Err("box {} overruns its parent", shown(type));
    out.emplace_back(type, r.rest().substr(0, size - header));
    r.skip(size - header);
  }
  return out;
}
UTIL_NO_VIEW_OF_TEMPORARY(children);

std::optional<std::string_view> child(const std::vector<std::pair<std::string, std::string_view>>& list,
                                      std::string_view type) {
  for (const auto& [t, b] : list)
    if (t == type) return b;
  return std::nullopt;
}

// Rewrites the duration field of a full box body (version 0: 32 bits at
// `v0_at`, version 1: 64 bits at `v1_at`); too long for 32 bits reads as
// unknown.
void set_duration(std::string& body, size_t v0_at, size_t v1_at, uint64_t value) {
  if (body.empty()) return;
  const bool v1 = body[0] == 1;
  const size_t at = v1 ? v1_at : v0_at, width = v1 ? 8 : 4;
  if (body.size() < at + width) return;
  if (!v1 && value > UINT32_MAX) value = UINT32_MAX;
  for (size_t i = 0; i < width; ++i) body[at + i] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xff);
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

// Raw sound formats, whose samples are single frames of a few bytes: a
// minute of them is millions of samples.
bool raw_sound(const std::optional<Box>& stsd) {
  if (!stsd || stsd->body.size() < 16) return false;
  static constexpr std::string_view kRaw[] = {"sowt", "twos", "lpcm", "raw ", "in24", "in32", "fl32", "fl64", "ulaw",
                                              "alaw", "ipcm", "fpcm"};
  const std::string_view format = std::string_view(stsd->body).substr(12, 4);
  return std::find(std::begin(kRaw), std::end(kRaw), format) != std::end(kRaw);
}

// `samples` counts the movie's samples so far, this track's included after.
Status read_tables(Track& t, std::string_view stbl_body, uint64_t file_size, uint64_t& samples) {
  auto kids = TRY(children(stbl_body));
  auto full = [&](std::string_view type) -> std::optional<Reader> {
    auto b = child(kids, type);
    if (!b) return std::nullopt;
    Reader r(*b);
    r.skip(4);  // version and flags
    return r;
  };

  if (auto b = child(kids, "stsd")) t.stsd = Box{"stsd", std::string(*b)};

  // Places: chunks from stco/co64, samples per chunk from stsc.
  auto stsz = full("stsz");
  if (!stsz) return Err("track {} has no stsz", t.id);
  uint32_t fixed = stsz->u32();
  const uint32_t listed = stsz->u32();
  if (!stsz->ok()) return Err("stsz truncated");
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
  } else if (listed > 0) {
    return Err("track {} has no chunk offsets", t.id);
  }
  auto stsc = full("stsc");
  if (!stsc && listed > 0) return Err("track {} has no stsc", t.id);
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
      if (first == 0) return Err("stsc chunk numbers start at 1");
      runs.push_back({first, per});
    }
  }
  // Calls at(chunk number, samples in it) for each chunk that holds samples, until `count`.
  auto each_chunk = [&](uint64_t count, auto&& at) {
    uint64_t seen = 0;
    for (size_t r = 0; r < runs.size() && seen < count; ++r) {
      const uint64_t last = r + 1 < runs.size() ? uint64_t(runs[r + 1].first_chunk) : chunks.size() + 1;
      for (uint64_t c = runs[r].first_chunk; c < last && c <= chunks.size() && seen < count; ++c) {
        const uint64_t in = std::min<uint64_t>(runs[r].per_chunk, count - seen);
        if (in) at(c, in);
        seen += in;
      }
    }
    return seen;
  };

  // Raw sound whose frames all last the same reads as one sample per chunk,
  // as players read it.
  std::optional<Reader> stts = full("stts");
  uint32_t frames = 0, delta = 0;
  if (stts && stts->u32() == 1) frames = stts->u32(), delta = stts->u32();
  if (t.handler == "soun" && fixed != 0 && raw_sound(t.stsd) && stts && stts->ok() && frames >= listed) {
    if (listed > file_size / fixed) return Err("stsz: {} samples do not fit in the file", listed);
    uint64_t n = 0;
    bool too_large = false;
    each_chunk(listed, [&](uint64_t, uint64_t in) {
      ++n;
      too_large |= in * fixed > UINT32_MAX || in * delta > UINT32_MAX;
    });
    if (too_large) return Err("stsc: a chunk of raw sound too large for one sample");
    TRY_STATUS(check_sample_count("stco", n, samples));
    samples += n;
    uint64_t time = 0;
    const uint64_t covered = each_chunk(listed, [&](uint64_t c, uint64_t in) {
      t.offsets.push_back(chunks[c - 1]);
      t.sizes.push_back(static_cast<uint32_t>(in * fixed));
      t.decode_times.push_back(time);
      t.durations.push_back(static_cast<uint32_t>(in * delta));
      time += in * delta;
    });
    if (covered < listed) return Err("track {}: chunk tables cover {} of {} samples", t.id, covered, listed);
    t.sample_count = static_cast<uint32_t>(n);
    return Ok();
  }

  // Sizes.
  t.sample_count = listed;
  TRY_STATUS(check_sample_count("stsz", t.sample_count, samples));
  samples += t.sample_count;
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
  if ((stts = full("stts"))) {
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
    if (entries > t.sample_count) return Err("stss: {} sync samples in a track of {}", entries, t.sample_count);
    std::vector<uint32_t> sync(entries);
    for (auto& s : sync) s = stss->u32();
    t.sync = std::move(sync);
  }

  t.offsets.reserve(t.sample_count);
  each_chunk(t.sample_count, [&](uint64_t c, uint64_t in) {
    uint64_t at = chunks[c - 1];
    for (uint64_t i = 0; i < in; ++i) {
      t.offsets.push_back(at);
      at += t.sizes[t.offsets.size() - 1];
    }
  });
  if (t.offsets.size() < t.sample_count) return Err("track {}: chunk tables cover {} of {} samples", t.id, t.offsets.size(), t.sample_count);
  return Ok();
}

Result<Track> read_track(std::string_view trak_body, uint64_t file_size, uint64_t& samples) {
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
  TRY_STATUS(read_tables(t, *stbl, file_size, samples));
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

// A moof holds a few kilobytes per second of media.
constexpr uint64_t kMaxMoof = 64ull << 20;

// What a track's samples take when a fragment leaves a field out.
struct Defaults {
  uint32_t track = 0;
  uint32_t duration = 0, size = 0, flags = 0;
};

constexpr uint32_t kNonSync = 0x00010000;  // sample_is_non_sync_sample

Status read_mvex(std::string_view body, std::vector<Defaults>& trex, uint64_t& fragment_duration) {
  for (const auto& [type, b] : TRY(children(body))) {
    Reader r(b);
    if (type == "trex") {
      r.skip(4);
      Defaults d;
      d.track = r.u32();
      r.u32();  // sample description index
      d.duration = r.u32();
      d.size = r.u32();
      d.flags = r.u32();
      if (!r.ok()) return Err("trex truncated");
      trex.push_back(d);
    } else if (type == "mehd") {
      const auto version = static_cast<uint8_t>(r.be(1));
      r.skip(3);
      fragment_duration = version == 1 ? r.u64() : r.u32();
      if (!r.ok()) return Err("mehd truncated");
    }
  }
  return Ok();
}

// Appends the samples of movie fragments to the tracks' expanded tables.
class Fragments {
 public:
  Fragments(std::vector<Track>& tracks, const std::vector<Defaults>& trex, uint64_t file_size, uint64_t samples)
      : tracks_(tracks), file_size_(file_size), samples_(samples) {
    for (auto& t : tracks_) {
      State s;
      s.track = &t;
      s.defaults.track = t.id;
      for (const auto& d : trex)
        if (d.track == t.id) s.defaults = d;
      s.next_time = t.decode_times.empty() ? 0 : t.decode_times.back() + t.durations.back();
      states_.push_back(s);
    }
  }

  Status read_moof(uint64_t moof_offset, std::string_view body) {
    uint64_t data_end = moof_offset;  // where the previous traf's data ended
    bool first = true;
    for (const auto& [type, traf] : TRY(children(body))) {
      if (type != "traf") continue;
      data_end = TRY(read_traf(moof_offset, first ? moof_offset : data_end, traf));
      first = false;
    }
    return Ok();
  }

  // Tracks whose fragments marked some samples as not sync get an explicit
  // sync list; the tables' samples keep theirs (all of them without stss).
  void finish() {
    for (auto& s : states_) {
      Track& t = *s.track;
      // A fragment's decode time (tfdt) is what counts: a writer that could
      // not know a fragment's last duration yet writes 0 there, so each
      // duration is made to reach the next sample's time.
      const size_t from = s.added ? std::max<size_t>(1, s.first_added - 1) : t.sample_count;
      for (size_t i = from; i < t.sample_count; ++i)
        if (t.decode_times[i] > t.decode_times[i - 1] &&
            t.decode_times[i] - t.decode_times[i - 1] <= UINT32_MAX)
          t.durations[i - 1] = static_cast<uint32_t>(t.decode_times[i] - t.decode_times[i - 1]);
      if (s.added == 0 || s.fragment_sync.size() == s.added) {
        if (t.sync) for (uint32_t n : s.fragment_sync) t.sync->push_back(n);
        continue;
      }
      if (!t.sync) {
        std::vector<uint32_t> all(s.first_added - 1);
        for (uint32_t i = 0; i < all.size(); ++i) all[i] = i + 1;
        t.sync = std::move(all);
      }
      t.sync->insert(t.sync->end(), s.fragment_sync.begin(), s.fragment_sync.end());
    }
  }

  // The longest track's end, in the movie's timescale.
  uint64_t longest(uint32_t movie_timescale) const {
    uint64_t best = 0;
    for (const auto& s : states_) {
      if (s.track->timescale == 0) continue;
      const auto wide = static_cast<unsigned __int128>(s.next_time) * movie_timescale / s.track->timescale;
      best = std::max<uint64_t>(best, wide > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(wide));
    }
    return best;
  }

 private:
  struct State {
    Track* track = nullptr;
    Defaults defaults;
    uint64_t next_time = 0;              // decode time after the last sample read
    uint32_t added = 0, first_added = 0;  // fragment samples, and the number of the first
    std::vector<uint32_t> fragment_sync;
  };

  // One traf; answers where its data ends, the default base of the next one.
  Result<uint64_t> read_traf(uint64_t moof_offset, uint64_t implicit_base, std::string_view body) {
    auto kids = TRY(children(body));
    auto tfhd = child(kids, "tfhd");
    if (!tfhd) return Err("traf without tfhd");
    Reader h(*tfhd);
    const uint32_t flags = h.u32() & 0xffffff;
    const uint32_t id = h.u32();
    auto it = std::find_if(states_.begin(), states_.end(), [&](const State& s) { return s.track->id == id; });
    if (!h.ok()) return Err("tfhd truncated");
    if (it == states_.end()) return Err("traf for unknown track {}", id);
    State& s = *it;
    Defaults d = s.defaults;
    uint64_t base = implicit_base;
    if (flags & 0x000001) base = h.u64();
    else if (flags & 0x020000) base = moof_offset;  // default-base-is-moof
    if (flags & 0x000002) h.u32();                  // sample description index
    if (flags & 0x000008) d.duration = h.u32();
    if (flags & 0x000010) d.size = h.u32();
    if (flags & 0x000020) d.flags = h.u32();
    if (!h.ok()) return Err("tfhd truncated");

    if (auto tfdt = child(kids, "tfdt")) {
      Reader r(*tfdt);
      const auto version = static_cast<uint8_t>(r.be(1));
      r.skip(3);
      const uint64_t t = version == 1 ? r.u64() : r.u32();
      if (!r.ok()) return Err("tfdt truncated");
      s.next_time = t;
    }
    uint64_t data = base;
    bool first_run = true;
    for (const auto& [type, b] : kids) {
      if (type != "trun") continue;
      Reader r(b);
      const uint32_t tf = r.u32() & 0xffffff;
      const uint32_t count = r.u32();
      if (tf & 0x000001) {
        data = base + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(r.u32())));
      } else if (first_run) {
        data = base;
      }
      first_run = false;
      std::optional<uint32_t> first_flags;
      if (tf & 0x000004) first_flags = r.u32();
      if (!r.ok()) return Err("trun truncated");
      const size_t entry = 4 * (((tf >> 8) & 1) + ((tf >> 9) & 1) + ((tf >> 10) & 1) + ((tf >> 11) & 1));
      // A count the box (or, without per-sample fields, the file) cannot hold
      // would only exhaust memory.
      if (entry ? r.left() / entry < count : count > file_size_ / std::max<uint32_t>(d.size, 1))
        return Err("trun: {} samples do not fit", count);
      TRY_STATUS(check_sample_count("trun", count, samples_));
      samples_ += count;
      Track& t = *s.track;
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t duration = (tf & 0x000100) ? r.u32() : d.duration;
        const uint32_t size = (tf & 0x000200) ? r.u32() : d.size;
        const uint32_t sample_flags = (tf & 0x000400) ? r.u32() : (i == 0 && first_flags ? *first_flags : d.flags);
        // Version 0 offsets are unsigned, but values beyond 2^31 do not occur in practice.
        const auto cto = (tf & 0x000800) ? static_cast<int32_t>(r.u32()) : 0;
        if (t.composition_offsets.empty() && cto != 0) t.composition_offsets.resize(t.sample_count, 0);
        if (!t.composition_offsets.empty()) t.composition_offsets.push_back(cto);
        t.offsets.push_back(data);
        t.sizes.push_back(size);
        t.decode_times.push_back(s.next_time);
        t.durations.push_back(duration);
        ++t.sample_count;
        if (s.added++ == 0) s.first_added = t.sample_count;
        if (!(sample_flags & kNonSync)) s.fragment_sync.push_back(t.sample_count);
        s.next_time += duration;
        data += size;
      }
      if (!r.ok()) return Err("trun truncated");
    }
    return data;
  }

  std::vector<Track>& tracks_;
  uint64_t file_size_;
  uint64_t samples_;  // in every track so far
  std::vector<State> states_;
};

// A recording cut short (a crash, a full disk) keeps its whole samples.
// Each track stops at its first sample whose bytes lie past the end, and
// every track stops at the earliest of those times or of the ends of the
// picture and sound that are whole (a writer with one moof per track leaves
// a track a fragment ahead of the others), so sound and picture end
// together; the headers then tell the length that is left.
void keep_whole_samples(Movie& m, uint64_t file_size) {
  struct Time {
    uint64_t at;
    uint32_t scale;
  };
  std::optional<Time> cut;
  std::vector<size_t> whole(m.tracks.size());
  for (size_t k = 0; k < m.tracks.size(); ++k) {
    const Track& t = m.tracks[k];
    size_t i = 0;
    while (i < t.sample_count && t.offsets[i] <= file_size && t.sizes[i] <= file_size - t.offsets[i]) ++i;
    whole[k] = i;
    if (t.timescale == 0) continue;
    Time end{0, t.timescale};
    if (i < t.sample_count) end.at = t.decode_times[i];
    else if (t.handler == "vide" || t.handler == "soun") end.at = i ? t.decode_times[i - 1] + t.durations[i - 1] : 0;
    else continue;  // other tracks (text, time codes) may end early and say nothing of the cut
    if (!cut || static_cast<unsigned __int128>(end.at) * cut->scale < static_cast<unsigned __int128>(cut->at) * end.scale)
      cut = end;
  }
  std::vector<size_t> kept(m.tracks.size());
  bool lost_any = false;
  for (size_t k = 0; k < m.tracks.size(); ++k) {
    const Track& t = m.tracks[k];
    size_t n = 0;
    while (n < whole[k] && (!cut || t.timescale == 0 ||
                            static_cast<unsigned __int128>(t.decode_times[n]) * cut->scale <
                                static_cast<unsigned __int128>(cut->at) * t.timescale))
      ++n;
    kept[k] = n;
    lost_any |= n < t.sample_count;
  }
  if (!lost_any) return;
  uint64_t longest = 0;
  for (size_t k = 0; k < m.tracks.size(); ++k) {
    Track& t = m.tracks[k];
    const size_t n = kept[k];
    t.sample_count = static_cast<uint32_t>(n);
    t.offsets.resize(n);
    t.sizes.resize(n);
    t.decode_times.resize(n);
    t.durations.resize(n);
    if (!t.composition_offsets.empty()) t.composition_offsets.resize(n);
    if (t.sync) std::erase_if(*t.sync, [&](uint32_t s) { return s > n; });
    const uint64_t end = n ? t.decode_times[n - 1] + t.durations[n - 1] : 0;
    uint64_t in_movie = 0;
    if (t.timescale) {
      const auto wide = static_cast<unsigned __int128>(end) * m.timescale / t.timescale;
      in_movie = wide > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(wide);
    }
    if (t.mdhd) set_duration(t.mdhd->body, 16, 24, end);
    if (t.tkhd) set_duration(t.tkhd->body, 20, 28, in_movie);
    longest = std::max(longest, in_movie);
  }
  m.duration = longest;
  set_duration(m.mvhd.body, 16, 24, longest);
}

}  // namespace

Result<Movie> read_movie(int fd, uint64_t file_size) {
  uint64_t at = 0;
  std::optional<std::string> moov;
  std::vector<std::pair<uint64_t, uint64_t>> moofs;  // offset and size, in file order
  bool cut = false;  // the file ends inside a box
  bool media = false;      // an mdat box was seen
  std::string last;        // the type of the last whole box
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
    const bool fits = size >= header && size <= file_size - at;
    // A file of another kind (Matroska, WebM, text) has no box at its start.
    if (at == 0 && (!fits || !printable(type))) return Err("not an MP4 file");
    if (!fits) {
      // A file cut short after its movie box keeps what came before the cut.
      if (moov) {
        cut = true;
        break;
      }
      return Err("box {} at {} overruns the file", shown(type), at);
    }
    if (type == "moov" && !moov) {
      if (size - header > kMaxMoov) return Err("moov box too large");
      moov = TRY(pread_exact(fd, at + header, size - header));
    } else if (type == "moof") {
      moofs.emplace_back(at, size);
    } else if (type == "mdat") {
      media = true;
    }
    last = type;
    at += size;
  }
  if (!moov) return Err("no moov box");
  // Also cut short: a box header, the media data before it begins, or a
  // fragment's data after its moof.
  if (at < file_size || !media || last == "moof") cut = true;

  Movie m;
  auto kids = TRY(children(*moov));
  auto mvhd = child(kids, "mvhd");
  if (!mvhd) return Err("moov without mvhd");
  m.mvhd = Box{"mvhd", std::string(*mvhd)};
  std::tie(m.timescale, m.duration) = TRY(timescale_duration(*mvhd, "mvhd"));
  uint64_t samples = 0;
  for (const auto& [type, body] : kids)
    if (type == "trak") m.tracks.push_back(TRY(read_track(body, file_size, samples)));

  // Fragmented files (screen recorders, live encoders) keep their samples in
  // moof boxes after an empty moov: those samples follow the tables'.
  if (!moofs.empty()) {
    std::vector<Defaults> trex;
    uint64_t fragment_duration = 0;
    if (auto mvex = child(kids, "mvex")) TRY_STATUS(read_mvex(*mvex, trex, fragment_duration));
    Fragments f(m.tracks, trex, file_size, samples);
    for (const auto& [offset, size] : moofs) {
      if (size > kMaxMoof) return Err("moof at {} too large", offset);
      const uint64_t header = Reader(TRY(pread_exact(fd, offset, 4))).u32() == 1 ? 16 : 8;
      std::string body = TRY(pread_exact(fd, offset + header, size - header));
      if (auto s = f.read_moof(offset, body); !s) return Err("moof at {}: {}", offset, s.error());
    }
    f.finish();
    // The moov's duration covers at most the samples in its own tables (none
    // when it is empty): the fragments tell the rest.
    m.duration = std::max({m.duration, fragment_duration, f.longest(m.timescale)});
  }
  if (cut) keep_whole_samples(m, file_size);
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

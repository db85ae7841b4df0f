#include "video/fmp4_mux.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <numeric>

#include "test_support.h"
#include "util/files.h"
#include "util/json.h"
#include "video/streaming.h"

namespace {

namespace fs = std::filesystem;

struct Run {
  int rc;
  std::string out;  // stdout and stderr together
};
Run run(const std::string& cmd) {
  Run r{0, {}};
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.rc = ::pclose(p);
  return r;
}

// Clips made on first use (each test runs in its own process, so only the
// clips a test needs are encoded).
struct Clips {
  TempDir dir;
  std::map<std::string, fs::path> made;

  fs::path get(const std::string& name) {
    if (auto it = made.find(name); it != made.end()) return it->second;
    const std::string src = "ffmpeg -v error -y -f lavfi -i testsrc=d=4:r=30:s=160x120 -f lavfi -i sine=d=4 ";
    const std::string x264 = " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -sc_threshold 0 ";
    std::string cmd;
    if (name.starts_with("frag")) {  // "frag<n>.mp4:<movflags>": the fast clip fragmented by ffmpeg
      const auto colon = name.find(':');
      const fs::path out = dir.path / name.substr(0, colon);
      auto r = run("ffmpeg -v error -y -i " + get("fast.mp4").string() + " -c copy -movflags " + name.substr(colon + 1) +
                   " " + out.string());
      EXPECT_EQ(r.rc, 0) << name << "\n" << r.out;
      return made[name] = out;
    } else if (name == "ismv.mp4") {  // the fast clip as ffmpeg writes for Smooth Streaming: one moof per track
      const fs::path out = dir.path / name;
      auto r = run("ffmpeg -v error -y -i " + get("fast.mp4").string() + " -c copy -f ismv " + out.string());
      EXPECT_EQ(r.rc, 0) << name << "\n" << r.out;
      return made[name] = out;
    } else if (name == "av.mp4") {
      std::ofstream(dir.path / "subs.srt") << "1\n00:00:00,500 --> 00:00:02,000\nHello\n\n";
      cmd = src + "-i " + (dir.path / "subs.srt").string() + " -map 0 -map 1 -map 2" + x264 +
            "-g 30 -c:a aac -c:s mov_text ";
    } else if (name == "key1.mp4") {
      cmd = src + x264 + "-g 1 -c:a aac ";
    } else if (name == "silent.mp4") {
      cmd = src + x264 + "-g 30 -an ";
    } else if (name == "pcm.mov") {  // as cameras write: raw sound, one sample per frame, longer than a movie's samples
      cmd = "ffmpeg -v error -y -f lavfi -i testsrc=d=100:r=1:s=64x48 -f lavfi -i sine=d=100 -c:v libx264 -preset "
            "ultrafast -pix_fmt yuv420p -c:a pcm_s16le ";
    } else if (name == "audio.m4a") {
      cmd = "ffmpeg -v error -y -f lavfi -i sine=d=2 -c:a aac ";
    } else {  // fast.mp4: the header before the data
      cmd = src + x264 + "-g 30 -c:a aac -movflags +faststart ";
    }
    const fs::path out = dir.path / name;
    auto r = run(cmd + out.string());
    EXPECT_EQ(r.rc, 0) << cmd << "\n" << r.out;
    return made[name] = out;
  }
  struct Lazy {
    Clips* c;
    std::string name;
    operator fs::path() const { return c->get(name); }
    std::string string() const { return c->get(name).string(); }
  };
  Lazy pcm{this, "pcm.mov"};
  Lazy av{this, "av.mp4"}, key1{this, "key1.mp4"}, silent{this, "silent.mp4"}, audio{this, "audio.m4a"}, fast{this, "fast.mp4"};
};
Clips& clips() {
  static Clips c;
  return c;
}

uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint8_t(s[at + 3]);
}
uint64_t be64(const std::string& s, size_t at) { return (uint64_t(be32(s, at)) << 32) | be32(s, at + 4); }

struct Traf {
  uint32_t track, size;
  uint64_t base;
  int32_t data_offset;
  std::vector<uint32_t> durations, sizes, flags;
};
struct Fragment {
  uint64_t offset;
  uint32_t moof_size, sequence, mdat_size;
  std::vector<Traf> trafs;
};
struct Layout {
  std::string bytes;
  uint32_t moov_size = 0;
  int traks = 0, trexes = 0;
  std::vector<Fragment> fragments;
};

// An independent reading of the output, field by field as laid out.
Layout parse(const fs::path& p) {
  Layout l;
  l.bytes = *util::read_file(p);
  const std::string& b = l.bytes;
  EXPECT_EQ(b.substr(0, 32), std::string("\0\0\0\x20" "ftypisom\0\0\x02\0isomiso2avc1mp41", 32));
  EXPECT_EQ(b.substr(36, 4), "moov");
  l.moov_size = be32(b, 32);
  for (size_t at = 40; at < 32 + l.moov_size;) {
    uint32_t sz = be32(b, at);
    std::string t = b.substr(at + 4, 4);
    if (t == "trak") ++l.traks;
    if (t == "mvex")
      for (size_t x = at + 8; x < at + sz; x += be32(b, x)) l.trexes += b.substr(x + 4, 4) == "trex";
    at += sz;
  }
  for (size_t at = 32 + l.moov_size; at < b.size();) {
    Fragment f{at, be32(b, at), 0, 0, {}};
    EXPECT_EQ(b.substr(at + 4, 4), "moof");
    EXPECT_EQ(b.substr(at + 12, 4), "mfhd");
    f.sequence = be32(b, at + 20);
    for (size_t t = at + 24; t < at + f.moof_size;) {
      Traf tr;
      tr.size = be32(b, t);
      EXPECT_EQ(b.substr(t + 4, 4), "traf");
      EXPECT_EQ(be32(b, t + 8), 16u);
      EXPECT_EQ(be32(b, t + 16), 0x020000u);
      tr.track = be32(b, t + 20);
      EXPECT_EQ(b.substr(t + 28, 4), "tfdt");
      tr.base = be64(b, t + 36);
      EXPECT_EQ(b.substr(t + 48, 4), "trun");
      EXPECT_EQ(be32(b, t + 52), 0x01000F01u);
      uint32_t count = be32(b, t + 56);
      tr.data_offset = int32_t(be32(b, t + 60));
      for (uint32_t i = 0; i < count; ++i) {
        tr.durations.push_back(be32(b, t + 64 + 16 * i));
        tr.sizes.push_back(be32(b, t + 68 + 16 * i));
        tr.flags.push_back(be32(b, t + 72 + 16 * i));
      }
      EXPECT_EQ(tr.size, 64 + 16 * count);
      f.trafs.push_back(tr);
      t += tr.size;
    }
    at += f.moof_size;
    EXPECT_EQ(b.substr(at + 4, 4), "mdat");
    f.mdat_size = be32(b, at);
    at += f.mdat_size;
    l.fragments.push_back(f);
  }
  return l;
}

std::string packets(const fs::path& p, const char* stream) {
  return run(std::string("ffprobe -v error -select_streams ") + stream +
             " -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " + p.string())
      .out;
}

struct Remuxed {
  TempDir tmp;
  fs::path path;
  uint64_t size = 0;
  double duration = 0;
  explicit Remuxed(const fs::path& in) {
    auto r = fmp4_mux::prepare_fragmented_video(in.string(), tmp.path);
    EXPECT_TRUE(r) << r.error();
    if (!r) return;
    path = std::get<0>(*r);
    size = std::get<1>(*r);
    duration = std::get<2>(*r);
  }
};

TEST(Fmp4Mux, VideoAudioAndSubtitleTrack) {
  Remuxed m(clips().av);
  ASSERT_FALSE(m.path.empty());
  EXPECT_EQ(m.path.parent_path(), m.tmp.path);
  EXPECT_TRUE(m.path.filename().string().starts_with("parlavo_fmp4_"));
  EXPECT_EQ(m.size, fs::file_size(m.path));
  EXPECT_NEAR(m.duration, 4.0, 0.1);

  Layout l = parse(m.path);
  EXPECT_EQ(l.traks, 3);
  EXPECT_EQ(l.trexes, 3);
  ASSERT_EQ(l.fragments.size(), 4u);  // keyframes 1, 31, 61, 91
  uint64_t audio_total = 0;
  for (size_t i = 0; i < l.fragments.size(); ++i) {
    const auto& f = l.fragments[i];
    EXPECT_EQ(f.sequence, i + 1);
    ASSERT_EQ(f.trafs.size(), 2u);
    const auto &v = f.trafs[0], &a = f.trafs[1];
    EXPECT_EQ(v.sizes.size(), 30u);
    EXPECT_EQ(f.moof_size, 88 + 16 * v.sizes.size() + 64 + 16 * a.sizes.size());
    EXPECT_EQ(v.data_offset, int32_t(f.moof_size + 8));
    uint64_t vbytes = 0, abytes = 0;
    for (auto s : v.sizes) vbytes += s;
    for (auto s : a.sizes) abytes += s;
    EXPECT_EQ(a.data_offset, int32_t(f.moof_size + 8 + vbytes));
    EXPECT_EQ(f.mdat_size, 8 + vbytes + abytes);
    EXPECT_EQ(v.flags[0], 0x02000000u);
    for (size_t s = 1; s < v.flags.size(); ++s) EXPECT_EQ(v.flags[s], 0x01010000u);
    for (auto fl : a.flags) EXPECT_EQ(fl, 0x02000000u);
    audio_total += a.sizes.size();
    // The video's bytes are the input's sample bytes: the first one is an H.264 access unit.
    EXPECT_NE(be32(l.bytes, f.offset + f.moof_size + 8), 0u);
    if (i + 1 < l.fragments.size()) {
      // Audio (44.1 kHz or the stream's rate) ends where the next fragment's video begins.
      const auto& next = l.fragments[i + 1].trafs;
      EXPECT_EQ(a.base + std::accumulate(a.durations.begin(), a.durations.end(), uint64_t(0)), next[1].base);
    }
  }
  EXPECT_EQ(std::to_string(audio_total) + "\n", packets(clips().av, "a"));
  EXPECT_EQ(packets(m.path, "v"), packets(clips().av, "v"));
  EXPECT_EQ(packets(m.path, "a"), packets(clips().av, "a"));
  auto decode = run("ffmpeg -v error -i " + m.path.string() + " -f null -");
  EXPECT_EQ(decode.rc, 0);
  EXPECT_EQ(decode.out, "");

  // The streaming reads over the same file.
  EXPECT_EQ(*streaming::get_fmp4_init_size(m.path), 32 + l.moov_size);
  const uint64_t second = l.fragments[1].offset, last = l.fragments.back().offset;
  struct Case {
    uint64_t target;
    std::optional<uint64_t> want;
  };
  for (auto c : {Case{0, std::nullopt}, Case{l.fragments[0].offset, l.fragments[0].offset},
                 Case{second - 1, l.fragments[0].offset}, Case{second, second}, Case{second + 1, second},
                 Case{m.size + 1000, last}, Case{UINT64_MAX, last}}) {
    auto r = streaming::find_fragment_offset(m.path, c.target);
    if (c.want) EXPECT_EQ(r.value_or(0), *c.want) << c.target;
    else EXPECT_EQ(r.error(), "no fragment found") << c.target;
  }
}

// An all-intra clip carries no sync table: every sample is a sync sample and
// the whole track is one fragment with all the audio.
TEST(Fmp4Mux, NoSyncTableOneFragment) {
  Remuxed m(clips().key1);
  Layout l = parse(m.path);
  ASSERT_EQ(l.fragments.size(), 1u);
  const auto& f = l.fragments[0];
  ASSERT_EQ(f.trafs.size(), 2u);
  EXPECT_EQ(f.trafs[0].sizes.size(), 120u);
  for (auto fl : f.trafs[0].flags) EXPECT_EQ(fl, 0x02000000u);
  EXPECT_EQ(std::to_string(f.trafs[1].sizes.size()) + "\n", packets(clips().key1, "a"));
  EXPECT_EQ(run("ffmpeg -v error -i " + m.path.string() + " -f null -").out, "");
}

TEST(Fmp4Mux, VideoOnly) {
  Remuxed m(clips().silent);
  Layout l = parse(m.path);
  EXPECT_EQ(l.traks, 1);
  ASSERT_EQ(l.fragments.size(), 4u);
  for (const auto& f : l.fragments) {
    ASSERT_EQ(f.trafs.size(), 1u);
    EXPECT_EQ(f.moof_size, 88 + 16 * f.trafs[0].sizes.size());
  }
  EXPECT_EQ(packets(m.path, "v"), "120\n");
}

// Raw sound lists each frame as a sample (4.4 million in 100 s): it comes
// through whole, a chunk to a sample.
TEST(Fmp4Mux, RawSoundByChunks) {
  Remuxed m(clips().pcm);
  ASSERT_FALSE(m.path.empty());
  auto md5 = [](const fs::path& p) { return run("ffmpeg -v error -i " + p.string() + " -map 0:a -f md5 -").out; };
  EXPECT_EQ(md5(m.path), md5(clips().pcm));
  EXPECT_NEAR(m.duration, 100.0, 0.05);
  EXPECT_EQ(run("ffmpeg -v error -i " + m.path.string() + " -f null -").out, "");
}

// Files that are fragmented already (as screen recorders and live encoders
// write them): every sample of every stream comes through, in fragments
// that start at keyframes.
TEST(Fmp4Mux, AlreadyFragmentedInput) {
  const std::vector<std::string> layouts = {
      "frag_keyframe+empty_moov", "frag_keyframe+empty_moov+default_base_moof",
      "frag_keyframe",                                   // the first fragment's samples in the moov's tables
      "empty_moov+frag_every_frame",                     // one sample a fragment: sync flags per fragment
      "empty_moov+default_base_moof+frag_every_frame"};
  for (size_t i = 0; i < layouts.size(); ++i) {
    const char* flags = layouts[i].c_str();
    const fs::path in = clips().get(fmt::format("frag{}.mp4:{}", i, flags));
    ASSERT_NE(util::read_file(in)->find("moof"), std::string::npos) << flags;
    Remuxed m(in);
    ASSERT_FALSE(m.path.empty()) << flags;
    EXPECT_EQ(packets(m.path, "v"), packets(clips().fast, "v")) << flags;
    EXPECT_EQ(packets(m.path, "a"), packets(clips().fast, "a")) << flags;
    EXPECT_EQ(packets(m.path, "v"), "120\n") << flags;
    EXPECT_NEAR(m.duration, 4.0, 0.1) << flags;
    Layout l = parse(m.path);
    ASSERT_EQ(l.fragments.size(), 4u) << flags;  // keyframes 1, 31, 61, 91 again
    for (const auto& f : l.fragments) {
      ASSERT_EQ(f.trafs.size(), 2u) << flags;
      EXPECT_EQ(f.trafs[0].sizes.size(), 30u) << flags;
      EXPECT_EQ(f.trafs[0].flags[0], 0x02000000u) << flags;
      EXPECT_EQ(f.trafs[0].flags[1], 0x01010000u) << flags;
    }
    // ffmpeg's one-sample fragments give some audio samples the time of the
    // next one (its tfdt values repeat); the copy keeps those times as they are.
    if (layouts[i].find("every_frame") == std::string::npos) {
      EXPECT_EQ(run("ffmpeg -v error -i " + m.path.string() + " -f null -").out, "") << flags;
    }
  }
}

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("(no error)") : r.error();
}

// ffprobe's packets of a file, per stream, in file order.
struct Probed {
  uint64_t pos = 0, size = 0;
  double dts = 0, duration = 0;
};
std::map<int, std::vector<Probed>> probe_packets(const fs::path& p) {
  auto r = run("ffprobe -v error -show_entries packet=stream_index,pos,size,dts_time,duration_time -of json " + p.string());
  auto j = util::parse_json(r.out);
  EXPECT_TRUE(j) << r.out;
  std::map<int, std::vector<Probed>> out;
  if (!j) return out;
  auto num = [](const util::Json& v, const char* k) {
    return v.contains(k) && v[k].is_string() ? std::stod(v[k].get<std::string>()) : 0.0;
  };
  for (const auto& pk : (*j)["packets"])
    out[pk["stream_index"].get<int>()].push_back(
        {uint64_t(num(pk, "pos")), uint64_t(num(pk, "size")), num(pk, "dts_time"), num(pk, "duration_time")});
  return out;
}
double probed_duration(const fs::path& p) {
  return std::stod(run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + p.string()).out);
}

// Top-level boxes of a file: offset and type.
std::vector<std::pair<uint64_t, std::string>> top_boxes(const std::string& b) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (uint64_t at = 0; at + 8 <= b.size() && be32(b, at) >= 8; at += be32(b, at)) out.emplace_back(at, b.substr(at + 4, 4));
  return out;
}

// A recording cut short (the recorder crashed): what is whole streams, the
// tracks end together, and the answer tells the length kept.
TEST(Fmp4Mux, RecordingCutShortKeepsWhatIsWhole) {
  TempDir tmp;
  // Writers with one moof per track leave one track a fragment ahead.
  for (const char* name : {"frag0.mp4:frag_keyframe+empty_moov", "frag2.mp4:frag_keyframe",
                           "frag3.mp4:frag_keyframe+empty_moov+separate_moof", "ismv.mp4", "fast.mp4"}) {
    const fs::path in = std::string(name) == "fast.mp4" ? clips().fast : clips().get(name);
    const std::string whole = *util::read_file(in);
    auto original = probe_packets(in);
    ASSERT_EQ(original.size(), 2u) << name;
    const auto &v = original[0], &a = original[1];
    std::vector<uint64_t> moofs, mdats;
    for (const auto& [at, type] : top_boxes(whole)) {
      if (type == "moof") moofs.push_back(at);
      if (type == "mdat") mdats.push_back(at);
    }
    ASSERT_FALSE(mdats.empty()) << name;
    // Inside a video sample, inside the audio that follows a fragment's
    // video, inside a moof, right after a whole moof (before its data), and
    // at a round fraction of the file.
    std::vector<uint64_t> cuts = {v[40].pos + v[40].size / 2, a[100].pos + 1, whole.size() * 7 / 10};
    if (moofs.size() > 3) cuts.insert(cuts.end(), {moofs[3] + 30, moofs[3] + be32(whole, moofs[3])});
    for (uint64_t cut : cuts) {
      const std::string what = fmt::format("{} cut at {} of {}", name, cut, whole.size());
      const fs::path cut_file = tmp.path / "cut.mp4";
      ASSERT_TRUE(util::write_atomic(cut_file, whole.substr(0, cut)));
      auto r = fmp4_mux::prepare_fragmented_video(cut_file.string(), tmp.path);
      ASSERT_TRUE(r) << what << ": " << r.error();
      const fs::path out = std::get<0>(*r);
      auto kept = probe_packets(out);
      ASSERT_EQ(kept.size(), 2u) << what;
      // Every packet of the copy is one of the original's, in order.
      size_t whole_count[2] = {0, 0};
      for (int s : {0, 1}) {
        const auto& orig = original[s];
        while (whole_count[s] < orig.size() && orig[whole_count[s]].pos + orig[whole_count[s]].size <= cut) ++whole_count[s];
        ASSERT_LE(kept[s].size(), whole_count[s]) << what << " stream " << s;
        ASSERT_GT(kept[s].size(), 0u) << what << " stream " << s;
        for (size_t i = 0; i < kept[s].size(); ++i) EXPECT_EQ(kept[s][i].size, orig[i].size) << what << " stream " << s << " packet " << i;
      }
      // The stream the cut reached first keeps all it had whole, and the
      // other ends within a frame of it.
      EXPECT_TRUE(kept[0].size() == whole_count[0] || kept[1].size() == whole_count[1])
          << what << ": video " << kept[0].size() << "/" << whole_count[0] << ", audio " << kept[1].size() << "/"
          << whole_count[1];
      const double end_v = kept[0].back().dts + kept[0].back().duration, end_a = kept[1].back().dts + kept[1].back().duration;
      EXPECT_NEAR(end_v, end_a, 1.0 / 30 + 0.001) << what;
      EXPECT_LT(std::max(end_v, end_a), 4.0 - 0.2) << what;
      // The answer is the length kept, and the copy's header says the same.
      EXPECT_NEAR(std::get<2>(*r), std::max(end_v, end_a), 0.03) << what;
      EXPECT_NEAR(probed_duration(out), std::get<2>(*r), 0.05) << what;
      EXPECT_EQ(run("ffmpeg -v error -i " + out.string() + " -f null -").out, "") << what;
      fs::remove(out);
    }
    // Cut before the first video sample is whole, or before any media
    // data begins (the boxes before it all whole): nothing to stream.
    fs::create_directories(tmp.path / "none");
    for (uint64_t cut : {v[0].pos + v[0].size - 1, mdats.front()}) {
      ASSERT_TRUE(util::write_atomic(tmp.path / "cut.mp4", whole.substr(0, cut)));
      auto r = fmp4_mux::prepare_fragmented_video((tmp.path / "cut.mp4").string(), tmp.path / "none");
      EXPECT_EQ(error_of(r), "No video samples found") << name << " cut at " << cut;
      EXPECT_TRUE(fs::is_empty(tmp.path / "none")) << name;
    }
  }
}

// Box types that are not text are shown escaped in errors.
TEST(Fmp4Mux, BoxTypesInErrorsAreShownEscaped) {
  TempDir tmp;
  std::string b;
  auto box = [](const std::string& type, const std::string& body) {
    std::string out;
    mp4::put_u32(out, uint32_t(8 + body.size()));
    return out + type + body;
  };
  std::string overrun;
  mp4::put_u32(overrun, 4000);
  overrun += std::string("\xff", 1) + "fhd";
  b = box("ftyp", "isom") + box("moov", overrun + std::string(8, '\0'));
  ASSERT_TRUE(util::write_atomic(tmp.path / "odd.mp4", b));
  EXPECT_EQ(error_of(fmp4_mux::prepare_fragmented_video((tmp.path / "odd.mp4").string(), tmp.path)),
            "mp4 parse: box \\xfffhd overruns its parent");
}

TEST(Fmp4Mux, Failures) {
  TempDir tmp;
  auto r = fmp4_mux::prepare_fragmented_video(clips().audio.string(), tmp.path);
  EXPECT_EQ(r.error(), "No video track found");
  r = fmp4_mux::prepare_fragmented_video((tmp.path / "none.mp4").string(), tmp.path);
  EXPECT_EQ(r.error(), "open input: No such file or directory");
  ASSERT_TRUE(util::write_atomic(tmp.path / "junk.mp4", "not an mp4 file at all"));
  EXPECT_EQ(fmp4_mux::prepare_fragmented_video((tmp.path / "junk.mp4").string(), tmp.path).error(),
            "mp4 parse: not an MP4 file");
  // Matroska and WebM start with an EBML header, not a box.
  for (const char* ext : {"mkv", "webm"}) {
    const fs::path other = tmp.path / fmt::format("clip.{}", ext);
    const char* codec = std::string_view(ext) == "mkv" ? "libx264" : "libvpx";
    ASSERT_EQ(run(fmt::format("ffmpeg -v error -y -f lavfi -i testsrc=d=1:r=10:s=64x48 -c:v {} {}", codec, other.string())).rc, 0);
    EXPECT_EQ(fmp4_mux::prepare_fragmented_video(other.string(), tmp.path).error(), "mp4 parse: not an MP4 file") << ext;
  }
  r = fmp4_mux::prepare_fragmented_video(clips().av.string(), tmp.path / "missing-folder");
  EXPECT_EQ(r.error(), "create temp: No such file or directory");

  // A whole file whose table puts a sample past its end: the partial output goes.
  auto whole = *util::read_file(clips().fast);
  const size_t stco = whole.find("stco");
  ASSERT_NE(stco, std::string::npos);
  whole.replace(stco + 12, 4, std::string("\x7f\xff\xff\x00", 4));  // the video track's first chunk
  ASSERT_TRUE(util::write_atomic(tmp.path / "broken.mp4", whole));
  fs::create_directory(tmp.path / "out");
  r = fmp4_mux::prepare_fragmented_video((tmp.path / "broken.mp4").string(), tmp.path / "out");
  EXPECT_EQ(error_of(r), "read video sample 1: sample data lies past the end of the file");
  EXPECT_TRUE(fs::is_empty(tmp.path / "out"));
}

// Into a folder on another file system than the video the kernel copy
// falls back; the bytes are the same.
TEST(Fmp4Mux, SameBytesAcrossFileSystems) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  std::string t = "/dev/shm/parlavo-fmp4-XXXXXX";
  ASSERT_TRUE(::mkdtemp(t.data()));
  auto there = fmp4_mux::prepare_fragmented_video(clips().av.string(), t);
  Remuxed here(clips().av);
  ASSERT_TRUE(there) << there.error();
  EXPECT_EQ(*util::read_file(std::get<0>(*there)), *util::read_file(here.path));
  fs::remove_all(t);
}

// One fragment written from known samples: an audio part that turned out
// empty leaves only the video traf, and the mdat holds the samples' bytes in
// order (neighbours copied as one run, a gap skipped).
TEST(Fmp4Mux, FragmentFromKnownSamples) {
  TempDir tmp;
  ASSERT_TRUE(util::write_atomic(tmp.path / "in", "AAAABBxxCCC"));
  int in = ::open((tmp.path / "in").c_str(), O_RDONLY);
  int out = ::open((tmp.path / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  std::vector<mp4::Sample> video = {{90, 10, -5, true, 0, 4}, {100, 10, 0, false, 4, 2}, {110, 11, 3, false, 8, 3}};
  fmp4_mux::Output o(out, in);
  const fmp4_mux::Part part{3, 90, video.size(), [&](size_t i) { return video[i]; }};
  ASSERT_TRUE(fmp4_mux::write_fragment(o, 7, part, fmp4_mux::Part{2, 0, 0, nullptr}));
  ASSERT_TRUE(o.flush());
  ::close(in);
  ::close(out);
  std::string b = *util::read_file(tmp.path / "out");
  const uint32_t moof = 88 + 16 * 3;
  ASSERT_EQ(b.size(), moof + 8 + 9);
  EXPECT_EQ(be32(b, 0), moof);
  EXPECT_EQ(be32(b, 20), 7u);                        // sequence number
  EXPECT_EQ(be32(b, 44), 3u);                        // track
  EXPECT_EQ(be64(b, 60), 90u);                       // base decode time
  EXPECT_EQ(be32(b, 84), moof + 8);                  // data offset
  EXPECT_EQ(be32(b, 88 + 12), uint32_t(-5));         // first composition offset, signed
  EXPECT_EQ(be32(b, 88 + 16 + 8), 0x01010000u);      // second sample's flags
  EXPECT_EQ(be32(b, moof), 8u + 9);
  EXPECT_EQ(b.substr(moof + 4), "mdatAAAABBCCC");
}

TEST(Fmp4Mux, TwoRemuxesInOneMillisecondGetTwoFiles) {
  TempDir tmp;
  auto a = fmp4_mux::prepare_fragmented_video(clips().silent.string(), tmp.path);
  auto b = fmp4_mux::prepare_fragmented_video(clips().silent.string(), tmp.path);
  ASSERT_TRUE(a && b);
  EXPECT_NE(std::get<0>(*a), std::get<0>(*b));
}

TEST(Streaming, ChunksAndBoxWalks) {
  TempDir tmp;
  const fs::path f = tmp.path / "data.bin";
  ASSERT_TRUE(util::write_atomic(f, std::string(3 << 20, 'x')));
  EXPECT_EQ(streaming::read_video_chunk(f, 0, 5000000)->size(), 1u << 20);
  EXPECT_EQ(streaming::read_video_chunk(f, (3 << 20) - 10, 256 << 10)->size(), 10u);
  EXPECT_EQ(streaming::read_video_chunk(f, 3 << 20, 100)->size(), 0u);
  // However far past the end: empty, never a system error.
  for (uint64_t far : {uint64_t(INT64_MAX), uint64_t(INT64_MAX) - 50, uint64_t(INT64_MAX) + 1, UINT64_MAX}) {
    auto r = streaming::read_video_chunk(f, far, 100);
    EXPECT_EQ(r.value_or("error: " + (r ? "" : r.error())), "") << far;
  }
  EXPECT_EQ(streaming::read_video_chunk(f, 0, 0)->size(), 0u);
  EXPECT_EQ(streaming::read_video_chunk((tmp.path / "no").string(), 0, 1).error(), "No such file or directory");
  EXPECT_EQ(*streaming::get_file_size(f), 3u << 20);
  EXPECT_EQ(streaming::get_file_size((tmp.path / "no").string()).error(), "No such file or directory");

  EXPECT_EQ(streaming::get_fmp4_init_size(clips().av.string()).error(), "no moof found");
  EXPECT_EQ(streaming::find_fragment_offset(clips().av.string(), 1 << 30).error(), "no fragment found");
  // A size-0 box before any moof.
  ASSERT_TRUE(util::write_atomic(f, std::string("\0\0\0\x10" "ftypisom\0\0\0\0" "\0\0\0\0free", 24)));
  EXPECT_EQ(streaming::get_fmp4_init_size(f).error(), "invalid box");
  EXPECT_EQ(streaming::find_fragment_offset(f, 100).error(), "no fragment found");
}

TEST(Streaming, DeleteOnlyOurTemporaryFiles) {
  TempDir tmp, elsewhere;
  auto make = [](const fs::path& p) { ASSERT_TRUE(util::write_atomic(p, "x")); };
  const fs::path mp4 = tmp.path / "parlavo_fmp4_1700000000000.mp4", pcm = tmp.path / "parlavo_dub_42.pcm";
  make(mp4);
  make(pcm);
  make(tmp.path / "notes.txt");
  make(tmp.path / "parlavo_fmp4_12a.mp4");
  make(elsewhere.path / "parlavo_fmp4_1.mp4");
  make(elsewhere.path / "precious.txt");
  fs::create_symlink(elsewhere.path / "precious.txt", tmp.path / "parlavo_fmp4_2.mp4");

  for (const fs::path& p : {tmp.path / "notes.txt", tmp.path / "parlavo_fmp4_12a.mp4", tmp.path / "parlavo_fmp4_.mp4",
                            elsewhere.path / "parlavo_fmp4_1.mp4", tmp.path / "parlavo_fmp4_2.mp4",
                            tmp.path / "sub/../parlavo_dub_1.pcm.mp4"}) {
    auto r = streaming::delete_temp_file(p.string(), tmp.path);
    EXPECT_EQ(r.error(), "Not a temporary streaming file: " + p.string());
  }
  EXPECT_TRUE(fs::exists(tmp.path / "notes.txt"));
  EXPECT_TRUE(fs::exists(elsewhere.path / "parlavo_fmp4_1.mp4"));
  EXPECT_TRUE(fs::exists(elsewhere.path / "precious.txt"));

  EXPECT_TRUE(streaming::delete_temp_file(mp4.string(), tmp.path));
  EXPECT_FALSE(fs::exists(mp4));
  EXPECT_EQ(streaming::delete_temp_file(mp4.string(), tmp.path).error(), "No such file or directory");
  EXPECT_TRUE(streaming::delete_temp_file(pcm.string(), tmp.path));
  EXPECT_FALSE(fs::exists(pcm));
}

}  // namespace

// Any audio or video file to 16 kHz mono float: FFmpeg demuxes and decodes,
// the downmix (mean of the channels, per packet) and the linear resampler
// are ours, so every engine sees the same signal the model was tuned on.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <chrono>
#include <mutex>
#include <filesystem>
#include <thread>

#include "speech/asr/audio_io.h"
#include "util/tasks.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace audio_io {

namespace {

constexpr size_t kReadBuffer = 64 * 1024;
// A container that claims a longer packet than this is lying; a gap left by
// a dropped packet is never longer.
constexpr int64_t kMaxGapSeconds = 60;
// Upper bound of the up-front reservation taken from the container's
// duration (two days), and of output samples per byte of the file: a header
// that lies about its length must not reserve memory the file cannot fill.
constexpr int64_t kMaxReserveSeconds = 48 * 3600;
constexpr uint64_t kMaxSamplesPerByte = 32;
// Packet size asked of the WAV demuxer for 16-bit mono (its default is
// 4 KiB: hundreds of thousands of packets for a long recording).
constexpr int64_t kPcmPacketBytes = 1 << 20;
// Samples converted at a time: the block stays in the first-level cache.
constexpr size_t kConvertBlock = 4096;

std::string av_error(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// FFmpeg's last complaint on this thread: a failed open says why only
// there (an "Invalid sample rate: 0" behind "Invalid data found").
thread_local std::string last_ffmpeg_error;

// FFmpeg writes its own complaints about damaged data to stderr; packets
// that fail are dropped on purpose, so only what stops it altogether is kept
// (as one of our log lines), and the last error is kept for the message.
void quiet_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_callback([](void* avcl, int level, const char* fmt, va_list vl) {
      if (level > AV_LOG_ERROR) return;
      char line[1024];
      int prefix = 0;  // without the "[wav @ 0x...]" part
      av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &prefix);
      std::string_view text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      last_ffmpeg_error = util::escape_control(text);
      if (level <= AV_LOG_FATAL) util::log("audio", "ffmpeg: {}", last_ffmpeg_error);
    });
  });
  last_ffmpeg_error.clear();
}

// " (FFmpeg's reason)" for an error message, or nothing.
std::string ffmpeg_reason() {
  return last_ffmpeg_error.empty() ? std::string() : fmt::format(" ({})", last_ffmpeg_error);
}

// Why a track's header is past what recordings have, naming the field;
// empty when it is within.
std::string header_refusal(int rate, int channels) {
  if (rate < kMinSourceRate || rate > kMaxSourceRate)
    return fmt::format("sample rate {} Hz is outside {}..{} Hz", rate, kMinSourceRate, kMaxSourceRate);
  if (channels > kMaxChannels) return fmt::format("channel count {} is outside 1..{}", channels, kMaxChannels);
  return {};
}

struct File {
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

int read_cb(void* opaque, uint8_t* buf, int size) {
  auto* f = static_cast<File*>(opaque);
  for (;;) {
    ssize_t n = ::read(f->fd, buf, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t seek_cb(void* opaque, int64_t offset, int whence) {
  auto* f = static_cast<File*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st;
    if (::fstat(f->fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  off_t r = ::lseek(f->fd, offset, whence & ~AVSEEK_FORCE);
  return r < 0 ? AVERROR(errno) : r;
}

// Playlists and references inside a file must not make the decoder open
// other files or the network: only the file the user chose is read.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

struct Demuxer {
  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;
  ~Demuxer() {
    if (fmt) avformat_close_input(&fmt);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }
};

struct Decoder {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  ~Decoder() {
    avcodec_free_context(&ctx);
    av_packet_free(&pkt);
    av_frame_free(&frame);
  }
};

// Appends the mean of each frame's channels (sum divided by the count).
template <class T, class Conv>
void mix_into(const AVFrame* f, int ch, bool planar, Conv conv, std::vector<float>& out) {
  const int n = f->nb_samples;
  const size_t base = out.size();
  out.resize(base + static_cast<size_t>(n));
  float* dst = out.data() + base;
  if (ch == 1) {
    const T* src = reinterpret_cast<const T*>(f->extended_data[0]);
    for (int i = 0; i < n; ++i) dst[i] = conv(src[i]);
    return;
  }
  const float inv_ch = static_cast<float>(ch);
  if (planar) {
    for (int i = 0; i < n; ++i) {
      float sum = 0.0f;
      for (int c = 0; c < ch; ++c) sum += conv(reinterpret_cast<const T*>(f->extended_data[c])[i]);
      dst[i] = sum / inv_ch;
    }
  } else {
    const T* src = reinterpret_cast<const T*>(f->extended_data[0]);
    for (int i = 0; i < n; ++i) {
      float sum = 0.0f;
      for (int c = 0; c < ch; ++c) sum += conv(src[static_cast<size_t>(i) * ch + c]);
      dst[i] = sum / inv_ch;
    }
  }
}

// Standard sample conversion: signed n-bit integers over 2^(n-1), unsigned
// ones centred first, doubles narrowed.
bool append_frame(const AVFrame* f, int ch, std::vector<float>& out) {
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
      mix_into<uint8_t>(f, ch, planar, [](uint8_t v) { return (static_cast<float>(v) - 128.0f) / 128.0f; }, out);
      return true;
    case AV_SAMPLE_FMT_S16:
      mix_into<int16_t>(f, ch, planar, [](int16_t v) { return static_cast<float>(v) / 32768.0f; }, out);
      return true;
    case AV_SAMPLE_FMT_S32:
      mix_into<int32_t>(f, ch, planar, [](int32_t v) { return static_cast<float>(static_cast<double>(v) / 2147483648.0); }, out);
      return true;
    case AV_SAMPLE_FMT_S64:
      mix_into<int64_t>(f, ch, planar, [](int64_t v) { return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0); }, out);
      return true;
    case AV_SAMPLE_FMT_FLT:
      mix_into<float>(f, ch, planar, [](float v) { return v; }, out);
      return true;
    case AV_SAMPLE_FMT_DBL:
      mix_into<double>(f, ch, planar, [](double v) { return static_cast<float>(v); }, out);
      return true;
    default:
      return false;
  }
}

// Little-endian signed 16-bit to float over 2^15, as the s16 case of
// append_frame; fixed-width groups let the compiler vectorise at -O2.
void s16_to_float(const uint8_t* src, size_t n, float* dst) {
  constexpr size_t kLanes = 16;
  constexpr float kScale = 1.0f / 32768.0f;  // exact: the same as dividing
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    int16_t v[kLanes];
    std::memcpy(v, src + 2 * i, sizeof v);
    for (size_t j = 0; j < kLanes; ++j) dst[i + j] = static_cast<float>(v[j]) * kScale;
  }
  for (; i < n; ++i) {
    int16_t v;
    std::memcpy(&v, src + 2 * i, sizeof v);
    dst[i] = static_cast<float>(v) * kScale;
  }
}

// Decoders report damaged data with many codes (some not even AVERROR
// tags), so the few that mean "cannot go on" are named and every other one
// counts as a damaged packet to skip.
bool is_malformed(int err) {
  return err != AVERROR(ENOMEM) && err != AVERROR_BUG && err != AVERROR_BUG2 && err != AVERROR_PATCHWELCOME &&
         err != AVERROR_DECODER_NOT_FOUND && err != AVERROR_EXTERNAL;
}

std::string describe_channels(const AVChannelLayout& l) {
  if (l.nb_channels <= 0) return "none";
  char buf[128] = {0};
  if (av_channel_layout_describe(&l, buf, sizeof buf) < 0) return std::to_string(l.nb_channels);
  return buf;
}

// Hands the output on in blocks of at most kDecodeBlock samples, looking at
// the cancel before each: however much one packet holds, a cancel is seen
// within a block.
class Emitter {
 public:
  Emitter(const SampleSink& sink, const std::atomic<bool>* cancel) : sink_(sink), cancel_(cancel) {}

  Status put(float v) {
    block_[fill_++] = v;
    return fill_ == kDecodeBlock ? flush() : Ok();
  }

  Status put(std::span<const float> s) {
    TRY_STATUS(flush());
    for (size_t done = 0; done < s.size(); done += kDecodeBlock) {
      const size_t m = std::min(kDecodeBlock, s.size() - done);
      TRY_STATUS(send(s.subspan(done, m)));
    }
    return Ok();
  }

  Status flush() {
    if (fill_ == 0) return Ok();
    const size_t n = std::exchange(fill_, 0);
    return send(std::span<const float>(block_, n));
  }

  uint64_t emitted() const { return emitted_ + fill_; }

 private:
  Status send(std::span<const float> s) {
    if (cancel_ && cancel_->load(std::memory_order_relaxed)) return Err("Cancelled");
    emitted_ += s.size();
    return sink_(s);
  }

  const SampleSink& sink_;
  const std::atomic<bool>* cancel_;
  float block_[kDecodeBlock];
  size_t fill_ = 0;
  uint64_t emitted_ = 0;
};

// Linear interpolation to 16 kHz as the source arrives, so the signal is
// never held at its source rate: output i reads source samples k and k+1,
// k = trunc(i x rate / 16000), the second clamped to the last sample. An
// output is handed on only once it lies within the length the samples so
// far give (that length only grows), so the stream is exactly the result of
// resampling the whole signal at the end. With the rate at least
// kMinSourceRate, a push of n samples makes at most 2n + 1 outputs.
class Resampler {
 public:
  Resampler(uint32_t rate, const SampleSink& sink, const std::atomic<bool>* cancel)
      : ratio_(static_cast<double>(rate) / 16000.0), pass_(rate == 16000), emit_(sink, cancel) {}

  Status push(std::span<const float> s) {
    received_ += s.size();
    if (pass_) return emit_.put(s);
    src_.insert(src_.end(), s.begin(), s.end());
    // Every output whose right neighbour has arrived.
    const uint64_t len = length(received_);
    for (;;) {
      const uint64_t i = emit_.emitted();
      const double p = static_cast<double>(i) * ratio_;
      const auto k = static_cast<uint64_t>(p);
      if (k + 1 >= received_ || i >= len) break;
      TRY_STATUS(emit_.put(interpolate(k, k + 1, p)));
    }
    // Drop what no later output reads (the last sample stays for the clamp).
    const uint64_t need = std::min<uint64_t>(static_cast<uint64_t>(static_cast<double>(emit_.emitted()) * ratio_),
                                             received_ - 1);
    if (need > base_ && need - base_ >= kCompactAt) {
      src_.erase(src_.begin(), src_.begin() + static_cast<ptrdiff_t>(need - base_));
      base_ = need;
    }
    return Ok();
  }

  // 16-bit mono straight from a packet, through a small block.
  Status push_s16(const uint8_t* bytes, size_t n) {
    float block[kConvertBlock];
    for (size_t done = 0; done < n; done += kConvertBlock) {
      const size_t m = std::min(n - done, kConvertBlock);
      s16_to_float(bytes + 2 * done, m, block);
      TRY_STATUS(push(std::span<const float>(block, m)));
    }
    return Ok();
  }

  uint64_t received() const { return received_; }
  uint64_t emitted() const { return emit_.emitted(); }

  // The last outputs, which clamp to the final sample.
  Status finish() {
    if (!pass_ && received_ > 0) {
      const uint64_t len = length(received_);
      for (uint64_t i = emit_.emitted(); i < len; i = emit_.emitted()) {
        const double p = static_cast<double>(i) * ratio_;
        const uint64_t k = std::min<uint64_t>(static_cast<uint64_t>(p), received_ - 1);
        TRY_STATUS(emit_.put(interpolate(k, std::min(k + 1, received_ - 1), p)));
      }
    }
    return emit_.flush();
  }

 private:
  static constexpr uint64_t kCompactAt = 1 << 16;

  // Output length of the whole signal when it ends after n source samples.
  uint64_t length(uint64_t n) const { return static_cast<uint64_t>(static_cast<double>(n) / ratio_); }

  float interpolate(uint64_t k, uint64_t k2, double p) const {
    const float a = src_[k - base_], b = src_[k2 - base_];
    const auto f = static_cast<float>(p - static_cast<double>(k));
    return a + (b - a) * f;
  }

  double ratio_;
  bool pass_;
  std::vector<float> src_;  // source samples from index base_ on
  uint64_t base_ = 0;
  uint64_t received_ = 0;
  Emitter emit_;
};

// The whole signal in one vector, reserved once from the container's
// duration so a long recording is never copied to a doubled buffer.
class Collector {
 public:
  Collector(size_t reserve, bool prefault) {
    try {
      out_.reserve(reserve);
    } catch (const std::bad_alloc&) {
      // Grown as the samples come instead.
    }
    // Hours of audio fill gigabytes: huge pages spare a page fault per 4 KiB.
    const size_t bytes = out_.capacity() * sizeof(float);
    if (bytes >= (size_t(64) << 20)) {
      const auto p = reinterpret_cast<uintptr_t>(out_.data());
      const uintptr_t from = (p + 4095) & ~uintptr_t(4095);
      const uintptr_t end = (p + bytes) & ~uintptr_t(4095);
      ::madvise(reinterpret_cast<void*>(from), end - from, MADV_HUGEPAGE);
      // The kernel's clearing of fresh pages is most of the cost of a long
      // 16 kHz file; a second thread faults them in a little ahead of the
      // writer, within the reservation only.
      // Without the thread the writer faults them itself.
      if (prefault)
        (void)prefault_.start("prefault", [this, p, from, end](std::stop_token stop) { run_prefault(stop, p, from, end); });
    }
  }

  Collector(Collector&&) = delete;  // the prefault thread holds `this`

  void append(std::span<const float> s) {
    if (prefault_.running() && out_.size() + s.size() > out_.capacity()) stop_prefault();  // about to move
    out_.insert(out_.end(), s.begin(), s.end());
    written_.store(out_.size(), std::memory_order_relaxed);
  }

  std::vector<float> take() {
    stop_prefault();
    return std::move(out_);
  }

 private:
  // At most kAhead past what is written, so a duration that overstates the
  // file leaves little touched memory unused.
  void run_prefault(const std::stop_token& stop, uintptr_t data, uintptr_t from, uintptr_t end) {
#ifdef MADV_POPULATE_WRITE
    constexpr uintptr_t kStep = uintptr_t(8) << 20, kAhead = uintptr_t(64) << 20;
    for (uintptr_t at = from; at < end && !stop.stop_requested();) {
      if (at > data + written_.load(std::memory_order_relaxed) * sizeof(float) + kAhead) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const uintptr_t n = std::min(kStep, end - at);
      if (::madvise(reinterpret_cast<void*>(at), n, MADV_POPULATE_WRITE) != 0) return;  // an older kernel
      at += n;
    }
#endif
  }

  void stop_prefault() { prefault_.stop(); }

  std::vector<float> out_;
  std::atomic<size_t> written_{0};  // out_.size() for the prefault thread
  util::Worker prefault_;           // last: stopped before out_ goes
};

// What the decode tells its receiver once the track is known: the output
// samples the container's duration promises (0 when it gives none, bounded
// by the file's size) and the source rate.
using StartSink = std::function<SampleSink(size_t expected, uint32_t rate)>;

Status decode_into(const std::string& path, const StartSink& start, const std::atomic<bool>* cancel) {
  quiet_ffmpeg_log();
  File file;
  auto opened = util::open_regular(path);
  if (!opened) return Err("open video: {}", opened.error());
  file.fd = *opened;

  Demuxer dm;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBuffer));
  if (!buffer) return Err("probe failed: {}", av_error(AVERROR(ENOMEM)));
  dm.io = avio_alloc_context(buffer, kReadBuffer, 0, &file, read_cb, nullptr, seek_cb);
  if (!dm.io) {
    av_free(buffer);
    return Err("probe failed: {}", av_error(AVERROR(ENOMEM)));
  }
  dm.fmt = avformat_alloc_context();
  if (!dm.fmt) return Err("probe failed: {}", av_error(AVERROR(ENOMEM)));
  dm.fmt->pb = dm.io;
  dm.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  dm.fmt->io_open = refuse_open;

  // The extension is only a hint for the probe; the bytes decide.
  std::string hint;
  std::string ext = std::filesystem::path(path).extension().string();
  if (ext.size() > 1 && util::valid_utf8(ext)) hint = "input" + ext;
  if (int r = avformat_open_input(&dm.fmt, hint.c_str(), nullptr, nullptr); r < 0) {
    dm.fmt = nullptr;  // freed by the failed open
    return Err("probe failed: {}{}", av_error(r), ffmpeg_reason());
  }
  // Fills in parameters some containers leave to the first packets.
  avformat_find_stream_info(dm.fmt, nullptr);

  // The first audio track whose header is within what recordings have; a
  // track past it is named when no other one is usable.
  int selected = -1;
  std::string refused;
  for (unsigned i = 0; i < dm.fmt->nb_streams; ++i) {
    const AVCodecParameters* par = dm.fmt->streams[i]->codecpar;
    util::log("audio", "track id={} codec={} rate={} ch={}", i, avcodec_get_name(par->codec_id),
              par->sample_rate > 0 ? std::to_string(par->sample_rate) : std::string("none"),
              describe_channels(par->ch_layout));
    if (selected >= 0 || par->codec_type != AVMEDIA_TYPE_AUDIO || par->codec_id == AV_CODEC_ID_NONE ||
        par->sample_rate <= 0)
      continue;
    std::string why = header_refusal(par->sample_rate, par->ch_layout.nb_channels);
    if (why.empty()) selected = static_cast<int>(i);
    else if (refused.empty()) refused = std::move(why);
  }
  if (selected < 0) return Err("{}", refused.empty() ? "No audio track found" : refused);
  AVStream* st = dm.fmt->streams[selected];
  const auto rate = static_cast<uint32_t>(st->codecpar->sample_rate);
  util::log("audio", "selected audio track id={} rate={}", selected, rate);
  for (unsigned i = 0; i < dm.fmt->nb_streams; ++i)
    if (static_cast<int>(i) != selected) dm.fmt->streams[i]->discard = AVDISCARD_ALL;

  Decoder dec;
  if (!dec.pkt || !dec.frame) return Err("codec error: {}", av_error(AVERROR(ENOMEM)));
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return Err("codec error: no decoder for {}", avcodec_get_name(st->codecpar->codec_id));
  dec.ctx = avcodec_alloc_context3(codec);
  if (!dec.ctx) return Err("codec error: {}", av_error(AVERROR(ENOMEM)));
  if (int r = avcodec_parameters_to_context(dec.ctx, st->codecpar); r < 0) return Err("codec error: {}", av_error(r));
  dec.ctx->pkt_timebase = st->time_base;
  if (int r = avcodec_open2(dec.ctx, codec, nullptr); r < 0) return Err("codec error: {}{}", av_error(r), ffmpeg_reason());

  // A 16-bit mono WAV holds its samples as they are: its packets skip the
  // decoder (a copy per packet) and come from the demuxer in large blocks.
  // Other containers may attach trimming to PCM packets, so only WAV.
  const bool raw_s16 = std::endian::native == std::endian::little && st->codecpar->codec_id == AV_CODEC_ID_PCM_S16LE &&
                       st->codecpar->ch_layout.nb_channels == 1 && std::string_view(dm.fmt->iformat->name) == "wav";
  if (raw_s16 && dm.fmt->iformat->priv_class)
    av_opt_set_int(dm.fmt->priv_data, "max_size", kPcmPacketBytes, 0);  // kept at 4 KiB if refused

  // The output the container's duration promises, for a receiver that
  // keeps it all; never more than the file's bytes could hold.
  size_t reserve = 0;
  if (dm.fmt->duration > 0) {
    reserve = static_cast<size_t>(std::min<int64_t>(dm.fmt->duration / AV_TIME_BASE + 1, kMaxReserveSeconds)) * kSampleRate;
    struct stat fst{};
    if (::fstat(file.fd, &fst) == 0)
      reserve = static_cast<size_t>(std::min<uint64_t>(reserve, static_cast<uint64_t>(fst.st_size) * kMaxSamplesPerByte));
  }
  const SampleSink sink = start(reserve, rate);
  Resampler out(rate, sink, cancel);
  std::vector<float> block;  // one frame's mono samples
  int channels = 1;
  int last_frame_len = 0;
  uint64_t decoded = 0;  // samples the decoder produced (gaps not counted)

  // The most source samples the output may reach through inserted silence:
  // the stream's duration (or else the container's) plus a second for codec
  // priming and rounding. Unknown: -1.
  int64_t silence_limit = -1;
  {
    int64_t dur = -1;
    if (st->duration > 0 && st->duration != AV_NOPTS_VALUE)
      dur = av_rescale_q(st->duration, st->time_base, AVRational{1, static_cast<int>(rate)});
    else if (dm.fmt->duration > 0 && dm.fmt->duration != AV_NOPTS_VALUE)
      dur = av_rescale_q(dm.fmt->duration, AV_TIME_BASE_Q, AVRational{1, static_cast<int>(rate)});
    if (dur > 0) silence_limit = dur + static_cast<int64_t>(rate);
  }

  // A damaged packet becomes silence of its own length, so what follows
  // keeps its place in time. The silence is held back until a later frame
  // decodes: damage at the very end (a cut-off file) adds nothing, and the
  // next frame's timestamp bounds what a lying container can claim.
  struct PendingGap {
    int64_t claimed = 0;            // source samples the damaged packets claim
    int64_t nominal = 0;            // the same, each at most one codec frame
    int64_t from = AV_NOPTS_VALUE;  // first damaged packet's pts (stream time base)
    bool any = false;
  } gap;
  const AVRational src_tb{1, static_cast<int>(rate)};
  auto note_gap = [&](const AVPacket* pkt) {
    const int64_t frame = st->codecpar->frame_size > 0 ? st->codecpar->frame_size : last_frame_len;
    int64_t n = 0;
    if (pkt->duration > 0) n = av_rescale_q(pkt->duration, st->time_base, src_tb);
    if (n <= 0) n = frame;
    n = std::clamp<int64_t>(n, 0, kMaxGapSeconds * rate);
    if (!gap.any) gap.from = pkt->pts;
    gap.any = true;
    gap.claimed += n;
    gap.nominal += std::min(n, frame);
  };
  // Emits the held-back silence ahead of a frame starting at `next_pts`.
  auto flush_gap = [&](int64_t next_pts) -> Status {
    if (!gap.any) return Ok();
    int64_t n = gap.claimed;
    const bool timed = gap.from != AV_NOPTS_VALUE && next_pts != AV_NOPTS_VALUE;
    if (timed) n = std::min(n, std::max<int64_t>(0, av_rescale_q(next_pts - gap.from, st->time_base, src_tb)));
    if (silence_limit >= 0)
      n = std::min(n, std::max<int64_t>(0, silence_limit - static_cast<int64_t>(out.received())));
    if (!timed && silence_limit < 0) n = gap.nominal;
    gap = PendingGap{};
    static const std::vector<float> zeros(4096, 0.0f);
    for (; n > 0; n -= static_cast<int64_t>(zeros.size()))
      TRY_STATUS(out.push(std::span(zeros).first(static_cast<size_t>(std::min<int64_t>(n, zeros.size())))));
    return Ok();
  };
  // Takes every frame the decoder has ready. A damaged packet leaves a gap
  // only when it produced nothing: the unreadable rest of a packet that did
  // decode adds no silence.
  bool gap_noted = false;
  uint64_t decoded_before_packet = 0;
  auto drain = [&](const AVPacket* pkt) -> Status {
    for (;;) {
      int r = avcodec_receive_frame(dec.ctx, dec.frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return Ok();
      if (r < 0) {
        if (!is_malformed(r)) return Err("decode error: {}", av_error(r));
        if (pkt && !gap_noted && decoded == decoded_before_packet) {
          note_gap(pkt);
          gap_noted = true;
        }
        continue;
      }
      int ch = dec.frame->ch_layout.nb_channels;
      if (ch <= 0) ch = dec.ctx->ch_layout.nb_channels > 0 ? dec.ctx->ch_layout.nb_channels : 1;
      if (ch > kMaxChannels) {
        av_frame_unref(dec.frame);
        return Err("decode error: {}", header_refusal(static_cast<int>(rate), ch));
      }
      channels = ch;
      last_frame_len = dec.frame->nb_samples;
      block.clear();
      if (!append_frame(dec.frame, ch, block)) {
        av_frame_unref(dec.frame);
        return Err("decode error: unsupported sample format");
      }
      const int64_t pts = dec.frame->pts;
      av_frame_unref(dec.frame);
      decoded += block.size();
      TRY_STATUS(flush_gap(pts));
      TRY_STATUS(out.push(block));
    }
  };

  for (;;) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return Err("Cancelled");
    int r = av_read_frame(dm.fmt, dec.pkt);
    if (r < 0) {
      // End of the stream, or the file could not be read further: keep
      // what was decoded.
      if (r == AVERROR_EOF || r == AVERROR(EIO) || dm.io->eof_reached || dm.io->error < 0) break;
      return Err("packet error: {}", av_error(r));
    }
    if (dec.pkt->stream_index != selected) {
      av_packet_unref(dec.pkt);
      continue;
    }
    if (raw_s16) {
      const auto n = static_cast<size_t>(dec.pkt->size) / 2;  // a cut-off half sample is dropped, as the decoder does
      Status s = out.push_s16(dec.pkt->data, n);
      decoded += n;
      av_packet_unref(dec.pkt);
      TRY_STATUS(s);
      continue;
    }
    gap_noted = false;
    decoded_before_packet = decoded;
    r = avcodec_send_packet(dec.ctx, dec.pkt);
    if (r == AVERROR(EAGAIN)) {  // output pending: take it, then hand the packet over again
      if (Status s = drain(dec.pkt); !s) {
        av_packet_unref(dec.pkt);
        return std::unexpected(s.error());
      }
      r = avcodec_send_packet(dec.ctx, dec.pkt);
    }
    if (r < 0) {
      if (!is_malformed(r)) {
        av_packet_unref(dec.pkt);
        return Err("decode error: {}", av_error(r));
      }
      note_gap(dec.pkt);
      gap_noted = true;
    }
    Status s = drain(dec.pkt);
    av_packet_unref(dec.pkt);
    TRY_STATUS(s);
  }
  // Frames the decoder still holds.
  if (avcodec_send_packet(dec.ctx, nullptr) >= 0) TRY_STATUS(drain(nullptr));

  // Nothing but damaged packets is nothing decoded, not a silent file.
  if (decoded == 0) return Err("decoded 0 samples (track={}, rate={}, ch={})", selected, rate, channels);
  util::log("audio", "decoded {} samples ch={} rate={}", decoded, channels, rate);
  TRY_STATUS(out.finish());
  if (rate != kSampleRate) util::log("audio", "resampled {} samples → 16kHz", out.emitted());
  return Ok();
}

}  // namespace

Status decode_audio_16k_stream(const std::string& path, const SampleSink& sink, const std::atomic<bool>* cancel) {
  return decode_into(path, [&](size_t, uint32_t) { return sink; }, cancel);
}

Result<std::vector<float>> decode_audio_16k(const std::string& path, const std::atomic<bool>* cancel) {
  std::optional<Collector> all;
  TRY_STATUS(decode_into(path, [&](size_t expected, uint32_t rate) -> SampleSink {
    all.emplace(expected, rate == kSampleRate);
    return [&](std::span<const float> s) {
      all->append(s);
      return Ok();
    };
  }, cancel));
  return all->take();
}

}  // namespace audio_io

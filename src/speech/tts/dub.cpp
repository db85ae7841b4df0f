// The dubbing job: a pool of Supertonic engines speaks the lines on worker
// threads; the job's own thread places each result on the timeline as it
// arrives, reports progress, and writes the track through a ".part" file.
#include "speech/tts/dub.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <list>
#include <mutex>
#include <thread>

#include "host/app_handle.h"
#include "speech/tts/dub_fit.h"
#include "speech/tts/supertonic_tts.h"
#include "util/log.h"
#include "util/tasks.h"
#include "util/text.h"
#include "speech/tts/wav.h"

namespace dub {

namespace {

using Engine = supertonic_tts::SupertonicTts;
using Clock = std::chrono::steady_clock;
using LineResult = Result<std::pair<std::vector<float>, float>>;

// The WAV data chunk holds at most 4 GiB: 12 hours of 16-bit audio at the
// usual rates. Times past that would only ask for memory no track can use.
constexpr double kMaxSeconds = 12 * 3600.0;

// ---- cancel tokens: one per job, all raised by dub_cancel ----

using Token = std::shared_ptr<std::atomic<bool>>;

// Shared by all jobs under one mutex: JobToken adds and removes entries, cancel_running raises
// them.
struct Running {
  std::mutex m;
  std::vector<Token> jobs;
};
Running& running() {
  static Running r;
  return r;
}

// Registers a fresh token for the job's lifetime.
struct JobToken {
  Token flag = std::make_shared<std::atomic<bool>>(false);
  JobToken() {
    std::lock_guard lk(running().m);
    running().jobs.push_back(flag);
  }
  ~JobToken() {
    std::lock_guard lk(running().m);
    // Shared pointers compare by address, so only this job's own token is removed.
    std::erase(running().jobs, flag);
  }
  // A copy would share the flag, and the first of the two destroyed would take the token off the
  // list while the other still relied on it.
  JobToken(const JobToken&) = delete;
};

// Negative times pass, down to minus 12 hours; the sample conversions later turn them into index
// 0.
bool valid_time(double t) { return std::isfinite(t) && std::fabs(t) <= kMaxSeconds; }

// Negative products give 0, since casting a negative double to size_t is undefined. Half a sample
// past index 100 gives 101 here and 100 in samples_floor.
size_t samples_ceil(double seconds, uint32_t rate) {
  const double p = std::ceil(seconds * rate);
  return p > 0 ? static_cast<size_t>(p) : 0;
}
size_t samples_floor(double seconds, uint32_t rate) {
  const double p = std::floor(seconds * rate);
  return p > 0 ? static_cast<size_t>(p) : 0;
}

// ---- the two stages ----

Result<std::vector<std::unique_ptr<Engine>>> load_pool(const fs::path& model_dir, size_t n, size_t threads,
                                                       bool spin) {
  // One slot per loader, so the threads write without a lock. A slot still empty after the join
  // means that load threw.
  std::vector<std::optional<Result<std::unique_ptr<Engine>>>> loaded(n);
  {
    std::list<util::Worker> loaders;  // joined as the scope ends
    for (size_t i = 0; i < n; ++i) {
      auto st = loaders.emplace_back().start(fmt::format("dub-load-{}", i), [&, i](std::stop_token) {
        try {
          loaded[i] = Engine::load_with_threads(model_dir, threads, spin);
        } catch (...) {
          loaded[i].reset();
        }
      });
      // No thread runs for this slot, so writing it from here races with nobody.
      if (!st) loaded[i] = Err("could not start a loader thread: {}", st.error());
    }
  }
  std::vector<std::unique_ptr<Engine>> pool;
  for (auto& r : loaded) {
    // Slots are read in index order, so the lowest failing index decides the error; engines that
    // did load are freed on return.
    if (!r) return Err("load panicked");
    if (!*r) return std::unexpected(std::move(r->error()));
    pool.push_back(std::move(**r));
  }
  return pool;
}

struct Message {
  size_t index;
  LineResult result;
};

// Results from the workers to the placer.
struct Channel {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Message> queue;
  size_t workers = 0;  // still running
};

// Workers draw line indexes from `next` and push results into `ch`; only the calling thread
// touches the timeline, the report and the progress sink, so those need no lock. Results arrive in
// order of completion, not of lines. A cancelled run returns Ok with whatever was placed, and the
// caller tells it apart by the flag.
Status synthesize_all(std::vector<std::unique_ptr<Engine>> engines, const std::vector<DubLine>& lines,
                      const VoiceSettings& voice, std::vector<float>& timeline, uint32_t rate,
                      const std::optional<Region>& region, DubReport& report, const ProgressSink& progress,
                      std::atomic<bool>& cancel) {
  std::mutex next_m;
  size_t next = 0;
  Channel ch;
  std::optional<std::string> first_error;
  size_t done = 0;

  auto worker = [&](std::unique_ptr<Engine> engine) {
    for (;;) {
      // Looked at only between lines: a line already being spoken is finished and still placed.
      if (cancel.load(std::memory_order_acquire)) break;
      size_t n;
      {
        std::lock_guard lk(next_m);
        // The counter runs past the end: with 3 lines and 2 workers, indexes 3 and 4 are what send
        // the workers home.
        n = next++;
      }
      if (n >= lines.size()) break;
      LineResult r = [&]() -> LineResult {
        try {
          // The seed is the line's index, so it does not depend on which worker draws the line.
          return synthesize_line(*engine, lines[n], voice, static_cast<uint32_t>(n));
        } catch (const std::exception& e) {
          return Err("dubbing worker failed: {}", e.what());
        } catch (...) {
          return Err("dubbing worker failed");
        }
      }();
      // Read before the move below empties the result.
      const bool failed = !r;
      Message msg{n, std::move(r)};
      {
        std::lock_guard lk(ch.m);
        ch.queue.push_back(std::move(msg));
      }
      ch.cv.notify_one();
      if (failed) break;
    }
    // The engine goes before the count drops, so once the placer sees no workers, their engines
    // are already released.
    engine.reset();
    {
      // Changed under the mutex the placer's wait uses; otherwise the placer could test the count,
      // miss the change and sleep through the last wake-up.
      std::lock_guard lk(ch.m);
      --ch.workers;
    }
    ch.cv.notify_one();
  };

  // Declared after everything the threads refer to, so that on any exit they are joined before
  // those locals are destroyed.
  std::list<util::Worker> workers;
  for (size_t i = 0; i < engines.size(); ++i) {
    {
      // Counted before the start, because a quick worker may take itself off the count before
      // start() returns.
      std::lock_guard lk(ch.m);
      ++ch.workers;
    }
    auto st = workers.emplace_back().start(fmt::format("dub-worker-{}", i),
                                           [&worker, e = std::move(engines[i])](std::stop_token) mutable {
                                             worker(std::move(e));
                                           });
    if (!st) {
      {
        // This worker will never do its own decrement; left in, the count would not reach zero and
        // the placer would wait forever.
        std::lock_guard lk(ch.m);
        --ch.workers;
      }
      // Workers already started stop at their next line. The loop below still drains them, and the
      // error is returned after that.
      cancel.store(true, std::memory_order_release);
      if (!first_error) first_error = fmt::format("could not start a dubbing worker: {}", st.error());
      break;
    }
  }

  // Should placing throw, the workers stop at their next line rather than
  // speak the rest before the threads are joined.
  struct StopOnUnwind {
    std::atomic<bool>& cancel;
    // Compared again in the destructor: a higher count means this scope is being left by an
    // exception. A normal exit must not touch the flag, since dub() reads it to report
    // cancellation.
    int exceptions = std::uncaught_exceptions();
    ~StopOnUnwind() {
      if (std::uncaught_exceptions() > exceptions) cancel.store(true, std::memory_order_release);
    }
  } stop_on_unwind{cancel};

  for (;;) {
    Message msg;
    {
      std::unique_lock lk(ch.m);
      ch.cv.wait(lk, [&] { return !ch.queue.empty() || ch.workers == 0; });
      // An empty queue here implies no workers are left. Testing the queue rather than the count
      // keeps results pushed just before the last worker quit.
      if (ch.queue.empty()) break;
      msg = std::move(ch.queue.front());
      ch.queue.pop_front();
    }
    // The first error to arrive wins, whatever its line number. Draining goes on so that the
    // workers can finish.
    if (!msg.result) {
      cancel.store(true, std::memory_order_release);
      if (!first_error) first_error = std::move(msg.result.error());
      continue;
    }
    const size_t n = msg.index;
    // The limit comes from the list, not from what has been placed so far. The last line of a
    // region must end by the region's end; the last line of a whole dub has no limit.
    std::optional<double> next_start;
    if (n + 1 < lines.size()) next_start = lines[n + 1].start;
    else if (region) next_start = region->end;
    auto& [samples, used] = *msg.result;
    if (place_line(timeline, rate, next_start, samples, lines[n].start)) ++report.squeezed;
    // The margin absorbs rounding: at a requested 1.0, a line spoken at 1.0005 counts as neither
    // faster nor slower.
    if (used > voice.speed + 0.001f) ++report.sped_up;
    else if (used < voice.speed - 0.001f) ++report.slowed_down;
    progress(++done, lines.size());
  }
  // A worker can still be inside its final notify_one when the count reaches zero, so the threads
  // are joined before returning.
  workers.clear();
  if (first_error) return Err(std::move(*first_error));
  return Ok();
}

// The track is written under another name in the same folder and then renamed over `out`, which
// therefore holds either the earlier track or the complete new one.
Status write_track(const std::vector<float>& timeline, uint32_t rate, const fs::path& out) {
  // One partial file per job: two dubs of one video never write into each other.
  static std::atomic<uint64_t> jobs{0};
  fs::path part = out;
  // The process id separates processes and the counter separates jobs within one, giving names
  // like "clip_dubbed.wav.812-0.part".
  part += fmt::format(".{}-{}.part", ::getpid(), jobs++);
  auto fail = [&](std::string e) -> Status {
    std::error_code ec;
    // The error_code overload does not throw on a file system error, so the original error is the
    // one returned.
    fs::remove(part, ec);
    return Err(std::move(e));
  };
  auto w = wav::Writer::create(part, rate);
  if (!w) return Err(std::move(w.error()));
  if (auto st = w->write(timeline); !st) return fail(st.error());
  if (auto st = w->finish(); !st) return fail(st.error());
  // The errno text is turned into a string before fail() runs, whose remove could change errno.
  if (::rename(part.c_str(), out.c_str()) != 0) return fail(std::strerror(errno));
  return Ok();
}

bool file_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// Only the last extension goes: "/v/talk.part1.mp4" gives "/v/talk.part1_dubbed.wav", and "/v/"
// gives "/v/video_dubbed.wav".
fs::path dubbed_path(std::string_view video_path) {
  const fs::path video{std::string(video_path)};
  std::string stem = video.stem().string();
  if (!video.has_filename() || stem.empty() || stem == "." || stem == "..") stem = "video";
  return video.parent_path() / (util::valid_utf8(stem) ? stem : util::encode_utf8(util::decode_utf8(stem))) +=
         "_dubbed.wav";
}

Result<fs::path> supertonic_dir(const host::AppHandle& app) {
  return TRY(app.app_local_data_dir()) / "supertonic-3";
}

// With 8 cores and 16 GB, memory allows 16 × 0.125 = 2 engines and the cores allow 4, so 2 engines
// get 2 threads each and do not spin. A parsable `dub_instances` replaces the count, bypassing
// both the limit of 4 and the memory bound.
PoolSize pool_size(size_t cores, double memory_gb, std::optional<std::string_view> dub_instances) {
  // NaN needs its own test, as std::max would hand it back when it is the first argument.
  const double mem = std::isnan(memory_gb) ? 1.0 : std::max(memory_gb, 1.0);
  const size_t by_mem = std::max<size_t>(1, static_cast<size_t>(std::min(mem * 0.125, 1e9)));
  PoolSize p;
  p.engines = std::min({size_t(4), std::max<size_t>(1, cores / 2), by_mem});
  if (dub_instances)
    if (auto v = supertonic_tts::parse_unsigned(*dub_instances))
      p.engines = std::max<size_t>(1, static_cast<size_t>(std::min<uint64_t>(*v, SIZE_MAX)));
  // More engines than cores would make the division 0, hence one thread each.
  p.threads = p.engines > cores ? 1 : std::min<size_t>(2, cores / p.engines);
  // Each instance has four sessions with a pool each: spinning idle threads
  // of one would take the cores another is computing on.
  p.spin = p.engines == 1;
  return p;
}

Status check_times(const std::vector<DubLine>& lines, const std::optional<Region>& region) {
  if (region) {
    const Region& r = *region;
    if (!valid_time(r.start) || !valid_time(r.end) || !valid_time(r.duration) || r.start > r.end ||
        r.duration < 0)
      return Err("Invalid dubbing region: start {}, end {}, duration {}", r.start, r.end, r.duration);
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const DubLine& l = lines[i];
    // A line ending before it starts is still spoken: its slot is too short
    // to fit, so it goes at the user's speed from its start.
    if (!valid_time(l.start) || !valid_time(l.end))
      return Err("Invalid times on line {}: start {}, end {}", i + 1, l.start, l.end);
  }
  return Ok();
}

// Only raises flags and does not wait for the jobs to end.
void cancel_running() {
  std::lock_guard lk(running().m);
  for (auto& t : running().jobs) t->store(true);
}

Result<std::pair<std::vector<float>, uint32_t>> read_wav(const fs::path& path) {
  wav::Audio a = TRY(wav::read(path));
  if (a.channels <= 1) return std::pair{std::move(a.samples), a.sample_rate};
  const size_t ch = a.channels;
  // Rounded up so that a cut-off last frame counts: 5 stereo samples make 3 frames, the missing
  // sample adding nothing to the sum.
  std::vector<float> mono((a.samples.size() + ch - 1) / ch);
  for (size_t f = 0; f < mono.size(); ++f) {
    float sum = 0;
    for (size_t c = 0; c < ch && f * ch + c < a.samples.size(); ++c) sum += a.samples[f * ch + c];
    mono[f] = sum / float(ch);
  }
  return std::pair{std::move(mono), a.sample_rate};
}

Result<DubReport> dub(const fs::path& model_dir, std::vector<DubLine> all_lines, const VoiceSettings& voice,
                      const std::string& video_path, std::optional<Region> region, const ProgressSink& progress,
                      double memory_gb) {
  const auto t0 = Clock::now();
  // Registered before the slow steps: a cancel during model loading is seen by the workers before
  // they speak their first line.
  JobToken token;
  std::atomic<bool>& cancel = *token.flag;

  // Everything the timeline's size comes from is checked before any of it is allocated.
  TRY_STATUS(check_times(all_lines, region));
  TRY_STATUS(supertonic_tts::check_voice(voice.voice));
  std::vector<DubLine> lines;
  for (auto& l : all_lines)
    if (!util::trim(l.text).empty()) lines.push_back(std::move(l));
  if (region) {
    // Touching is not overlapping: a region of 10 to 20 drops lines at 8 to 10 and 20 to 22, but
    // keeps one at 19.5 to 21.
    std::erase_if(lines, [&](const DubLine& l) { return !(l.end > region->start && l.start < region->end); });
    if (lines.empty()) return Err("No segments in selected region");
  } else if (lines.empty()) {
    return Err("No segments");
  }
  const fs::path out = dubbed_path(video_path);

  const size_t cores = util::available_processors().value_or(4);
  const char* env = std::getenv("DUB_INSTANCES");
  PoolSize size =
      pool_size(cores, memory_gb, env && util::valid_utf8(env) ? std::optional<std::string_view>(env) : std::nullopt);
  // "0" or "1" forces idle-thread spinning either way (for measuring it).
  if (const char* spin = std::getenv("DUB_SPIN")) size.spin = std::string_view(spin) == "1";
  const auto tl = Clock::now();
  auto engines = TRY(load_pool(model_dir, size.engines, size.threads, size.spin));
  util::log("dub", "{} Supertonic instances × {} threads loaded in {:.1f}s", size.engines, size.threads,
            std::chrono::duration<double>(Clock::now() - tl).count());
  const uint32_t rate = engines.front()->sample_rate();

  std::vector<float> timeline;
  if (region) {
    // The earlier track is the base, so speech outside the region is kept.
    if (file_exists(out)) {
      auto [samples, file_rate] = TRY(read_wav(out));
      if (file_rate != rate)
        return Err("existing {} is {} Hz, Supertonic speaks at {} Hz", out.string(), file_rate, rate);
      timeline = std::move(samples);
    }
    // Long enough for the video plus one second and for the region's end; a longer existing track
    // is not cut.
    const size_t want = std::max(samples_ceil(region->duration + 1, rate), samples_ceil(region->end, rate));
    if (timeline.size() < want) timeline.resize(want, 0.0f);
    // Start rounds down and end rounds up, so samples the region covers only partly are silenced
    // too.
    const size_t a = std::min(samples_floor(region->start, rate), timeline.size());
    const size_t b = std::min(samples_ceil(region->end, rate), timeline.size());
    if (a < b) std::fill(timeline.begin() + ptrdiff_t(a), timeline.begin() + ptrdiff_t(b), 0.0f);
  } else {
    // One second of tail after the last line; place_line extends the track if the speech runs on.
    timeline.assign(samples_ceil(lines.back().end + 1, rate), 0.0f);
  }

  DubReport report;
  report.out_path = out.string();
  report.lines = lines.size();
  progress(0, lines.size());
  TRY_STATUS(synthesize_all(std::move(engines), lines, voice, timeline, rate, region, report, progress, cancel));

  // Failures have already returned above, so a flag raised by a worker's error is not reported as
  // a cancellation.
  report.cancelled = cancel.load();
  // A cancelled region keeps the file as it was; a cancelled whole dub
  // leaves an earlier track in place rather than replace it with a part.
  const bool keep_existing = report.cancelled && (region || file_exists(out));
  // A cancelled whole dub with no earlier track still writes the lines placed so far.
  if (!keep_existing) TRY_STATUS(write_track(timeline, rate, out));

  report.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  util::log("dub", "{}", debug_string(report));
  return report;
}

}  // namespace dub

/*
 * Records one spoken answer at a time and turns it into scored feedback. record_start opens a
 * capture and a worker that moves its chunks into a shared buffer, and the pieces sit together in
 * RECORDER, guarded by recorder_m. stop_recorder takes them out, so of two callers at once just
 * one gets the samples. record_stop then trims, transcribes, scores and saves, with the file work
 * going through store_queue and the slow work to blocking tasks. recorder_m is held only to swap
 * or store the record; stopping and joining happen outside it.
 */
#include "practice/recording.h"

#include <cmath>
#include <mutex>

#include "knowledge/edits.h"
#include "live/trim_speech.h"
#include "practice/audio.h"
#include "practice/attempts.h"
#include "runtimes/embedder.h"
#include "speech/asr/asr.h"
#include "util/tasks.h"
#include "util/text.h"

namespace practice {

namespace {

// Filled by the worker and emptied by finish on another thread, so `samples` is touched only with
// `m` held.
struct Buffer {
  std::mutex m;
  std::vector<float> samples;
};

struct Recorder {
  loopback::LoopbackCapture capture;
  std::shared_ptr<Buffer> buffer;
  std::shared_ptr<std::atomic<bool>> stop;
  std::unique_ptr<util::Worker> thread;
};

std::mutex recorder_m;
// Never destroyed: a recording still running at exit must not be torn down
// (and its threads joined or abandoned) by static destruction.
std::optional<Recorder>& RECORDER = *new std::optional<Recorder>;

// Closes the source, then ends the loop and joins it, so nobody is still appending when the
// samples are moved out. The loop waits at most 100 ms for a chunk before it looks at the flag
// again, which keeps the join short.
std::vector<float> finish(Recorder r) {
  r.capture.stop();
  r.stop->store(true);
  r.thread.reset();  // joins it
  std::lock_guard lk(r.buffer->m);
  return std::move(r.buffer->samples);
}

void record_loop(loopback::ChunkChannel rx, std::shared_ptr<Buffer> buffer, std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<std::atomic<bool>> capture_stop, host::AppHandle app) {
  size_t count = 0;
  double energy = 0;
  bool limit_sent = false;
  while (!stop->load()) {
    loopback::Chunk chunk;
    auto got = rx.recv_for(chunk, std::chrono::milliseconds(100));
    if (got == loopback::ChunkChannel::Recv::Timeout) continue;
    // The capture ended by itself (its device went away): nothing more comes,
    // and what was gathered waits for the stop.
    if (got == loopback::ChunkChannel::Recv::Closed) break;
    bool full;
    {
      std::lock_guard lk(buffer->m);
      // Checked before the insert, so the chunk that reaches the limit is kept whole. Later chunks
      // are dropped and give no level report either.
      if (buffer->samples.size() >= kRecordLimit) continue;
      buffer->samples.insert(buffer->samples.end(), chunk.begin(), chunk.end());
      full = buffer->samples.size() >= kRecordLimit;
    }
    count += chunk.size();
    for (float s : chunk) energy += static_cast<double>(s) * s;
    if (count >= kLevelWindow) {
      // The mean uses the real count, which passes the window when chunks do not divide it evenly.
      // An RMS of 0.1 is reported as 0.6, and from about 0.167 upwards the level stays at 1.
      double level = std::min(std::sqrt(energy / static_cast<double>(count)) * 6.0, 1.0);
      (void)app.emit("practice-level", util::Json{{"rms", level}});
      count = 0;
      energy = 0;
    }
    if (full && !limit_sent) {
      // The microphone is closed at the limit rather than left capturing
      // audio that is only thrown away.
      limit_sent = true;
      // Only the capture ends here: the loop runs on and the samples stay in RECORDER until a stop
      // or a new start takes them.
      if (capture_stop) capture_stop->store(true);
      (void)app.emit("practice-record", util::Json{{"state", "limit"}});
    }
  }
}

}  // namespace

std::optional<std::vector<float>> stop_recorder() {
  std::optional<Recorder> r;
  {
    std::lock_guard lk(recorder_m);
    r.swap(RECORDER);
  }
  if (!r) return std::nullopt;
  return finish(std::move(*r));
}

// Nothing is stored in RECORDER until both the capture and the thread have started, so a failed
// start leaves no half-built recording behind. The earlier one has ended by then in either case.
Status record_start(const host::AppHandle& app, std::optional<std::string> mic, const CaptureStart& start) {
  (void)stop_recorder();
  loopback::ChunkChannel channel;
  loopback::LoopbackCapture capture = TRY(start(loopback::CaptureSource::mic(std::move(mic)), channel.sender()));
  auto buffer = std::make_shared<Buffer>();
  // Room for 10 s at 16 kHz, so a short answer is gathered without the vector growing.
  buffer->samples.reserve(160000);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto thread = std::make_unique<util::Worker>();
  // The capture's stop flag is fetched here, before `capture` is moved into the Recorder below.
  TRY_STATUS(thread->start("practice-record", [channel, buffer, stop, capture_stop = capture.stop_flag(), app](std::stop_token) {
    record_loop(channel, buffer, stop, capture_stop, app);
  }));
  std::optional<Recorder> previous;
  {
    std::lock_guard lk(recorder_m);
    previous.swap(RECORDER);
    RECORDER.emplace(Recorder{std::move(capture), std::move(buffer), std::move(stop), std::move(thread)});
  }
  // Another start may have stored its recording since the stop at the top. It is ended here and
  // its samples are dropped, so one recording remains.
  if (previous) (void)finish(std::move(*previous));
  return Ok();
}

Result<std::string> transcribe_en(const util::Slot<asr::AsrEngine>& slot, const std::shared_ptr<std::mutex>& mlx,
                                  const std::vector<float>& samples) {
  // Declared before the engine lock and therefore released after it. Both are held for the whole
  // transcription.
  std::unique_lock<std::mutex> gpu;
  if (mlx) gpu = std::unique_lock(*mlx);
  auto engine = slot.lock_even_poisoned();
  if (engine.empty()) return Err("asr-not-loaded");
  auto out = engine->transcribe(samples, std::string("English"));
  if (!out) return std::unexpected(std::move(out.error()));
  return std::move(out->text);
}

Result<Feedback> record_stop(const host::AppHandle& app, state::AppState& st, const std::string& date,
                             const std::string& exercise_id) {
  // Taken out first: whatever fails below, the recording has ended and its samples are not kept
  // for a second try.
  auto samples = TRY(util::run_blocking([] { return stop_recorder(); }));
  if (!samples) return Err("not-recording");
  const fs::path dir = TRY(dir_for(app));
  const Exercise ex = TRY(util::run_in(store_queue(), [&] { return find_exercise(dir, date, exercise_id); }));
  auto trimmed = TRY(trim_speech(*samples));
  std::vector<float> speech = std::move(trimmed.samples);
  const float secs = trimmed.voiced_secs;

  bool is_mlx;
  {
    // This lock ends with the block, because transcribe_en takes the MLX lock first and the engine
    // second. Holding the engine here while waiting for the GPU would turn that order round.
    auto engine = st.asr.lock_even_poisoned();
    if (engine.empty()) return Err("asr-not-loaded");
    is_mlx = engine->is_mlx();
  }
  util::Slot<asr::AsrEngine> asr_slot = st.asr;
  std::shared_ptr<std::mutex> mlx = is_mlx ? st.mlx_lock : nullptr;
  const std::string heard = TRY(util::run_blocking([&] { return transcribe_en(asr_slot, mlx, speech); }));

  int method = 0;
  float similarity = 0;
  if (ex.kind == "say_it" && !util::trim(heard).empty()) {
    util::Slot<embedder::Embedder> emb = st.embedder;
    auto sim = util::run_blocking([&]() -> std::optional<float> {
      // A busy or empty embedder is not waited for: `method` stays 0 and score_spoken falls back
      // to word overlap. A failed embedding ends the same way.
      auto g = emb.try_lock();
      if (!g || g->empty()) return std::nullopt;
      auto a = (*g)->embed(ex.text);
      if (!a) return std::nullopt;
      auto b = (*g)->embed(heard);
      if (!b) return std::nullopt;
      float dot = 0;
      for (size_t i = 0; i < std::min(a->size(), b->size()); ++i) dot += (*a)[i] * (*b)[i];
      return dot;
    });
    if (sim && *sim) {
      method = 1;
      similarity = **sim;
    }
  }

  Feedback f = score_spoken(ex, heard, method, secs, similarity);
  if (ex.kind == "review" && ex.mistake) {
    // Read before this attempt is saved, so it cannot count itself. Only the day's first answer to
    // the exercise can move the mistake; a later try is scored and saved but leaves it alone. A
    // score of 80 is passed on as a success, 79 is not.
    auto attempts = TRY(util::run_in(store_queue(), [&] { return read_attempts(dir); }));
    bool answered = std::any_of(attempts.begin(), attempts.end(),
                                [&](const Attempt& a) { return a.date == date && a.exercise_id == exercise_id; });
    if (!answered && knowledge::review_mistake(ex.mistake->id, f.score >= 80)) {
      f.reviewed = true;
      (void)app.emit("knowledge-changed", nullptr);
    }
  }
  TRY_STATUS(util::run_in(store_queue(), [&] { save_attempt(dir, date, ex, f.score, f.missed, f.replaced, heard); }));
  return f;
}

}  // namespace practice

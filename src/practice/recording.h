// Spoken answers: one recording at a time from a microphone (at most 30 s,
// with level reports), then trimmed, transcribed in English, scored, a
// reviewed mistake updated and the attempt saved.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/state.h"
#include "host/app_handle.h"
#include "live/loopback.h"
#include "practice/scoring.h"
#include "util/slot.h"

namespace practice {

inline constexpr size_t kRecordLimit = 480000;  // 30 s at 16 kHz
inline constexpr size_t kLevelWindow = 960;     // 60 ms per level report

using CaptureStart =
    std::function<Result<loopback::LoopbackCapture>(const loopback::CaptureSource&, loopback::ChunkChannel::Sender)>;

// Ends a running recording, then records from `mic` (none: the default
// microphone) on the "practice-record" thread. Blocking.
Status record_start(const host::AppHandle& app, std::optional<std::string> mic,
                    const CaptureStart& start = loopback::start_source);
// The samples of the running recording, which ends; none when idle.
std::optional<std::vector<float>> stop_recorder();

// The English transcript; "asr-not-loaded" for an empty slot. `mlx` is taken
// first when given (the MLX recogniser shares the GPU).
Result<std::string> transcribe_en(const util::Slot<asr::AsrEngine>& slot, const std::shared_ptr<std::mutex>& mlx,
                                  const std::vector<float>& samples);

// Stops the recording and scores it as the answer to the exercise.
Result<Feedback> record_stop(const host::AppHandle& app, state::AppState& st, const std::string& date,
                             const std::string& exercise_id);

}  // namespace practice

// The echo guard of Speak & Translate: while the program's own speech plays
// audibly the microphone counts as muted, and a heard text that mostly
// repeats something spoken in the last 30 s is an echo, shown but not spoken.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace echo_guard {

using Clock = std::chrono::steady_clock;

class EchoGuard {
 public:
  // The clock is injectable for tests; the default is the monotonic clock.
  explicit EchoGuard(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  bool muted() const;
  // Extends the own-speech window by `seconds` of audio (plus its tail).
  void played(float seconds);
  void reset();
  void remember(std::string_view text);
  bool is_echo(std::string_view heard) const;
  // Whether played audio can reach the microphone; set by the voice output.
  void set_audible(bool a) { audible_.store(a); }
  bool audible() const { return audible_.load(); }

 private:
  std::function<Clock::time_point()> now_;
  mutable std::mutex window_m_;
  std::optional<Clock::time_point> muted_until_;
  mutable std::mutex recent_m_;
  std::deque<std::pair<Clock::time_point, std::vector<std::string>>> recent_;
  std::atomic<bool> audible_{false};
};

// Lower-cased runs of letters, digits and apostrophes.
std::vector<std::string> words(std::string_view text);

// The one guard of the application.
inline EchoGuard ECHO;

}  // namespace echo_guard

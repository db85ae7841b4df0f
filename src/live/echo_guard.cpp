/*
 * Two independent tests for hearing one's own speech: a time window that played extends and muted
 * reads, and word lists that remember stores and is_echo compares with heard text. Each has its
 * own mutex and they are not held together.
 */
#include "live/echo_guard.h"

#include <algorithm>

#include "util/text.h"

namespace echo_guard {

namespace {

constexpr auto kTail = std::chrono::milliseconds(450);
constexpr auto kMemory = std::chrono::seconds(30);
constexpr size_t kMaxRecent = 32;
constexpr float kOverlap = 0.6f;

}  // namespace

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::u32string cur;
  auto end_word = [&] {
    if (!cur.empty()) out.push_back(util::to_lower(util::encode_utf8(cur)));
    cur.clear();
  };
  // An apostrophe stays inside its word, so "Don't stop" gives "don't" and "stop".
  for (char32_t c : util::decode_utf8(text)) {
    if (util::is_alnum(c) || c == U'\'') cur.push_back(c);
    else end_word();
  }
  end_word();
  return out;
}

bool EchoGuard::muted() const {
  if (!audible_.load()) return false;  // no lock while nothing is audible
  std::lock_guard lk(window_m_);
  return muted_until_ && now_() < *muted_until_;
}

void EchoGuard::played(float seconds) {
  auto now = now_();
  std::lock_guard lk(window_m_);
  // Clips queue up behind an open window, each adding its own tail: two 1 s clips played at once
  // mute for 2.9 s.
  auto from = muted_until_ ? std::max(now, *muted_until_) : now;
  auto audio = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(seconds, 0.0f)));
  muted_until_ = from + audio + kTail;
}

void EchoGuard::reset() {
  {
    std::lock_guard lk(window_m_);
    muted_until_.reset();
  }
  std::lock_guard lk(recent_m_);
  recent_.clear();
}

void EchoGuard::remember(std::string_view text) {
  auto w = words(text);
  if (w.empty()) return;
  auto now = now_();
  std::lock_guard lk(recent_m_);
  std::erase_if(recent_, [&](const auto& e) { return now - e.first >= kMemory; });
  recent_.emplace_back(now, std::move(w));
  while (recent_.size() > kMaxRecent) recent_.pop_front();
}

bool EchoGuard::is_echo(std::string_view heard) const {
  auto h = words(heard);
  size_t n = h.size();
  if (n == 0) return false;
  auto now = now_();
  std::lock_guard lk(recent_m_);
  for (const auto& [when, said] : recent_) {
    if (now - when >= kMemory) continue;
    size_t c = 0;
    for (const auto& w : h)
      if (std::find(said.begin(), said.end(), w) != said.end()) ++c;
    // With five heard words, three matches reach 0.6 and count; repeated heard words count each
    // time.
    if (static_cast<float>(c) / static_cast<float>(n) < kOverlap) continue;
    // One or two heard words match only a remembered text at most one word longer, so a short
    // reply isn't lost to a long sentence containing it.
    if (n <= 2 && said.size() > n + 1) continue;
    return true;
  }
  return false;
}

}  // namespace echo_guard

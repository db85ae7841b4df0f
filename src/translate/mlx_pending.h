// How many MLX translations are queued or running. Live captions hold back
// their interim recognition while it is above zero, so a translation does
// not have to share the GPU with a partial transcript.
// Owned here, where the MLX translation commands raise it; live/ only reads it.
#pragma once

#include <atomic>
#include <cstdint>

namespace live {

inline std::atomic<uint64_t> MLX_TRANSLATIONS_PENDING{0};

// One count of the pending MLX translations: raised when made, lowered
// exactly once: by release() when the work ends, or when it is destroyed
// (the work failed or was dropped unrun).
class PendingMlxTranslation {
 public:
  PendingMlxTranslation() { MLX_TRANSLATIONS_PENDING.fetch_add(1, std::memory_order_seq_cst); }
  PendingMlxTranslation(const PendingMlxTranslation&) = delete;
  PendingMlxTranslation& operator=(const PendingMlxTranslation&) = delete;
  ~PendingMlxTranslation() { release(); }

  // Gives the count back now (once; later calls and the destructor do nothing).
  void release() {
    if (held_.exchange(false)) MLX_TRANSLATIONS_PENDING.fetch_sub(1, std::memory_order_seq_cst);
  }

 private:
  std::atomic<bool> held_{true};
};

}  // namespace live

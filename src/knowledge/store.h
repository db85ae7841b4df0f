// The one process-wide knowledge store: loaded from knowledge.json at
// start-up, guarded by one lock, written whole after every edit and in the
// background after lookups counted uses.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "knowledge/records.h"
#include "util/result.h"

namespace knowledge {

// Loads the store file and the vectors file beside it, replacing whatever
// was held. Never fails: an unreadable file is moved aside and logged, and
// the records that could be read are kept.
void init(const std::filesystem::path& store_file);
// The same on the blocking pool, so start-up does not wait for a large
// store; every access to the store waits until it is in (then builds the
// lookup index, which the first lookup would otherwise build).
void init_in_background(const std::filesystem::path& store_file);

// Hears of every unreadable store file moved aside: its new name and how
// many records of it were read and kept. Set before init.
void on_set_aside(std::function<void(const std::filesystem::path& kept_as, size_t recovered)> fn);

// Writes the whole store to `path` (nothing for an empty path) through
// util::write_atomic: a link is written through, a pipe refused.
// Errors: "write knowledge: {}".
Status save(const std::filesystem::path& path, const Store& store);

// If lookups left use counters unwritten: writes those counters alone to
// knowledge_hits.json beside the store (the next whole write takes them in
// and removes that file; loading applies it), or the whole store when many
// changed or a whole write is due. Then saves the vectors.
void flush();

// Time in hexadecimal nanoseconds followed by a process-wide counter.
std::string new_id();

// Whole seconds since the Unix epoch, 0 before it.
uint64_t now();

namespace detail {
void with_store(const std::function<void(const Store&)>& fn);
Status with_store_mut(const std::function<void(Store&)>& fn);
// As with_store_mut for a change that answers whether it changed anything:
// when it did not, nothing is written.
Status with_store_mut_if(const std::function<bool(Store&)>& fn);
}  // namespace detail

// Runs `fn(const Store&)` under the store lock.
template <class F>
auto with(F&& fn) -> std::invoke_result_t<F, const Store&> {
  using R = std::invoke_result_t<F, const Store&>;
  if constexpr (std::is_void_v<R>) {
    detail::with_store(fn);
  } else {
    std::optional<R> out;
    detail::with_store([&](const Store& s) { out.emplace(fn(s)); });
    return std::move(*out);
  }
}

// Runs `fn(Store&)` under the store lock, then writes the file at once
// (the text is taken under the lock, written after it).
// The change stays in memory when the write fails; its error is the answer.
template <class F>
auto with_mut(F&& fn) {
  using R = std::invoke_result_t<F, Store&>;
  if constexpr (std::is_void_v<R>) {
    return detail::with_store_mut(fn);
  } else {
    std::optional<R> out;
    Status s = detail::with_store_mut([&](Store& st) { out.emplace(fn(st)); });
    if (!s) return Result<R>(std::unexpected(std::move(s.error())));
    return Result<R>(std::move(*out));
  }
}

}  // namespace knowledge

// Errors are values: a result or the exact message the caller shows.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

// An error value from a message or a format string.
inline std::unexpected<std::string> Err(std::string msg) {
  return std::unexpected<std::string>(std::move(msg));
}
template <class... A>
std::unexpected<std::string> Err(fmt::format_string<A...> f, A&&... a) {
  return std::unexpected<std::string>(fmt::format(f, std::forward<A>(a)...));
}

inline Status Ok() { return {}; }

// Propagates an error out of the calling function, else yields the value.
#define TRY(expr)                                              \
  ({                                                           \
    auto&& _try_r = (expr);                                    \
    if (!_try_r) return std::unexpected(std::move(_try_r).error()); \
    std::move(_try_r).value();                                 \
  })

// The same for a Status (no value).
#define TRY_STATUS(expr)                                       \
  do {                                                         \
    auto&& _try_s = (expr);                                    \
    if (!_try_s) return std::unexpected(std::move(_try_s).error()); \
  } while (0)

// Regular expressions on Oniguruma: UTF-8, Unicode classes (\w, \d, \s,
// \p{L}, \b know every script), lazy quantifiers and look-around.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/text.h"

namespace util {

struct RegexMatch {
  // Byte offsets of the whole match (group 0) and of each group; -1 when a
  // group took no part.
  std::vector<std::pair<ptrdiff_t, ptrdiff_t>> groups;
  ptrdiff_t begin() const { return groups[0].first; }
  ptrdiff_t end() const { return groups[0].second; }
  std::string_view group(std::string_view text, size_t i) const;
  // A view into a temporary text would outlive it.
  template <Temporary S>
  std::string_view group(S&& text, size_t i) const = delete;
};

class Regex {
 public:
  struct Options {
    bool ignore_case = false;
  };
  // Ruby/Perl-style syntax as Oniguruma reads it; the error is Oniguruma's message.
  static Result<Regex> compile(std::string_view pattern, Options opt);
  static Result<Regex> compile(std::string_view pattern) { return compile(pattern, Options{}); }

  // The first match at or after `start`.
  std::optional<RegexMatch> search(std::string_view text, size_t start = 0) const;
  // A match that starts exactly at `start` (anchored).
  std::optional<RegexMatch> match_at(std::string_view text, size_t start = 0) const;
  bool full_match(std::string_view text) const;
  std::vector<RegexMatch> find_all(std::string_view text) const;
  // Replaces every match with what `fn` answers for it.
  std::string replace_all(std::string_view text, const std::function<std::string(const RegexMatch&)>& fn) const;
  // Replaces every match with `with`, where $0..$9 stand for groups.
  std::string replace_all(std::string_view text, std::string_view with) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> d_;
};

}  // namespace util

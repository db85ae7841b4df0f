/*
 * Wraps Oniguruma for UTF-8 text. Compiling sets up the library once, then stores the compiled
 * pattern in a shared Impl, so copies of a Regex use one pattern that is freed with the last of
 * them. Searches and anchored matches go through one helper that copies Oniguruma's regions into
 * byte offsets. Finding all matches repeats the search, and replacing walks those matches. Matches
 * hold offsets only, so group() needs the same text that was searched.
 */
#include "util/regex.h"

#include <oniguruma.h>

#include <mutex>

namespace util {

namespace {
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding enc = ONIG_ENCODING_UTF8;
    onig_initialize(&enc, 1);
  });
}
}  // namespace

struct Regex::Impl {
  regex_t* re = nullptr;
  ~Impl() {
    if (re) onig_free(re);
  }
};

// An index out of range and a group that took no part both give an empty view.
std::string_view RegexMatch::group(std::string_view text, size_t i) const {
  if (i >= groups.size() || groups[i].first < 0) return {};
  return text.substr(static_cast<size_t>(groups[i].first), static_cast<size_t>(groups[i].second - groups[i].first));
}

Result<Regex> Regex::compile(std::string_view pattern, Options opt) {
  init_once();
  auto impl = std::make_shared<Impl>();
  OnigErrorInfo info;
  // Keeps plain groups numbered and captured even when the pattern also has named ones.
  OnigOptionType o = ONIG_OPTION_CAPTURE_GROUP;
  if (opt.ignore_case) o |= ONIG_OPTION_IGNORECASE;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&impl->re, p, p + pattern.size(), o, ONIG_ENCODING_UTF8, ONIG_SYNTAX_PERL_NG, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(buf, rc, &info);
    // Keeps ~Impl from calling onig_free after a failed compile.
    impl->re = nullptr;
    return Err(reinterpret_cast<const char*>(buf));
  }
  Regex r;
  r.d_ = std::move(impl);
  return r;
}

namespace {
std::optional<RegexMatch> run(regex_t* re, std::string_view text, size_t start, bool anchored) {
  if (start > text.size()) return std::nullopt;
  OnigRegion* region = onig_region_new();
  const auto* s = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = s + text.size();
  // Both calls get the whole text with a separate start, so look-behind can see bytes before
  // `start`.
  int rc = anchored ? onig_match(re, s, end, s + start, region, ONIG_OPTION_NONE)
                    : onig_search(re, s, end, s + start, end, region, ONIG_OPTION_NONE);
  std::optional<RegexMatch> out;
  // A mismatch and an engine error are both negative, and both end as nullopt.
  if (rc >= 0) {
    RegexMatch m;
    for (int i = 0; i < region->num_regs; ++i) m.groups.emplace_back(region->beg[i], region->end[i]);
    out = std::move(m);
  }
  onig_region_free(region, 1);
  return out;
}
}  // namespace

std::optional<RegexMatch> Regex::search(std::string_view text, size_t start) const { return run(d_->re, text, start, false); }
std::optional<RegexMatch> Regex::match_at(std::string_view text, size_t start) const { return run(d_->re, text, start, true); }

bool Regex::full_match(std::string_view text) const {
  auto m = match_at(text, 0);
  return m && static_cast<size_t>(m->end()) == text.size();
}

std::vector<RegexMatch> Regex::find_all(std::string_view text) const {
  std::vector<RegexMatch> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    auto m = search(text, pos);
    if (!m) break;
    size_t b = static_cast<size_t>(m->begin()), e = static_cast<size_t>(m->end());
    out.push_back(std::move(*m));
    if (e == b) {
      // Step over one whole code point after an empty match.
      if (e >= text.size()) break;
      // Without this step the same empty match would repeat forever. For x* on a two-byte letter,
      // next goes from 0 to 1, then past the continuation byte to 2.
      size_t next = e + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      pos = next;
    } else {
      pos = e;
    }
  }
  return out;
}

std::string Regex::replace_all(std::string_view text, const std::function<std::string(const RegexMatch&)>& fn) const {
  std::string out;
  size_t last = 0;
  for (const auto& m : find_all(text)) {
    // Matches come in order without overlap, so this copies the gap since the previous one.
    out.append(text.substr(last, static_cast<size_t>(m.begin()) - last));
    out += fn(m);
    last = static_cast<size_t>(m.end());
  }
  out.append(text.substr(last));
  return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view with) const {
  return replace_all(text, [&](const RegexMatch& m) {
    std::string r;
    for (size_t i = 0; i < with.size(); ++i) {
      // One digit is read: $12 is group 1 followed by a literal 2. A $ without a digit after it is
      // copied as it is.
      if (with[i] == '$' && i + 1 < with.size() && with[i + 1] >= '0' && with[i + 1] <= '9') {
        r += m.group(text, static_cast<size_t>(with[i + 1] - '0'));
        ++i;
      } else {
        r.push_back(with[i]);
      }
    }
    return r;
  });
}

}  // namespace util

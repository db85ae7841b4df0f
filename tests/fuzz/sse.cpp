// Server-sent events read as they arrive: the input fed whole and in small
// pieces gives the same payloads, each valid UTF-8, and refuses the same
// over-long line.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "util/sse.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::text(data, size);
  std::vector<std::string> whole, pieces;
  sse::DataLines a;
  const bool whole_ok = a.feed(in, [&](std::string_view d) { whole.emplace_back(d); }).has_value();
  sse::DataLines b;
  size_t step = size ? 1 + data[0] % 7 : 1;
  bool pieces_ok = true;
  for (size_t at = 0; at < in.size() && pieces_ok; at += step)
    pieces_ok = b.feed(in.substr(at, step), [&](std::string_view d) { pieces.emplace_back(d); }).has_value();
  FUZZ_CHECK(whole_ok == pieces_ok);  // the same line is the one too long
  FUZZ_CHECK(whole == pieces);
  for (const auto& d : whole) FUZZ_CHECK(util::valid_utf8(d));
  return 0;
}

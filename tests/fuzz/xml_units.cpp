// Office XML units: any part reads as units or an error; a rewrite with a
// text per unit gives XML that reads again.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "library/units.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::text(data, size);
  for (auto [unit, text] : {std::pair{"w:p", "w:t"}, std::pair{"a:p", "a:t"}, std::pair{"si", "t"}}) {
    auto read = docs::xml_units(in, unit, text, nullptr);
    if (!read) continue;
    std::vector<std::string> texts;
    for (size_t i = 0; i < read->units.size(); ++i) texts.push_back("T<&>" + std::to_string(i));
    docs::TextCursor cursor{texts};
    auto written = docs::xml_units(in, unit, text, &cursor);
    FUZZ_CHECK(written.has_value());
    auto again = docs::xml_units(written->xml, unit, text, nullptr);
    FUZZ_CHECK(again.has_value());
  }
  return 0;
}

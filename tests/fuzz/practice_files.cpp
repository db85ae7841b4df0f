// The practice folder's files of any bytes (cut at "\n==\n": a day file,
// settings.json, attempts.jsonl, usage.jsonl) read as what could be read.
#include "fuzz_support.h"
#include "practice/attempts.h"
#include "practice/records.h"
#include "practice/settings.h"
#include "practice/usage.h"

// Each input starts from a cleared scratch folder, and only the day file must survive a save and
// reload; the other three readers just have to return. Pieces the input lacks are not written, so
// one separator gives a day file and settings.json, and the attempts and usage readers meet absent
// files.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::clear_scratch();
  auto parts = fuzz::split(fuzz::text(data, size), "\n==\n", 4);
  auto dir = fuzz::scratch() / "practice";
  std::filesystem::create_directories(dir / "days");
  // Indexed without a size check: this relies on the split giving at least one piece, even for
  // empty input.
  fuzz::put_file("practice/days/2026-03-14.json", parts[0]);
  if (parts.size() > 1) fuzz::put_file("practice/settings.json", parts[1]);
  if (parts.size() > 2) fuzz::put_file("practice/attempts.jsonl", parts[2]);
  if (parts.size() > 3) fuzz::put_file("practice/usage.jsonl", parts[3]);
  if (auto day = practice::load_day(dir, "2026-03-14")) {
    FUZZ_CHECK(practice::save_day(dir, *day).has_value());
    auto again = practice::load_day(dir, "2026-03-14");
    // Compared as JSON text, so a field that to_json leaves out could be lost unnoticed.
    FUZZ_CHECK(again && util::dump_json(to_json(*again)) == util::dump_json(to_json(*day)));
  }
  (void)practice::load_settings(dir);
  (void)practice::read_attempts(dir);
  (void)practice::read_usage(dir, 0);
  (void)practice::usage_stats(dir);
  return 0;
}

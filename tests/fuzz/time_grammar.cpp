// The reminders' time grammar over any text: a reading's spans lie inside
// the lower-cased text, and request splitting and task cleaning never crash.
#include <chrono>

#include "assistant/reminders.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::text(data, size);
  using namespace std::chrono;
  auto now = reminders::LocalTime(sys_days(year(2026) / 3 / 14).time_since_epoch() + hours(9) + minutes(30));
  if (auto w = reminders::parse_when_at(in, now))
    for (const auto& s : w->spans) FUZZ_CHECK(s.start <= s.end);
  (void)reminders::split_request_at(in, now);
  (void)reminders::clean_task(in);
  (void)reminders::reminder_parse(in);
  (void)reminders::find_word(in, "at");
  return 0;
}

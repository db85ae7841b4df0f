// reminders.json of any bytes: loads as the reminders that read (an
// unreadable file is moved aside); what loads saves and loads the same.
#include "assistant/reminders.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::clear_scratch();
  auto file = fuzz::put_file("reminders.json", fuzz::text(data, size));
  auto list = reminders::load_file(file);
  if (!reminders::save_file(file, list)) return 0;
  auto again = reminders::load_file(file);
  FUZZ_CHECK(again.size() == list.size());
  for (size_t i = 0; i < list.size(); ++i) FUZZ_CHECK(util::dump_json(to_json(again[i])) == util::dump_json(to_json(list[i])));
  return 0;
}

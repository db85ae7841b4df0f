// A saved live session's value of any bytes (the object form or the
// positional array form): reads as a record or an error; a record that
// reads writes out and reads back the same, and its list row is made.
#include "fuzz_support.h"
#include "live/live_sessions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = util::parse_json(fuzz::text(data, size));
  if (!j) return 0;
  (void)live_sessions::SaveReq::from_json(*j);
  auto s = live_sessions::Session::from_json(*j);
  if (!s) return 0;
  auto text = util::dump_json(to_json(*s));
  auto back = util::parse_json(text);
  FUZZ_CHECK(back);
  auto again = live_sessions::Session::from_json(*back);
  FUZZ_CHECK(again && util::dump_json(to_json(*again)) == text);
  (void)live_sessions::info_json(*s);
  (void)live_sessions::auto_title(s->lines);
  return 0;
}

// The chat companion's request records of any JSON: each reads as a record
// or an error, never a crash.
#include "assistant/buddy.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = util::parse_json(fuzz::text(data, size));
  if (!j) return 0;
  (void)buddy::BuddyConfig::from_json(*j);
  (void)buddy::TurnMsg::from_json(*j);
  (void)buddy::ChatMsg::from_json(*j);
  return 0;
}

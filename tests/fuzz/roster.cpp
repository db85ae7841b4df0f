// Roster bytes from a peer: any text reads as a roster or an error; one that
// reads writes out and reads back the same, with the same signed bytes.
#include "fuzz_support.h"
#include "mesh/team.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = util::parse_json(fuzz::text(data, size));
  if (!j) return 0;
  auto r = team::Roster::from_json(*j);
  if (!r) return 0;
  (void)r->verify();
  for (const auto& m : r->members) (void)r->is_admin(m.id);
  auto again = team::Roster::from_json(team::to_json(*r));
  FUZZ_CHECK(again && *again == *r && again->body() == r->body());
  (void)team::unhex(r->sig);
  return 0;
}

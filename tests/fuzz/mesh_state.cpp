// The mesh's saved state (state.json): any text reads as state or an error;
// state that reads writes out and reads back.
#include "fuzz_support.h"
#include "mesh/mesh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = util::parse_json(fuzz::text(data, size));
  if (!j) return 0;
  auto s = mesh::Saved::from_json(*j);
  if (!s) return 0;
  auto text = mesh::to_json(*s).dump(2);
  auto back = util::parse_json(text);
  FUZZ_CHECK(back && mesh::Saved::from_json(*back).has_value());
  return 0;
}

// The JSON reply reader shared by the vLLM and DeepL clients.
#include "fuzz_support.h"
#include "translate/vllm_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = commands::parse_reply(fuzz::text(data, size));
  if (!j) FUZZ_CHECK(!j.error().empty());
  return 0;
}

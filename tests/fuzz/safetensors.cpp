// Safetensors headers: a file of any bytes loads or is refused with a
// message; every tensor that loads lies inside its file and matches its shape.
#include "fuzz_support.h"
#include "tensor/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto path = fuzz::put_file("model.safetensors", fuzz::text(data, size));
  auto map = tensor::load_safetensors(path);
  if (!map) {
    FUZZ_CHECK(!map.error().empty());
    return 0;
  }
  for (const auto& [name, t] : *map) {
    FUZZ_CHECK(t.bytes.size() == size_t(t.numel()) * tensor::st_dtype_size(t.dtype));
    // Touch every byte: a range outside the mapping faults here.
    unsigned sum = 0;
    for (std::byte b : t.bytes) sum += unsigned(b);
    (void)sum;
  }
  return 0;
}

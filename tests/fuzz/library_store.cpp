// A library domain folder: docs.json, chunks.jsonl and vectors.bin of any
// bytes (cut from the input at "\n==\n") load as what could be read, with one
// vector row per chunk kept.
#include "fuzz_support.h"
#include "library/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::clear_scratch();
  auto parts = fuzz::split(fuzz::text(data, size), "\n==\n", 3);
  const char* names[] = {"docs.json", "chunks.jsonl", "vectors.bin"};
  for (size_t i = 0; i < parts.size(); ++i) fuzz::put_file(std::string("d/") + names[i], parts[i]);
  auto lib = library::DomainLib::load(fuzz::scratch() / "d", "fuzz");
  FUZZ_CHECK(lib.vectors.size() == lib.chunks.size() * library::kDim || lib.vectors.empty());
  return 0;
}

// The journal's reading of git log and diff-tree output: any bytes, fed
// in pieces of any size, give commit entries or none, never a crash.
#include "fuzz_support.h"
#include "projects/import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::text(data, size);
  std::unordered_set<std::string> known;
  journal::LogReader reader(std::string("\0qzxwvutsrqponmlk\0", 18), known, nullptr);
  // The first byte picks the size of the pieces the stream arrives in.
  size_t piece = text.empty() ? 1 : 1 + static_cast<unsigned char>(text.front()) % 64;
  for (size_t i = 0; i < text.size(); i += piece) reader.feed(text.substr(i, piece));
  for (const auto& e : reader.finish()) {
    FUZZ_CHECK(e.kind == "commit");
    FUZZ_CHECK(e.id.starts_with("c-"));
  }
  journal::ExcerptReader excerpts(std::string("\0qzxwvutsrqponmlk\0", 18));
  for (size_t i = 0; i < text.size(); i += piece) excerpts.feed(text.substr(i, piece));
  for (const auto& [hash, diff] : excerpts.finish()) FUZZ_CHECK(hash.size() == 40 || hash.size() == 64);
  return 0;
}

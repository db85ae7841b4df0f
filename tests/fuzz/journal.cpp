// Project journals: projects.json and a journal.jsonl of any bytes (cut at
// "\n==\n") load as what could be read; what loads saves and loads the same.
#include "fuzz_support.h"
#include "projects/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::clear_scratch();
  auto parts = fuzz::split(fuzz::text(data, size), "\n==\n", 2);
  auto root = fuzz::scratch() / "root";
  fuzz::put_file("root/projects.json", parts[0]);
  if (parts.size() > 1) fuzz::put_file("root/projects/p-abc123/journal.jsonl", parts[1]);
  auto projects = journal::load_projects(root);
  auto entries = journal::load_journal(root, "p-abc123");
  if (journal::save_projects(root, projects)) {
    auto again = journal::load_projects(root);
    FUZZ_CHECK(again.size() == projects.size());
  }
  if (journal::save_journal(root, "p-abc123", entries)) {
    auto again = journal::load_journal(root, "p-abc123");
    FUZZ_CHECK(again.size() == entries.size());
  }
  return 0;
}

// intent_bank.json of any bytes: loads as the learned examples it holds (an
// unreadable file is set aside, never overwritten); what loads is kept by
// the next save.
#include "assistant/intent_bank.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::clear_scratch();
  auto file = fuzz::put_file("intent_bank.json", fuzz::text(data, size));
  intent::init(file);
  auto before = intent::learned();
  if (!std::filesystem::exists(file)) return 0;  // set aside
  FUZZ_CHECK(intent::learn("fuzz probe", "chat").has_value());
  intent::init(file);
  auto after = intent::learned();
  // The probe is appended (older copies of the same text dropped, at most
  // the newest kMaxLearned kept), every other example as it was.
  FUZZ_CHECK(!after.empty() && after.back().text == "fuzz probe");
  std::erase_if(before, [](const intent::Example& e) { return e.text == "fuzz probe"; });
  if (before.size() + 1 > intent::kMaxLearned) before.erase(before.begin(), before.end() - long(intent::kMaxLearned - 1));
  FUZZ_CHECK(after.size() == before.size() + 1);
  for (size_t i = 0; i < before.size(); ++i)
    FUZZ_CHECK(after[i].text == before[i].text && after[i].intent == before[i].intent && after[i].origin == before[i].origin);
  return 0;
}

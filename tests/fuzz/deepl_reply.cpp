// DeepL replies (/translate and /usage): any body answers a translation,
// the usage object or an error message.
#include <cstdlib>

#include "fuzz_support.h"
#include "reply_server.h"
#include "translate/deepl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& srv = fuzz::ReplyServer::get();
  static bool once = (setenv("PARLAVO_DEEPL_BASE", (srv.base() + "/v2").c_str(), 1), true);
  (void)once;
  std::string body(fuzz::text(data + 1, size - 1));
  int status = fuzz::status_from(data[0]);
  srv.set("/translate", status, "application/json", body);
  srv.set("/usage", status, "application/json", body);
  auto t = commands::optimize_segment_deepl("Hello there", "rough", "English", "Vietnamese", "key:fx");
  if (t) FUZZ_CHECK(!t->empty());
  else FUZZ_CHECK(!t.error().empty());
  (void)commands::check_deepl("key:fx");
  return 0;
}

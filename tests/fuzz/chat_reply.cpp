// Replies of the cloud writer (chat completions and the Messages API, as
// event streams): any body answers a text or an error message.
#include <cstdlib>

#include "fuzz_support.h"
#include "reply_server.h"
#include "runtimes/llm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& srv = fuzz::ReplyServer::get();
  static bool once = (setenv("PARLAVO_ANTHROPIC_BASE", srv.base().c_str(), 1), true);
  (void)once;
  auto body = fuzz::text(data + 1, size - 1);
  srv.set("/chat/completions", fuzz::status_from(data[0] >> 1), "text/event-stream", std::string(body));
  srv.set("/v1/messages", fuzz::status_from(data[0] >> 1), "text/event-stream", std::string(body));
  llm::CloudCfg cfg;
  cfg.provider = (data[0] & 1) ? "anthropic" : "openai";
  cfg.base_url = srv.base() + "/v1/";
  cfg.api_key = "sk-fuzz-key";
  cfg.model = "m";
  size_t calls = 0;
  auto r = llm::cloud_stream(cfg, "system", "user", 64, nullptr, [&](const std::string&) { ++calls; });
  if (!r) FUZZ_CHECK(r.error().starts_with("Cloud writer: ") && r.error().find("sk-fuzz-key") == std::string::npos);
  return 0;
}

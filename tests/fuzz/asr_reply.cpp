// Replies of a remote recogniser: the model list, then a transcription in
// either mode. The input holds the two bodies, cut at the first "\n--\n".
#include <vector>

#include "fuzz_support.h"
#include "reply_server.h"
#include "speech/asr/qwen3_asr_remote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& srv = fuzz::ReplyServer::get();
  auto parts = fuzz::split(fuzz::text(data + 1, size - 1), "\n--\n", 2);
  std::string models(parts[0]);
  std::string reply(parts.size() > 1 ? parts[1] : "");
  int status = fuzz::status_from(data[0] >> 1);
  srv.set("/models", 200, "application/json", models);
  srv.set("/audio/transcriptions", status, "application/json", reply);
  srv.set("/chat/completions", status, "application/json", reply);
  qwen3_asr_remote::RemoteAsrConfig cfg;
  cfg.url = srv.base() + "/v1/";
  cfg.mode = (data[0] & 1) ? "chat" : "";
  cfg.timeout_secs = 5;
  auto asr = qwen3_asr_remote::RemoteAsr::connect(cfg);
  if (!asr) return 0;
  FUZZ_CHECK(!asr->model().empty());
  std::vector<float> samples(1600, 0.0f);
  auto out = asr->transcribe_samples(samples, std::nullopt);
  if (!out) FUZZ_CHECK(!out.error().empty());
  (void)asr->transcribe_samples(samples, std::string("English"));
  return 0;
}

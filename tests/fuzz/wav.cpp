// WAV reading: a file of any bytes reads as audio or an error, never more
// samples than its bytes hold. (A cut-off file may end inside a frame: the
// dubbing reader averages that last group too.)
#include <cmath>

#include "fuzz_support.h"
#include "speech/tts/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto path = fuzz::put_file("in.wav", fuzz::text(data, size));
  auto audio = wav::read(path);
  if (!audio) return 0;
  FUZZ_CHECK(audio->channels > 0);
  FUZZ_CHECK(audio->samples.size() * 1 <= size);
  return 0;
}

// MP4 boxes: a file of any bytes reads as a movie or an error; every sample
// the tables give lies inside the file.
#include <fcntl.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "video/mp4_box.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto path = fuzz::put_file("in.mp4", fuzz::text(data, size));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  auto movie = mp4::read_movie(fd, size);
  ::close(fd);
  if (!movie) return 0;
  for (const auto& t : movie->tracks) {
    FUZZ_CHECK(t.id != 0);
    for (uint32_t n = 1; n <= t.sample_count + 1 && n <= 4096; ++n) {
      auto s = mp4::read_sample(t, n, size);
      if (!s || !*s) break;
      FUZZ_CHECK((*s)->offset + (*s)->size <= size);
    }
    for (const auto& b : {t.tkhd, t.mdhd, t.hdlr, t.stsd})
      if (b) (void)mp4::write_box(*b);
  }
  return 0;
}

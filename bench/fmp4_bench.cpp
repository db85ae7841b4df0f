// Remuxing an MP4 into fragments: our remuxer against ffmpeg's stream copy
// with the same fragment layout, on the same file, alternating, median of
// several rounds. Each side runs in a child process, so wall time and peak
// resident memory are measured the same way for both.
//   fmp4_bench <clip.mp4> [rounds]
#include "measure.h"
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "video/fmp4_mux.h"

namespace {

using bench::median;

struct Sample {
  double secs;
  // Kilobytes, the unit Linux uses for ru_maxrss; the summary divides by 1024 to print MB.
  long max_rss_kb;
};

// Forks, runs body in the child and turns its return value into the exit status. wait4 hands back
// the resource usage of that one child, so earlier rounds don't leak into the peak. The time
// covers fork, any exec and the exit. A non-zero status or a death by signal ends the whole
// benchmark, so a failed run never enters the medians.
template <class F>
Sample in_child(F body) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  // _exit skips the atexit handlers and the stdio flush, so output the parent had buffered before
  // the fork isn't printed a second time.
  if (pid == 0) _exit(body());
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child failed\n");
    std::exit(1);
  }
  return {secs, ru.ru_maxrss};
}


}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fmp4_bench <clip.mp4> [rounds]\n");
    return 2;
  }
  const std::string clip = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const auto tmp = std::filesystem::temp_directory_path() / ("fmp4-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  const std::string ffmpeg_out = (tmp / "ffmpeg.mp4").string();

  std::vector<double> ours, theirs;
  long ours_rss = 0, theirs_rss = 0;
  uint64_t ours_size = 0;
  for (int r = 0; r < rounds; ++r) {
    auto a = in_child([&] {
      auto res = fmp4_mux::prepare_fragmented_video(clip, tmp);
      if (!res) {
        std::fprintf(stderr, "%s\n", res.error().c_str());
        return 1;
      }
      // Deleting the output is part of the timed body; ffmpeg instead overwrites one file through
      // -y.
      std::filesystem::remove(std::get<0>(*res));
      return 0;
    });
    // execlp returns only when it fails; the 127 then makes in_child stop the benchmark.
    auto b = in_child([&] {
      ::execlp("ffmpeg", "ffmpeg", "-v", "error", "-y", "-i", clip.c_str(), "-map", "0", "-c", "copy", "-movflags",
               "frag_keyframe+empty_moov+default_base_moof", ffmpeg_out.c_str(), (char*)nullptr);
      return 127;
    });
    ours.push_back(a.secs);
    theirs.push_back(b.secs);
    ours_rss = std::max(ours_rss, a.max_rss_kb);
    theirs_rss = std::max(theirs_rss, b.max_rss_kb);
    std::printf("round %d: ours %.3f s, ffmpeg %.3f s\n", r + 1, a.secs, b.secs);
  }
  {
    // A child can't pass a size back through its exit status, so one more untimed run in this
    // process finds it. On failure the size stays 0.
    auto res = fmp4_mux::prepare_fragmented_video(clip, tmp);
    if (res) ours_size = std::get<1>(*res), std::filesystem::remove(std::get<0>(*res));
  }
  const double mo = median(ours), mt = median(theirs);
  std::printf("clip %s (%.1f MB): ours median %.3f s (peak RSS %.1f MB), ffmpeg median %.3f s (peak RSS %.1f MB), "
              "ratio ffmpeg/ours %.2f; output %.1f MB\n",
              clip.c_str(), double(std::filesystem::file_size(clip)) / 1e6, mo, ours_rss / 1024.0, mt,
              theirs_rss / 1024.0, mt / mo, double(ours_size) / 1e6);
  std::filesystem::remove_all(tmp);
  return 0;
}

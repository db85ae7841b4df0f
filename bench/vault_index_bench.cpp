// Indexing a large vault: N one-chunk notes (20000 unless given) handed to
// the library in one add, as a vault's first sync does, and indexed by the
// real worker with a stand-in embedder (one unit vector, no model), so what
// is measured is the store's work: notes per second and bytes written per
// note (the kernel's count of this process's writes).
// Usage: vault_index_bench [notes] [folder on the disk to write to]
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "core/state.h"
#include "library/indexing.h"
#include "library/lib_support.h"
#include "library/store.h"
#include "runtimes/embedder.h"
#include "util/slot.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  fs::path root = base / fmt::format("vault-index-bench-{}", ::getpid());
  fs::create_directories(root / "notes");
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  std::vector<std::string> paths;
  for (size_t i = 0; i < n; ++i) {
    fs::path p = root / "notes" / fmt::format("note-{:05}.md", i);
    std::ofstream(p) << fmt::format("# Note {}\n\nThe harbour master wrote entry {} in the log of ships.\n", i, i);
    paths.push_back(p.string());
  }
  host::AppHandle app;
  auto st = std::make_shared<state::AppState>();
  app.manage(st);
  st->embedder.lock_even_poisoned().put(std::make_shared<embedder::Embedder>([](std::string_view) {
    std::vector<float> u(library::kDim, 0.f);
    u[0] = 1.f;
    return Result<std::vector<float>>(u);
  }));
  fs::path dir = library::domain_dir(app, "bench").value();

  auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  const double cpu0 = cpu();
  const uint64_t w0 = library::bytes_written();
  auto t0 = Clock::now();
  auto added = library::library_add(app, "bench", paths, {});
  if (!added) {
    std::fprintf(stderr, "add: %s\n", added.error().c_str());
    return 1;
  }
  const uint64_t w_add = library::bytes_written() - w0;
  for (;;) {
    auto counts = library::shown_counts(dir);
    if (counts && counts->indexing == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t w = library::bytes_written() - w0;
  auto counts = library::shown_counts(dir).value();
  std::printf("%zu notes queued (the add wrote %.1f MiB), %llu chunks ready\n", added->queued.size(), w_add / 1048576.0,
              static_cast<unsigned long long>(counts.chunks));
  std::printf("indexed in %.1f s (%.1f s of processor time): %.0f notes/s, %.1f KiB written per note (%.1f MiB in all)\n",
              secs, cpu() - cpu0, n / secs, (w - w_add) / 1024.0 / n, w / 1048576.0);
  library::index_cancel() = true;
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

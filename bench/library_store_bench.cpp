// What a user waits for from the library store at 10^5 chunks (the domain of
// library_search_bench, written to disk, about 650 MB): the planning of
// library_ask (both searches, no writer) for a ranked question and for one
// about the documents; how long an at-once command (the document list, the
// cache lookup of the statistics) waits while the domain loads, while one
// document is committed and while one is removed, asked every 5 ms from
// another thread, and how long a look under the library lock waits behind
// the first commit after the load and the next ones; what a commit and a
// removal of one document cost and write (their disk work runs without the
// library lock); and the first search after each change.
// Usage: library_store_bench [rounds] [folder on the disk to write to]
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "library/ask.h"
#include "library/search.h"
#include "library/store.h"
#include "library_domain.h"
#include "measure.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Asks what the at-once commands ask, every 5 ms, and keeps the longest wait:
// the list and the counts, and (`locking`) what library_add does first, a
// look at the domain under the library lock.
struct AtOnce {
  fs::path dir;
  bool locking;
  std::atomic<bool> stop{false};
  std::atomic<double> longest{0};
  std::thread th;
  explicit AtOnce(fs::path d, bool lock = false) : dir(std::move(d)), locking(lock) {
    th = std::thread([this] {
      while (!stop) {
        auto t = Clock::now();
        (void)library::list_docs(dir, "bench");
        (void)library::shown_counts(dir);
        if (locking) (void)library::with_lib(dir, "bench", [](library::DomainLib& lib) { return lib.docs.size(); });
        double w = ms_since(t);
        if (w > longest) longest = w;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  double finish() {
    stop = true;
    th.join();
    return longest;
  }
};

uint64_t bytes_of(const fs::path& dir) {
  uint64_t n = 0;
  std::error_code ec;
  for (const char* f : {"docs.json", "chunks.jsonl", "vectors.bin"}) n += fs::file_size(dir / f, ec);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  std::string base = argc > 2 ? argv[2] : "/var/tmp";
  std::string tmpl = base + "/parlavo-store-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  const fs::path dir = root / "bench";
  std::mt19937 rng(11);
  bench::Domain dom;
  {
    library::DomainLib lib = dom.library(rng);
    lib.dir = dir;
    auto t = Clock::now();
    if (!lib.save()) return 1;
    std::printf("%zu chunks; a whole save writes %.0f MB in %.0f ms\n", lib.chunks.size(), bytes_of(dir) / 1e6, ms_since(t));
  }
  ::sync();

  // The first use of the domain loads it, on a thread of its own.
  {
    AtOnce asking(dir);
    auto t = Clock::now();
    library::ensure_loaded(dir, "bench");
    double load = ms_since(t);
    std::printf("load %.0f ms; longest at-once wait meanwhile %.1f ms\n", load, asking.finish());
  }

  std::vector<double> ranked, about;
  library::with_lib(dir, "bench", [&](library::DomainLib& lib) {
    for (int r = 0; r < rounds; ++r) {
      auto q = bench::random_unit(rng);
      auto t = Clock::now();
      auto a = library::plan_answer(lib, q, dom.question(), 3600);
      ranked.push_back(ms_since(t));
      t = Clock::now();
      auto b = library::plan_answer(lib, q, "summarize these documents", 3600);
      about.push_back(ms_since(t));
      if (b.empty()) std::printf("(no passages in order)\n");
    }
    return 0;
  });
  std::printf("library_ask planning median %.1f ms (ranked question), %.1f ms (about the documents)\n",
              bench::median(ranked), bench::median(about));

  auto search_after = [&](const char* what) {
    auto q = bench::random_unit(rng);
    auto t = Clock::now();
    library::with_lib(dir, "bench", [&](library::DomainLib& lib) { return lib.search_with(q, dom.question(), 12, 0.04f, 0.08f); });
    std::printf("first search after the %s %.1f ms\n", what, ms_since(t));
  };

  for (int r = 0; r < 3; ++r) {
    library::LibDoc doc;
    std::vector<library::Chunk> chunks;
    std::vector<float> vectors;
    dom.document(rng, fmt::format("new{}", r), 100, doc, chunks, vectors);
    // Listed while it is indexed, as library_add leaves it.
    (void)library::edit_docs(dir, "bench", [&](std::vector<library::LibDoc>& docs) {
      docs.push_back(doc);
      docs.back().status = "indexing";
      return true;
    });
    uint64_t before = bytes_of(dir);
    AtOnce asking(dir, true);
    auto t = Clock::now();
    // As the indexer commits: the files are written without the library lock.
    auto ok = library::commit_doc(dir, "bench", doc, std::move(chunks), std::move(vectors));
    double took = ms_since(t);
    std::printf("%s commit of 100 chunks %.1f ms (%s), files grew %.2f MB; longest wait of a look under the lock %.1f ms\n",
                r == 0 ? "first" : "next", took, !ok ? "document gone" : *ok ? "ok" : ok->error().c_str(),
                (bytes_of(dir) - before) / 1e6, asking.finish());
    search_after("commit");

    AtOnce asking2(dir);
    t = Clock::now();
    auto gone = library::remove_docs(dir, "bench", {fmt::format("doc{}", 100 * r + 7)});
    took = ms_since(t);
    std::printf("removal of 100 chunks %.1f ms (%s); longest at-once wait %.1f ms\n", took,
                gone && *gone == 1 ? "ok" : "failed", asking2.finish());
    search_after("removal");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

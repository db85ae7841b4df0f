// Knowledge lookup at 10^5 glossary terms and 10^5 translation-memory
// entries: store-file load time, index build, lookup latency (median, p99)
// on one thread, against a plain scan of the lists as the reference; and a
// 10,000-line glossary import against one edit's save.
//
//   knowledge_bench [--terms N] [--tm N] [--queries N] [--vectors DIMS]
//
// --vectors gives every entry a stored vector and the store a (random)
// embedder, so lookups also score by vector.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "knowledge/edits.h"
#include "knowledge/internal.h"
#include "knowledge/lookup.h"
#include "knowledge/store.h"
#include "knowledge/vectors.h"
#include "runtimes/embedder.h"
#include "util/files.h"
#include "util/text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Words with a Zipf-like spread: a few common ones, a long tail.
struct Vocabulary {
  std::vector<std::string> words;
  // Draws an index into words, so its weights must stay in step with that vector.
  std::discrete_distribution<size_t> pick;
  // English-like words of 2-4 syllables, or Vietnamese-like ones of 1-2.
  Vocabulary(std::mt19937& rng, bool vietnamese, size_t n = 30000) {
    const std::vector<std::string> en = {"ka", "lo", "mi", "ne", "ra", "tu", "vo", "zen", "pri", "sta", "gle",
                                         "mon", "dri", "fex", "qua", "ber", "sil", "nor", "tha", "wel"};
    const std::vector<std::string> vi_first = {"th", "ng", "tr", "ph", "kh", "gi", "qu", "b", "c", "d", "đ", "h", "l", "m", "n", "s", "v", "x"};
    const std::vector<std::string> vi_vowel = {"à", "ả", "ã", "á", "ạ", "ươ", "iê", "uô", "ơ", "ư", "ê", "ô", "ă", "â", "o", "e", "i", "u"};
    const std::vector<std::string> vi_last = {"", "n", "ng", "nh", "m", "c", "ch", "t", "p", "i", "y", "u", "o"};
    std::vector<double> weights;
    std::unordered_set<std::string> made;
    // Runs until n distinct words exist, so n must stay below what the syllables can form. The
    // English side has 20 syllables, giving 400 + 8,000 + 160,000 combinations. One Vietnamese
    // syllable gives at most 18 * 18 * 13 = 4,212, which is why a second one is needed to reach
    // 30,000.
    while (words.size() < n) {
      std::string w;
      if (vietnamese) {
        size_t parts = 1 + rng() % 2;
        for (size_t p = 0; p < parts; ++p)
          w += vi_first[rng() % vi_first.size()] + vi_vowel[rng() % vi_vowel.size()] + vi_last[rng() % vi_last.size()];
      } else {
        size_t parts = 2 + rng() % 3;
        for (size_t p = 0; p < parts; ++p) w += en[rng() % en.size()];
      }
      // A repeated word is dropped before words or weights grow, which keeps their indexes
      // aligned.
      if (!made.insert(w).second) continue;
      size_t i = words.size();
      words.push_back(w);
      // The weight falls with the order of creation: 0.1 for word 0, 0.01 for word 90. The 10
      // added to the index stops the first few words from dominating.
      weights.push_back(1.0 / double(i + 10));
    }
    pick = std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }
  std::string phrase(std::mt19937& rng, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? " " : "") + words[pick(rng)];
    return s;
  }
  std::string text_of(std::mt19937& rng, size_t chars) {
    std::string s;
    while (s.size() < chars) s += (s.empty() ? "" : " ") + words[pick(rng)];
    // Cuts at a byte count, so the last word may be incomplete. That can't split a character in
    // the ASCII English words main uses here, but it could in Vietnamese ones.
    s.resize(chars);
    return s;
  }
};

struct Stats {
  double median, p99, mean;
};
// Takes a copy because it sorts. The input must not be empty. With 2,000 values p99 is element
// 1,980; with 20 it is element 19, the largest. For an even count the median is the upper of the
// two middle values.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], sum / double(v.size())};
}

// The lookup's matching done by scanning every record (no index, no vectors).
size_t plain_scan(const knowledge::Store& s, const std::string& text, const std::string& sl, const std::string& tl) {
  auto eq = [](std::string_view a, std::string_view b) { return knowledge::detail::eq_ascii_ci(a, b); };
  // The query is normalised and lower-cased once, while the stored side is converted again for
  // every record compared; that repeated work is part of the reference cost.
  std::string norm = knowledge::normalize(text), lower = util::to_lower(text);
  // Walks from the newest entry back and returns at the first exact match, so a repeated source
  // skips both later passes and scans faster than other texts.
  for (auto it = s.tm.rbegin(); it != s.tm.rend(); ++it)
    if (eq(it->target_lang, tl) && knowledge::normalize(it->source) == norm) return 1;
  size_t found = 0;
  for (const auto& t : s.terms)
    if (eq(t.target_lang, tl) && knowledge::contains_term(lower, util::to_lower(t.source))) ++found;
  auto kw = knowledge::key_words(text);
  for (const auto& e : s.tm) {
    if (!eq(e.target_lang, tl)) continue;
    size_t overlap = 0;
    for (const auto& w : knowledge::key_words(e.source)) overlap += kw.contains(w);
    // An entry counts when it shares at least two key words with the query; the comparison adds 0
    // or 1.
    found += overlap >= 2;
  }
  return found;
}

}  // namespace

// Builds a random store, saves it, then times loading, the index build, lookups, the plain scan,
// single edits and imports in that order. The order matters: several steps rely on the store or
// index state left by the one before, and every random draw comes from one generator, so moving a
// draw changes all data after it.
int main(int argc, char** argv) {
  size_t n_terms = 100000, n_tm = 100000, n_queries = 2000, dims = 0;
  // Options are read in pairs: unknown names are skipped, and a last argument without a value is
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    size_t v = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--terms") n_terms = v;
    else if (a == "--tm") n_tm = v;
    else if (a == "--queries") n_queries = v;
    else if (a == "--vectors") dims = v;
  }

  // The fixed seed gives the same words and phrases on each run with the same options, so timings
  // can be compared.
  std::mt19937 rng(42);
  Vocabulary vocab(rng, false), vi(rng, true);
  knowledge::Store store;
  uint64_t t0 = 1700000000;
  // A glossary holds one term per source (an upsert replaces the same source).
  std::unordered_set<std::string> sources;
  for (size_t i = 0; i < n_terms; ++i) {
    std::string source;
    do source = vocab.phrase(rng, 1 + rng() % 3);
    while (!sources.insert(source).second);
    // Three terms in four have no domain; the rest carry the custom domain that the timed lookups
    // ask for.
    store.terms.push_back({.id = knowledge::new_id(), .source = source,
                           .target = vi.phrase(rng, 1 + rng() % 3), .source_lang = "English",
                           .target_lang = "Vietnamese", .domain = rng() % 4 ? "" : "custom:law-abc123",
                           .origin = "user", .created = t0 + i});
  }
  for (size_t i = 0; i < n_tm; ++i) {
    std::string src = vocab.phrase(rng, 5 + rng() % 16);
    store.tm.push_back({.id = knowledge::new_id(), .source = src, .machine = vi.phrase(rng, 10),
                        .translation = vi.phrase(rng, 10), .source_lang = "English", .target_lang = "Vietnamese",
                        .created = t0 + i});
  }

  std::string dir = (fs::temp_directory_path() / "parlavo-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so dir holds the real path afterwards.
  if (!::mkdtemp(dir.data())) return 1;
  fs::path file = fs::path(dir) / "knowledge.json";
  auto t = Clock::now();
  if (!knowledge::save(file, store)) return 1;
  double save_ms = ms_since(t);
  auto size = fs::file_size(file);

  std::vector<double> loads;
  for (int i = 0; i < 3; ++i) {
    knowledge::init({});  // as at start-up: nothing loaded before
    t = Clock::now();
    knowledge::init(file);
    loads.push_back(ms_since(t));
  }
  // Splits the load into reading and parsing, done on separate copies that leave the store loaded
  // by init untouched.
  t = Clock::now();
  auto bytes = *util::read_file(file);
  double read_ms = ms_since(t);
  t = Clock::now();
  auto parsed = knowledge::read_store_file(bytes);
  double parse_ms = ms_since(t);
  bytes.clear();
  parsed = {};
  t = Clock::now();
  // The first lookup after init has to build the index, so this time is the build plus one small
  // lookup.
  knowledge::lookup("warm up the index", "English", "Vietnamese", "");
  double index_ms = ms_since(t);

  // Lookups on a copy with no file, so the background flusher writes nothing.
  knowledge::init({});
  (void)knowledge::with_mut([&](knowledge::Store& s) { s = store; });
  util::Slot<embedder::Embedder> slot;
  if (dims) {
    // A random direction per text: unrelated texts are far apart.
    slot.lock()->put(std::make_shared<embedder::Embedder>([dims](std::string_view text) {
      // Seeding from the text's hash makes the vector repeatable: a query that equals a stored
      // source gets the same vector as that source.
      std::mt19937 vr(static_cast<uint32_t>(std::hash<std::string_view>{}(text)));
      std::normal_distribution<float> nd;
      std::vector<float> v(dims);
      for (auto& x : v) x = nd(vr);
      return Result<std::vector<float>>(std::move(v));
    }));
    knowledge::set_embedder(slot);
    // Indexing is started only once the embedder is set, and the loop below waits for it to
    // finish, so that work doesn't overlap the timed lookups.
    knowledge::index_in_background();
    while (knowledge::detail::indexing()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The store was replaced after the last warm-up; this untimed lookup keeps a rebuild out of the
  // first latency sample.
  knowledge::lookup("warm up the index again", "English", "Vietnamese", "");

  std::vector<std::string> texts;
  for (size_t i = 0; i < n_queries; ++i) {
    // One text in ten repeats a stored source: an exact hit.
    texts.push_back(i % 10 == 0 && !store.tm.empty() ? store.tm[rng() % store.tm.size()].source : vocab.text_of(rng, 200));
  }
  std::vector<double> lat;
  size_t pairs = 0, exact = 0;
  for (const auto& text : texts) {
    t = Clock::now();
    auto l = knowledge::lookup(text, "English", "Vietnamese", "custom:law-abc123");
    lat.push_back(ms_since(t));
    pairs += l.pairs.size();
    exact += l.exact.has_value();
  }
  Stats s = stats(lat);

  std::vector<double> scan;
  size_t scanned = 0;
  // Each scan walks the whole store, so 20 texts are enough. With the default options texts 0 and
  // 10 are exact hits, which take the early return.
  for (size_t i = 0; i < std::min<size_t>(texts.size(), 20); ++i) {
    t = Clock::now();
    scanned += plain_scan(store, texts[i], "English", "Vietnamese");
    scan.push_back(ms_since(t));
  }
  Stats ss = stats(scan);

  t = Clock::now();
  // Switches back to the store with a file, so the edits below are written to disk.
  knowledge::init(file);
  (void)knowledge::upsert_term({.source = "benchmark", .target = "đo hiệu năng", .target_lang = "Vietnamese"});
  double edit_ms = ms_since(t);
  // The reading above also contains the load by init, so a second edit is timed and replaces it.
  t = Clock::now();
  (void)knowledge::upsert_term({.source = "benchmark2", .target = "đo", .target_lang = "Vietnamese"});
  edit_ms = ms_since(t);
  t = Clock::now();
  knowledge::lookup("index rebuilt after an edit", "English", "Vietnamese", "");
  double rebuild_ms = ms_since(t);

  // A 10,000-line glossary imported into the same store against one edit
  // (one whole-file save), alternating; the same lines each round, so the
  // store keeps its size after the first.
  std::string glossary;
  // Each line is a source, a tab and a target. The number in the source keeps the 10,000 lines
  // distinct even when a phrase comes up twice.
  for (size_t i = 0; i < 10000; ++i) glossary += "imported " + vocab.phrase(rng, 2) + " " + std::to_string(i) + "\t" + vi.phrase(rng, 2) + "\n";
  std::vector<double> import_ms, save_round_ms;
  for (int round = 0; round < 5; ++round) {
    // The source is the same every round, so after the first the term is replaced and the store
    // doesn't grow.
    t = Clock::now();
    (void)knowledge::upsert_term({.source = "round", .target = std::to_string(round), .target_lang = "Vietnamese"});
    save_round_ms.push_back(ms_since(t));
    t = Clock::now();
    auto n = knowledge::import_terms(glossary, "English", "Vietnamese", "");
    import_ms.push_back(ms_since(t));
    // An import that took fewer lines would give a time that can't be compared, so the run stops.
    if (!n || *n != 10000) return 1;
  }

  std::printf("store: %zu terms, %zu translation-memory entries, file %.1f MB (save %.0f ms)\n", n_terms, n_tm,
              double(size) / 1e6, save_ms);
  std::printf("load (knowledge::init): median of 3 %.0f ms; reading the file %.0f ms, parsing it %.0f ms\n",
              stats(loads).median, read_ms, parse_ms);
  std::printf("index build on first lookup: %.0f ms; after one edit: %.0f ms; one edit (whole-file write): %.0f ms\n",
              index_ms, rebuild_ms, edit_ms);
  std::printf("lookup, 200-character texts, %zu queries%s: median %.3f ms, p99 %.3f ms, mean %.3f ms "
              "(%zu exact hits, %.1f pairs per lookup)\n",
              lat.size(), dims ? (" with " + std::to_string(dims) + "-float vectors").c_str() : "", s.median, s.p99,
              s.mean, exact, double(pairs) / double(lat.size()));
  std::printf("import of 10,000 lines: median of 5 %.0f ms against one edit %.0f ms (ratio %.2f)\n",
              stats(import_ms).median, stats(save_round_ms).median, stats(import_ms).median / stats(save_round_ms).median);
  std::printf("plain scan of the lists (reference, %zu texts): median %.1f ms (%zu)\n", scan.size(), ss.median, scanned);
  fs::remove_all(dir);
  // _Exit doesn't flush stdio, so without this the report could be lost when stdout is a pipe or a
  // file. It runs no destructors either, which is why the folder is removed by hand first.
  std::fflush(stdout);
  std::_Exit(0);  // the flusher thread never ends
}

// Bringing documents into a domain's library: `library_add` records each new
// source as "queued" and hands one job per document to a single worker
// thread, which extracts, chunks, embeds and commits it, reporting every step
// on "library-progress".
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/app_handle.h"
#include "library/store.h"

namespace embedder { class Embedder; }
namespace util { template <class E> class Slot; }

namespace library {

struct AddResult {
  std::vector<LibDoc> queued;
  std::vector<std::string> skipped;      // titles of documents that needed nothing
  std::vector<std::string> unsupported;  // paths as sent
};
util::Json to_json(const AddResult& r);

Result<AddResult> library_add(const host::AppHandle& app, const std::string& domain,
                              const std::vector<std::string>& paths, const std::vector<std::string>& urls);

// Indexing's own stop flag, raised when the application exits (the
// translation cancel does not stop indexing).
std::atomic<bool>& index_cancel();

// The source a file is recorded by: its path, stray bytes of a name that
// is not UTF-8 replaced (the document keeps the real one to open it by).
std::string source_of(const std::string& path);
bool supported(const fs::path& p);
std::string file_stem(const fs::path& p);
std::string new_id();
// Supported regular files under a folder, two levels of sub-folders (links to
// folders not followed), each once, at most 500 in `out`.
void expand_paths(const fs::path& folder, int depth, const fs::path& top, std::vector<std::string>& out);
std::string normalize_url(std::string_view url);

struct Prepared {
  std::string kind, title, language;
  std::vector<Chunk> chunks;
  uint64_t words = 0;
};
Result<Prepared> prepare_file(const std::string& path, const TokenCounter& count);
Result<Prepared> prepare_html(const std::string& address, std::string_view page, const TokenCounter& count);
std::string embed_input(const std::string& title, const Chunk& c);
Result<std::vector<float>> embed_all(const util::Slot<embedder::Embedder>& slot, const std::vector<std::string>& texts,
                                     const std::function<bool()>& cancelled, const std::function<void(size_t)>& progress);

// Documents of a domain whose source begins with `prefix`; removing by source.
Result<std::map<std::string, LibDoc>> sources_under(const host::AppHandle& app, const std::string& domain,
                                                    const std::string& prefix);
Result<size_t> remove_sources(const host::AppHandle& app, const std::string& domain, const std::set<std::string>& sources);

}  // namespace library

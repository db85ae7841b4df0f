// The research library's store: per subject domain a folder with docs.json,
// chunks.jsonl and vectors.bin; one process-wide cache of loaded domains
// behind one lock, through which every library operation goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "library/text_measures.h"
#include "util/json.h"
#include "util/result.h"

namespace host { class AppHandle; }

namespace library {

namespace fs = std::filesystem;

inline constexpr size_t kDim = 1024;  // floats per vector

struct LibDoc {
  std::string id;
  std::string title;
  std::string source;    // absolute file path or page address
  std::string kind;      // "url" or the file's kind
  std::string language;  // English language name or ""
  uint64_t added = 0;
  uint64_t mtime = 0;
  uint64_t chunks = 0;
  uint64_t words = 0;
  std::string status;  // "queued", "indexing", "ready", "error"
  std::optional<std::string> error;
  bool operator==(const LibDoc&) const = default;
};
util::Json to_json(const LibDoc& d);
util::Json to_json(const Chunk& c);
Result<LibDoc> doc_from_json(const util::Json& j);
Result<Chunk> chunk_from_json(const util::Json& j);

struct Hit;

struct DomainLib {
  fs::path dir;
  std::string domain;  // as the first caller gave it
  std::vector<LibDoc> docs;
  std::vector<Chunk> chunks;
  std::vector<float> vectors;  // kDim per chunk, in chunk order
  std::vector<std::string> lc;  // lower-cased "title\ntext" per chunk
  // Whole words of `lc` to the chunks holding them, built by the first search
  // after a change; it only narrows where the exact word test runs.
  mutable std::optional<std::unordered_map<std::string, std::vector<uint32_t>>> words;

  // Read and repaired; whatever cannot be read counts as empty (and a file
  // that cannot be read is moved aside before anything replaces it).
  static DomainLib load(const fs::path& dir, const std::string& domain);
  Status save();
  Status save_docs();
  Status commit(LibDoc doc, std::vector<Chunk> chunks, std::vector<float> vectors);
  Result<bool> remove(const std::string& id);
  void rebuild_lc();
  // Removes the chunks `drop` names, with their vector rows.
  void drop_chunks_if(const std::function<bool(const Chunk&)>& drop);

  LibDoc* find(const std::string& id);
  std::vector<Hit> search_with(const std::vector<float>& q, std::string_view query, size_t k, float weight,
                               float cap) const;
};

// The cache of loaded domains and its one lock.
struct Libs {
  std::mutex mu;
  std::map<fs::path, DomainLib> map;
  DomainLib& get(const fs::path& dir, const std::string& domain);  // caller holds mu
};
Libs& libs();

template <class F>
auto with_lib(const fs::path& dir, const std::string& domain, F&& op) {
  Libs& l = libs();
  std::lock_guard lock(l.mu);
  return op(l.get(dir, domain));
}

Result<fs::path> root(const host::AppHandle& app);
Result<fs::path> domain_dir(const host::AppHandle& app, const std::string& domain);
std::string domain_dir_name(const std::string& domain);
// Replaces a file whole through "<name>.tmp"; "write {}: {}" or "save {}: {}".
Status write_atomic(const fs::path& path, std::string_view data);

// The files' texts, exactly as written.
std::string docs_json(const std::string& domain, const std::vector<LibDoc>& docs);
std::string chunks_jsonl(const std::vector<Chunk>& chunks);

}  // namespace library

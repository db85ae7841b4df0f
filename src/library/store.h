// The research library's store: per subject domain a folder with docs.json,
// chunks.jsonl and vectors.bin; one process-wide cache of loaded domains
// behind one lock, through which every library operation goes.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "library/text_measures.h"
#include "util/json.h"
#include "util/result.h"

namespace host { class AppHandle; }

namespace library {

namespace fs = std::filesystem;

inline constexpr size_t kDim = 1024;  // floats per vector

// The vector rows of a domain: floats in one block that grows in place
// inside address space reserved for it, so a commit to a domain of 10^5 rows
// (400 MB) neither copies nor moves them under the library lock (moving
// pages costs a fault per page at the next search).
class Floats {
 public:
  using value_type = float;
  using iterator = float*;
  using const_iterator = const float*;

  Floats() = default;
  Floats(const Floats& o) { assign(o.data(), o.size()); }
  Floats(Floats&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)), cap_(std::exchange(o.cap_, 0)),
        reserved_(std::exchange(o.reserved_, 0)) {}
  Floats& operator=(const Floats& o) {
    if (this != &o) assign(o.data(), o.size());
    return *this;
  }
  Floats& operator=(Floats&& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    std::swap(cap_, o.cap_);
    std::swap(reserved_, o.reserved_);
    return *this;
  }
  ~Floats();

  size_t size() const { return n_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return n_ == 0; }
  float* data() { return p_; }
  const float* data() const { return p_; }
  float* begin() { return p_; }
  float* end() { return p_ + n_; }
  const float* begin() const { return p_; }
  const float* end() const { return p_ + n_; }
  float& operator[](size_t i) { return p_[i]; }
  float operator[](size_t i) const { return p_[i]; }

  void reserve(size_t n);
  // New floats are zero.
  void resize(size_t n);
  void clear() { n_ = 0; }
  void append(const float* first, size_t count);
  template <class It>
  void insert(const float* at, It first, It last) {
    assert(at == end());
    (void)at;
    for (; first != last; ++first) append_one(static_cast<float>(*first));
  }
  void insert(const float* at, const float* first, const float* last) {
    assert(at == end());
    (void)at;
    append(first, static_cast<size_t>(last - first));
  }
  void assign(const float* first, size_t count) {
    n_ = 0;
    append(first, count);
  }

  friend bool operator==(const Floats& a, const Floats& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }
  friend bool operator==(const Floats& a, const std::vector<float>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  float* p_ = nullptr;
  size_t n_ = 0, cap_ = 0;  // floats held, floats the writable part holds
  size_t reserved_ = 0;     // bytes of address space taken
  void append_one(float f) {
    if (n_ == cap_) reserve(n_ + 1);
    p_[n_++] = f;
  }
};

struct LibDoc {
  std::string id;
  std::string title;
  std::string source;    // absolute file path or page address
  // The file's name as the system has it when that is not UTF-8; `source`
  // then shows it with the stray bytes replaced, and only this one opens it.
  std::string path;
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
// As docs.json and docs.log hold it: with the real path (Base64) when there is one.
util::Json stored_json(const LibDoc& d);
// The name to open the document's file by.
inline const std::string& file_path(const LibDoc& d) { return d.path.empty() ? d.source : d.path; }
util::Json to_json(const Chunk& c);
Result<LibDoc> doc_from_json(const util::Json& j);
Result<Chunk> chunk_from_json(const util::Json& j);

struct Hit;

struct DomainLib {
  fs::path dir;
  std::string domain;  // as the first caller gave it
  std::vector<LibDoc> docs;
  std::vector<Chunk> chunks;
  Floats vectors;  // kDim per chunk, in chunk order
  std::vector<std::string> lc;  // lower-cased "title\ntext" per chunk
  // Whole words of `lc` to the chunks holding them (ascending). Built whole
  // by a load, then kept up to date by every change; it only narrows where
  // the exact word test runs.
  mutable std::optional<std::unordered_map<std::string, std::vector<uint32_t>>> words;
  // chunks.jsonl and vectors.bin only grow: a commit appends its lines and
  // rows and a removal rewrites docs.json alone, leaving its rows behind
  // (a reader drops rows of documents that are gone). A load writes them
  // whole again once a third is dead. What this process left in them:
  struct OnDisk {
    uint64_t rows = 0;         // lines of chunks.jsonl = rows of vectors.bin
    uint64_t chunk_bytes = 0;  // size of chunks.jsonl
    bool whole = true;         // the next save writes all three files whole
  } on_disk;
  // docs.log holds the changes of single documents since docs.json was
  // written whole: a first line names that docs.json by its hash, then one
  // document per line, the last one of an id winning. A change then costs
  // the document's bytes, not the domain's; once the log outgrows docs.json
  // the list is written whole again. Changed only under the writer's `docs`.
  struct DocsLog {
    uint64_t base = 0;        // hash of docs.json as last written or read
    uint64_t bytes = 0;       // size of docs.log; 0: none follows that docs.json yet
    uint64_t docs_bytes = 0;  // size of docs.json
  } docs_log;

  // Read and repaired; whatever cannot be read counts as empty (and a file
  // that cannot be read is moved aside before anything replaces it).
  static DomainLib load(const fs::path& dir, const std::string& domain);
  Status save();
  Status save_docs();
  // Stores one document's new record (in docs.log, or docs.json whole);
  // `docs` must not hold it yet.
  Status save_doc(const LibDoc& doc);
  Status commit(LibDoc doc, std::vector<Chunk> chunks, std::vector<float> vectors);
  Result<bool> remove(const std::string& id);
  // Removes the documents with these ids and answers how many there were.
  Result<size_t> remove_all(const std::set<std::string>& ids);
  // Takes this document list; the chunks of documents no longer in it go.
  void set_docs(std::vector<LibDoc> next);
  // `lc` and the word index of every chunk.
  void rebuild_lc();
  // Removes the chunks `drop` names, with their vector rows, `lc` entries
  // and places in the word index; answers how many went.
  size_t drop_chunks_if(const std::function<bool(const Chunk&)>& drop);

  // Builds the word index when a library made by hand has none.
  void ensure_words() const;

  LibDoc* find(const std::string& id);
  const LibDoc* find(const std::string& id) const;
  std::vector<Hit> search_with(const std::vector<float>& q, std::string_view query, size_t k, float weight,
                               float cap) const;

 private:
  friend std::optional<Status> commit_doc(const fs::path&, const std::string&, LibDoc, std::vector<Chunk>, std::vector<float>);
  void append_lc(size_t from);
  void index_words(size_t from) const;
  Status save_appended(size_t from);
};

// The cache of loaded domains and its one lock. A domain is read from disk
// without the lock, so that nothing else waits behind a large load.
struct Libs {
  std::mutex mu;
  std::map<fs::path, DomainLib> map;
  std::map<fs::path, std::shared_future<void>> loading;  // loads under way
  DomainLib& get(const fs::path& dir, const std::string& domain);  // caller holds mu

  // Who writes a loaded domain's files. Taken in this order: `append`, `docs`,
  // then the library lock; the disk work runs without the library lock, and
  // memory changes only after the files hold the change.
  struct Writer {
    std::mutex append;         // a commit, from its appends until it is shown; whole saves
    std::mutex docs;           // every replacement of docs.json; the document list changes under it
    DomainLib* lib = nullptr;  // the loaded domain; its `on_disk` changes only under `append`
  };
  std::mutex writers_mu;  // `writers` alone; nothing else is taken under it
  std::map<fs::path, Writer> writers;
  Writer& writer(const fs::path& dir);

  // What the list and the counts show of each loaded domain, copied after
  // every operation, behind a lock of its own: they never wait for a
  // search, a save or a load.
  struct Shown {
    std::vector<LibDoc> docs;
    uint64_t chunks = 0;
  };
  std::mutex shown_mu;
  std::map<fs::path, Shown> shown;
  std::set<fs::path> load_asked;  // loads the list started (under shown_mu)
  void show(const fs::path& dir, const DomainLib& lib);  // caller holds mu
  // The same after a change of `doc` alone: only its entry is copied.
  void show_one(const fs::path& dir, const DomainLib& lib, const LibDoc& doc);  // caller holds mu
  // Runs first in each load the list starts in the background (taken when
  // the list starts it): a test holds the load there to see what the list
  // and the counts show until the load is through.
  std::function<void(const fs::path& dir)> before_background_load;
};
Libs& libs();

// Loads the domain into the cache unless it is there, waiting for a load
// another thread started; the caller must not hold the lock.
void ensure_loaded(const fs::path& dir, const std::string& domain);

template <class F>
auto with_lib(const fs::path& dir, const std::string& domain, F&& op) {
  ensure_loaded(dir, domain);
  Libs& l = libs();
  std::lock_guard lock(l.mu);
  DomainLib& lib = l.get(dir, domain);
  struct Show {
    Libs& l;
    const fs::path& dir;
    DomainLib& lib;
    ~Show() { l.show(dir, lib); }
  } show{l, dir, lib};
  return op(lib);
}

// A look at the domain that changes nothing, so nothing is shown anew (at
// 10^4 documents, comparing the shown list costs more than the look).
template <class F>
auto read_lib(const fs::path& dir, const std::string& domain, F&& op) {
  ensure_loaded(dir, domain);
  Libs& l = libs();
  std::lock_guard lock(l.mu);
  return op(static_cast<const DomainLib&>(l.get(dir, domain)));
}

// The changes of a loaded domain (the caller holds none of its locks).
// Commits a document: its lines and rows are appended without the library
// lock, then docs.json is replaced and the document shown ready. None when
// the document was removed meanwhile (its rows stay behind, dead).
std::optional<Status> commit_doc(const fs::path& dir, const std::string& domain, LibDoc doc, std::vector<Chunk> chunks,
                                 std::vector<float> vectors);
// Changes the document list: `edit` changes a copy and answers whether to
// store it; docs.json is replaced, then the cache takes the copy (with the
// chunks of documents no longer in it gone). The save's error otherwise,
// with nothing changed.
Status edit_docs(const fs::path& dir, const std::string& domain, const std::function<bool(std::vector<LibDoc>&)>& edit);
// Changes one document if it is still there; only its own record is
// written, and none while it stays queued or indexing (a load reads those as
// interrupted). The save's error otherwise, with nothing changed.
Status edit_doc(const fs::path& dir, const std::string& domain, const std::string& id,
                const std::function<void(LibDoc&)>& change);
// Removes the documents with these ids and answers how many there were.
Result<size_t> remove_docs(const fs::path& dir, const std::string& domain, const std::set<std::string>& ids);

// The counts of a domain as shown: documents, chunks, work in progress;
// none when it is neither loaded nor listed.
struct ShownCounts {
  uint64_t docs = 0, chunks = 0, indexing = 0;
};
std::optional<ShownCounts> shown_counts(const fs::path& dir);

// The documents of a domain at once: as shown when it is loaded, else from
// docs.json (work in progress shown as the load will show it, and shown so
// until the load is through), with the load started in the background.
std::vector<LibDoc> list_docs(const fs::path& dir, const std::string& domain);

// The content of docs.json with docs.log applied; none when docs.json is
// missing or cannot be read.
struct DocsFile {
  std::vector<LibDoc> docs;
  std::string domain;
  DomainLib::DocsLog log;  // as found; `bytes` 0 when no log followed
  bool logged = false;     // records were taken from docs.log
};
std::optional<DocsFile> read_docs_file(const fs::path& path);

Result<fs::path> root(const host::AppHandle& app);
Result<fs::path> domain_dir(const host::AppHandle& app, const std::string& domain);
std::string domain_dir_name(const std::string& domain);
// Replaces a file whole (util::write_atomic); "save {}: {}" when it fails.
Status write_atomic(const fs::path& path, std::string_view data);

// The files' texts, exactly as written.
std::string docs_json(const std::string& domain, const std::vector<LibDoc>& docs);
std::string chunks_jsonl(std::span<const Chunk> chunks);
inline std::string chunks_jsonl(const std::vector<Chunk>& chunks) { return chunks_jsonl(std::span<const Chunk>(chunks)); }

}  // namespace library

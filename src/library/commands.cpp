/*
 * Registers the commands for open documents and for the research library, and shapes their results
 * for the caller. The doc commands pass an id or path on to the docs functions, while those that
 * name a domain first resolve it to a folder, with TRY returning the error early. Reads of a
 * domain's documents and chunks go through with_lib, and what leaves its callback is a finished
 * value, not a pointer into the library. Registration ends by handing the same dispatcher to the
 * vault and answer commands.
 */
#include "library/commands.h"

#include "core/dispatcher.h"
#include "library/ask.h"
#include "library/docs.h"
#include "library/indexing.h"
#include "library/opener.h"
#include "library/search.h"
#include "library/vault_sync.h"
#include "util/files.h"
#include "util/tasks.h"

namespace library {

namespace {

using util::Json;

Json docs_json_list(const std::vector<LibDoc>& docs) {
  // Starting from an array makes an empty list answer [] and not null.
  Json a = Json::array();
  for (auto& d : docs) a.push_back(to_json(d));
  return a;
}

// The counts of every domain folder that has documents, read from disk for
// domains this process has not loaded.
Result<Json> stats(const host::AppHandle& app) {
  fs::path r = TRY(root(app));
  Json out = Json::array();
  std::error_code ec;
  // The error code overloads do not throw: a root that cannot be opened gives an empty list, and
  // an error midway ends the walk with what was gathered.
  for (fs::directory_iterator it(r, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from `ec`, so one entry that cannot be examined is skipped without ending the
    // loop.
    std::error_code sec;
    if (!it->is_directory(sec)) continue;
    auto file = read_docs_file(it->path() / "docs.json");
    // The domain's name comes from inside the file, not from the folder's name, so a folder
    // without a readable file or a name is left out.
    if (!file || file->domain.empty()) continue;
    uint64_t docs = 0, chunks = 0, indexing = 0;
    auto shown = shown_counts(it->path());
    if (shown) {
      docs = shown->docs;
      chunks = shown->chunks;
      indexing = shown->indexing;
    } else {
      // This read comes after shown_counts gave nothing. If it fails, docs stays 0 and the domain
      // is left out below. Every document counts, but only ready ones add chunks: one ready with
      // 10 and one unfinished with 4 give docs 2, chunks 10.
      if (auto again = read_docs_file(it->path() / "docs.json"))
        for (const LibDoc& doc : again->docs) {
          ++docs;
          if (doc.status == "ready") chunks += doc.chunks;
        }
    }
    if (docs == 0) continue;
    Json e = Json::object();
    e["domain"] = file->domain;
    e["docs"] = docs;
    e["chunks"] = chunks;
    e["indexing"] = indexing;
    out.push_back(std::move(e));
  }
  return out;
}

// The document's source; a file that is gone answers "file-missing".
Result<std::string> doc_source(const host::AppHandle& app, const std::string& domain, const std::string& id) {
  fs::path dir = TRY(domain_dir(app, domain));
  auto source = with_lib(dir, domain, [&](DomainLib& lib) -> std::optional<std::string> {
    if (LibDoc* d = lib.find(id)) return file_path(*d);
    return std::nullopt;
  });
  if (!source) return Err("not found");
  std::error_code ec;
  // Web sources have no file to look for, so only the others are checked on disk.
  if (!source->starts_with("http") && !fs::exists(*source, ec)) return Err("file-missing");
  return *source;
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  using dispatch::Ctx;
  d.on("doc_open", [](Ctx&, std::string path) -> Result<docs::DocInfo> {
    return util::run_blocking([path = std::move(path)] { return docs::open(path); });
  });
  d.on("doc_open_url", [](Ctx&, std::string url) -> Result<docs::DocInfo> { return docs::open_url(url); });
  d.on("doc_close", [](Ctx&, uint64_t id) -> Status {
    // Closing an id that is not open changes nothing and still answers Ok.
    docs::close(id);
    return Ok();
  });
  d.on("doc_save",
       [](Ctx&, uint64_t id, std::vector<std::string> translations, std::string out_path) -> Result<util::Json> {
         auto r = util::run_blocking([id, tr = std::move(translations), out_path = std::move(out_path)] {
           return docs::save(id, tr, out_path);
         });
         // The error is moved over by hand because the two results hold different value types.
         if (!r) return std::unexpected(std::move(r.error()));
         return util::Json(std::move(*r));
       });

  d.on("library_list", [](Ctx& c, std::string domain) -> Result<Json> {
    fs::path dir = TRY(domain_dir(c.app, domain));
    return docs_json_list(list_docs(dir, domain));
  });
  d.on("library_stats", [](Ctx& c) -> Result<Json> { return stats(c.app); });
  d.on("library_doc", [](Ctx& c, std::string domain, std::string id) -> Result<Json> {
    fs::path dir = TRY(domain_dir(c.app, domain));
    // Capturing by reference works only because run_blocking hands back the closure's own result,
    // so these locals outlive the call.
    return util::run_blocking([&]() -> Result<Json> {
      return with_lib(dir, domain, [&](DomainLib& lib) -> Result<Json> {
        LibDoc* doc = lib.find(id);
        if (!doc) return Err("not found");
        std::vector<const Chunk*> mine;
        for (auto& ch : lib.chunks)
          if (ch.doc == id) mine.push_back(&ch);
        // Sorted by idx because the order in lib.chunks is not relied on; equal idx values keep
        // the order they had. The pointers spare copying chunks and must not leave this callback.
        std::stable_sort(mine.begin(), mine.end(), [](auto* a, auto* b) { return a->idx < b->idx; });
        Json chunks = Json::array();
        for (auto* ch : mine) chunks.push_back(to_json(*ch));
        Json out = Json::object();
        out["doc"] = to_json(*doc);
        out["chunks"] = std::move(chunks);
        return out;
      });
    });
  });
  d.on("library_remove", [](Ctx& c, std::string domain, std::string id) -> Result<Json> {
    fs::path dir = TRY(domain_dir(c.app, domain));
    auto r = util::run_blocking([&] { return remove_docs(dir, domain, {id}); });
    if (!r) return std::unexpected(std::move(r.error()));
    return Json(*r > 0);
  });
  d.on("library_search", [](Ctx& c, std::string domain, std::string query, std::optional<uint64_t> k) -> Result<Json> {
    fs::path dir = TRY(domain_dir(c.app, domain));
    auto& st = c.state;
    return util::run_blocking([&]() -> Result<Json> {
      // The query is embedded before with_lib is entered, so a failed embedding returns without
      // touching the library.
      auto q = TRY(embed_query(st, query));
      auto hits = with_lib(dir, domain, [&](DomainLib& lib) { return lib.search_with(q, query, search_k(k), 0.04f, 0.08f); });
      Json out = Json::array();
      for (auto& h : hits) out.push_back(to_json(h));
      return out;
    });
  });
  d.on("library_add",
       [](Ctx& c, std::string domain, std::vector<std::string> paths, std::vector<std::string> urls) -> Result<AddResult> {
         return library_add(c.app, domain, paths, urls);
       });
  d.on("library_open", [](Ctx& c, std::string domain, std::string id) -> Status {
    // doc_source runs first, so a missing file is reported as such before the opener is called.
    std::string source = TRY(doc_source(c.app, domain, id));
    return util::run_blocking([&] { return open_source(source); });
  });
  d.on("library_reveal", [](Ctx& c, std::string domain, std::string id) -> Status {
    std::string source = TRY(doc_source(c.app, domain, id));
    return util::run_blocking([&] { return reveal_source(source); });
  });
  vault::register_commands(d);
  register_answer_commands(d);
}

}  // namespace library

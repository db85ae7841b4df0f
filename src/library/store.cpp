#include "library/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "host/app_handle.h"
#include "library/search.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace library {

namespace {

using util::Json;

// Floats as little-endian bytes (this machine's order).
std::string vector_bytes(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

void set_aside(const fs::path& p, std::string_view why) {
  auto moved = util::move_aside(p);
  if (moved) util::log("library", "{} {}: moved aside to {}", p.string(), why, moved->string());
  else util::log("library", "{} {}: could not be moved aside: {}", p.string(), why, moved.error());
}

void set_aside_if_there(const fs::path& p, std::string_view why) {
  std::error_code ec;
  if (fs::exists(p, ec)) set_aside(p, why);
}

// The three files of a domain change together. A save stages each beside its
// place ("<name>.next"), a marker then makes the staged set the truth, and
// each is moved into place. A folder found with the marker has its moves
// finished; staged files without it are dropped. So a save cut short reads
// back as the old set or the new one, never chunks paired with the vector
// rows of another save.
constexpr const char* kSetFiles[] = {"vectors.bin", "chunks.jsonl", "docs.json"};
constexpr const char* kCommitMarker = "save.commit";

fs::path staged(const fs::path& dir, const char* name) { return dir / (std::string(name) + ".next"); }

Status finish_save(const fs::path& dir) {
  std::error_code ec;
  for (const char* name : kSetFiles)
    if (fs::path next = staged(dir, name); fs::exists(next, ec) && ::rename(next.c_str(), (dir / name).c_str()) != 0)
      return Err("save {}: {}", (dir / name).string(), std::strerror(errno));
  fs::remove(dir / kCommitMarker, ec);
  return Ok();
}

void recover_save(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir / kCommitMarker, ec)) {
    if (auto done = finish_save(dir); !done) util::log("library", "{}", done.error());
    return;
  }
  for (const char* name : kSetFiles) fs::remove(staged(dir, name), ec);
}

}  // namespace

Json to_json(const LibDoc& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["title"] = d.title;
  j["source"] = d.source;
  j["kind"] = d.kind;
  j["language"] = d.language;
  j["added"] = d.added;
  j["mtime"] = d.mtime;
  j["chunks"] = d.chunks;
  j["words"] = d.words;
  j["status"] = d.status;
  j["error"] = d.error ? Json(*d.error) : Json(nullptr);
  return j;
}

Json to_json(const Chunk& c) {
  Json j = Json::object();
  j["doc"] = c.doc;
  j["idx"] = c.idx;
  j["text"] = c.text;
  j["page"] = c.page ? Json(*c.page) : Json(nullptr);
  j["pageEnd"] = c.pageEnd ? Json(*c.pageEnd) : Json(nullptr);
  j["heading"] = c.heading ? Json(*c.heading) : Json(nullptr);
  return j;
}

Result<LibDoc> doc_from_json(const Json& j) {
  if (!j.is_object()) return Err(util::invalid_type(j, "a map"));
  LibDoc d;
  TRY_STATUS(util::read_member(j, "id", d.id));
  TRY_STATUS(util::read_member(j, "title", d.title));
  TRY_STATUS(util::read_member(j, "source", d.source));
  TRY_STATUS(util::read_member(j, "kind", d.kind));
  TRY_STATUS(util::read_member(j, "language", d.language));
  TRY_STATUS(util::read_member(j, "added", d.added));
  TRY_STATUS(util::read_member(j, "mtime", d.mtime));
  TRY_STATUS(util::read_member(j, "chunks", d.chunks));
  TRY_STATUS(util::read_member(j, "words", d.words));
  TRY_STATUS(util::read_member(j, "status", d.status));
  TRY_STATUS(util::read_member(j, "error", d.error));
  return d;
}

Result<Chunk> chunk_from_json(const Json& j) {
  if (!j.is_object()) return Err(util::invalid_type(j, "a map"));
  Chunk c;
  TRY_STATUS(util::read_member(j, "doc", c.doc));
  TRY_STATUS(util::read_member(j, "idx", c.idx));
  TRY_STATUS(util::read_member(j, "text", c.text));
  TRY_STATUS(util::read_member(j, "page", c.page));
  TRY_STATUS(util::read_member(j, "pageEnd", c.pageEnd));
  TRY_STATUS(util::read_member(j, "heading", c.heading));
  return c;
}

std::string docs_json(const std::string& domain, const std::vector<LibDoc>& docs) {
  // nlohmann's sorted object type writes keys in alphabetical order.
  nlohmann::json arr = nlohmann::json::array();
  for (const LibDoc& d : docs) arr.push_back(nlohmann::json::parse(util::dump_json(to_json(d))));
  nlohmann::json top = {{"docs", std::move(arr)}, {"domain", domain}};
  return top.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string chunks_jsonl(const std::vector<Chunk>& chunks) {
  std::string out;
  for (const Chunk& c : chunks) {
    out += util::dump_json(to_json(c));
    out += '\n';
  }
  return out;
}

namespace {
// `escape_u`: 'u' itself is escaped, so that an escape can never be read as
// a name ("a.b" and "au2eb"); without it, the name libraries had before.
std::string dir_name(const std::string& domain, bool escape_u) {
  std::string lower = util::to_lower(util::trim(domain));
  std::string out;
  for (char32_t c : util::decode_utf8(lower)) {
    if ((c >= 'a' && c <= 'z' && !(escape_u && c == 'u')) || (c >= '0' && c <= '9') || c == '-' || c == '_')
      out += static_cast<char>(c);
    else if (c == ':') out += '_';
    else out += fmt::format("u{:x}", static_cast<uint32_t>(c));
  }
  return out.empty() ? "general" : out;
}
}  // namespace

std::string domain_dir_name(const std::string& domain) { return dir_name(domain, true); }

Result<fs::path> root(const host::AppHandle& app) {
  auto dir = app.app_local_data_dir();
  if (!dir) return Err(dir.error());
  return *dir / "library";
}

Result<fs::path> domain_dir(const host::AppHandle& app, const std::string& domain) {
  fs::path r = TRY(root(app));
  fs::path dir = r / domain_dir_name(domain);
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    // A library made under the old folder name moves to the new one when
    // that folder records exactly this domain.
    fs::path old = r / dir_name(domain, false);
    if (old != dir && fs::exists(old / "docs.json", ec)) {
      auto text = util::read_file(old / "docs.json");
      auto j = text ? util::parse_json(*text) : Result<Json>(Err("unreadable"));
      if (j && j->is_object() && j->contains("domain") && (*j)["domain"] == domain) fs::rename(old, dir, ec);
    }
  }
  return dir;
}

Status write_atomic(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err("write {}: {}", tmp.string(), std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Err("write {}: {}", tmp.string(), std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Err("save {}: {}", path.string(), std::strerror(errno));
  return Ok();
}

DomainLib DomainLib::load(const fs::path& dir, const std::string& domain) {
  DomainLib lib;
  lib.dir = dir;
  lib.domain = domain;
  std::error_code ec;
  recover_save(dir);

  // A file that cannot be read goes aside with the files that only mean
  // something beside it: without the document list the chunks and vectors
  // belong to nothing (and the next save would replace them), and chunk
  // lines and vector rows pair by position.
  fs::path docs_path = dir / "docs.json";
  if (fs::exists(docs_path, ec)) {
    auto text = util::read_file(docs_path);
    bool ok = false;
    if (text) {
      auto j = util::parse_json(*text);
      if (j && j->is_object() && j->contains("docs") && j->contains("domain") && (*j)["docs"].is_array() &&
          (*j)["domain"].is_string()) {
        ok = true;
        for (const Json& d : (*j)["docs"]) {
          auto doc = doc_from_json(d);
          if (!doc) {
            ok = false;
            break;
          }
          lib.docs.push_back(std::move(*doc));
        }
      }
    }
    if (!ok) {
      lib.docs.clear();
      set_aside(docs_path, "cannot be read");
      set_aside_if_there(dir / "chunks.jsonl", "goes with an unreadable docs.json");
      set_aside_if_there(dir / "vectors.bin", "goes with an unreadable docs.json");
    }
  }

  // Lines and rows by position; a line that does not parse loses its row too.
  std::vector<bool> keep_row;
  fs::path chunks_path = dir / "chunks.jsonl";
  fs::path vec_path = dir / "vectors.bin";
  if (fs::exists(chunks_path, ec)) {
    auto text = util::read_file(chunks_path);
    if (!text || !util::valid_utf8(*text)) {
      set_aside(chunks_path, "cannot be read");
      set_aside_if_there(vec_path, "goes with an unreadable chunks.jsonl");
    } else {
      std::string_view rest = *text;
      while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto j = util::parse_json(line);
        auto c = j ? chunk_from_json(*j) : Result<Chunk>(Err("bad line"));
        keep_row.push_back(c.has_value());
        if (c) lib.chunks.push_back(std::move(*c));
      }
    }
  }

  std::vector<float> rows;
  if (fs::exists(vec_path, ec)) {
    auto bytes = util::read_file(vec_path);
    if (!bytes) {
      set_aside(vec_path, "cannot be read");
      set_aside_if_there(chunks_path, "goes with an unreadable vectors.bin");
      lib.chunks.clear();
      keep_row.clear();
    } else {
      size_t n = bytes->size() / (kDim * sizeof(float)) * kDim;
      rows.resize(n);
      if (n) std::memcpy(rows.data(), bytes->data(), n * sizeof(float));
    }
  }
  size_t nrows = rows.size() / kDim;
  for (size_t line = 0, row = 0; line < keep_row.size() && row < nrows; ++line, ++row)
    if (keep_row[line]) lib.vectors.insert(lib.vectors.end(), rows.begin() + static_cast<ptrdiff_t>(row * kDim),
                                           rows.begin() + static_cast<ptrdiff_t>((row + 1) * kDim));
  size_t n = std::min(lib.chunks.size(), lib.vectors.size() / kDim);
  lib.chunks.resize(n);
  lib.vectors.resize(n * kDim);

  std::set<std::string> ids;
  for (auto& d : lib.docs) ids.insert(d.id);
  lib.drop_chunks_if([&](const Chunk& c) { return !ids.contains(c.doc); });

  std::map<std::string, uint64_t> counts;
  for (auto& c : lib.chunks) ++counts[c.doc];
  bool changed = false;
  for (auto& d : lib.docs) {
    if (d.status == "queued" || d.status == "indexing") {
      d.status = "error";
      d.error = "interrupted";
      changed = true;
    } else if (d.status == "ready" && d.chunks != counts[d.id]) {
      d.status = "error";
      d.error = "damaged";
      changed = true;
    }
  }
  if (changed) {
    std::set<std::string> ready;
    for (auto& d : lib.docs)
      if (d.status == "ready") ready.insert(d.id);
    lib.drop_chunks_if([&](const Chunk& c) { return !ready.contains(c.doc); });
    (void)lib.save();
  }
  lib.rebuild_lc();
  return lib;
}

Status DomainLib::save() {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(ec.message());
  recover_save(dir);
  TRY_STATUS(write_atomic(staged(dir, "vectors.bin"), vector_bytes(vectors)));
  TRY_STATUS(write_atomic(staged(dir, "chunks.jsonl"), chunks_jsonl(chunks)));
  TRY_STATUS(write_atomic(staged(dir, "docs.json"), docs_json(domain, docs)));
  TRY_STATUS(write_atomic(dir / kCommitMarker, ""));
  return finish_save(dir);
}

Status DomainLib::save_docs() {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(ec.message());
  recover_save(dir);
  return write_atomic(dir / "docs.json", docs_json(domain, docs));
}

Status DomainLib::commit(LibDoc doc, std::vector<Chunk> new_chunks, std::vector<float> new_vectors) {
  if (new_vectors.size() != new_chunks.size() * kDim) return Err("vectors don't match the chunks");
  drop_chunks_if([&](const Chunk& c) { return c.doc == doc.id; });
  if (LibDoc* old = find(doc.id)) *old = std::move(doc);
  else docs.push_back(std::move(doc));
  for (auto& c : new_chunks) chunks.push_back(std::move(c));
  vectors.insert(vectors.end(), new_vectors.begin(), new_vectors.end());
  rebuild_lc();
  return save();
}

Result<bool> DomainLib::remove(const std::string& id) {
  size_t before = docs.size();
  std::erase_if(docs, [&](const LibDoc& d) { return d.id == id; });
  if (docs.size() == before) return false;
  drop_chunks_if([&](const Chunk& c) { return c.doc == id; });
  rebuild_lc();
  TRY_STATUS(save());
  return true;
}

void DomainLib::drop_chunks_if(const std::function<bool(const Chunk&)>& drop) {
  size_t out = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (drop(chunks[i])) continue;
    if (out != i) {
      chunks[out] = std::move(chunks[i]);
      std::copy_n(vectors.begin() + static_cast<ptrdiff_t>(i * kDim), kDim,
                  vectors.begin() + static_cast<ptrdiff_t>(out * kDim));
    }
    ++out;
  }
  chunks.resize(out);
  vectors.resize(out * kDim);
}

void DomainLib::rebuild_lc() {
  words.reset();
  std::map<std::string, std::string> titles;
  for (auto& d : docs) titles.emplace(d.id, d.title);
  lc.clear();
  lc.reserve(chunks.size());
  for (auto& c : chunks) {
    auto it = titles.find(c.doc);
    lc.push_back(util::to_lower((it == titles.end() ? std::string() : it->second) + "\n" + c.text));
  }
}

LibDoc* DomainLib::find(const std::string& id) {
  for (auto& d : docs)
    if (d.id == id) return &d;
  return nullptr;
}

DomainLib& Libs::get(const fs::path& dir, const std::string& domain) {
  auto it = map.find(dir);
  if (it == map.end()) it = map.emplace(dir, DomainLib::load(dir, domain)).first;
  return it->second;
}

Libs& libs() {
  static Libs l;
  return l;
}

}  // namespace library

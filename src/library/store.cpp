#include "library/store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <list>
#include <set>

#include "host/app_handle.h"
#include "library/search.h"
#include "translate/siphash.h"
#include "util/encode.h"
#include "util/files.h"
#include "util/log.h"
#include "util/record.h"
#include "util/tasks.h"
#include "util/text.h"

namespace library {

namespace {

using util::Json;

// Floats as little-endian bytes (this machine's order).
std::string_view vector_bytes(const Floats& v) {
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// The whole rows of vectors.bin, read straight into floats, and the file's
// size; the error is the system's message.
Result<std::pair<Floats, uint64_t>> read_rows(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err("{}", std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Err("{}", std::strerror(e));
  }
  auto size = static_cast<uint64_t>(st.st_size);
  Floats rows;
  rows.resize(size / (kDim * sizeof(float)) * kDim);
  char* at = reinterpret_cast<char*>(rows.data());
  size_t want = rows.size() * sizeof(float), got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, at + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return Err("{}", std::strerror(e));
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return std::pair{std::move(rows), size};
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

namespace {
constexpr util::Field<LibDoc> kDocFields[] = {
    util::field<&LibDoc::id>("id"),
    util::field<&LibDoc::title>("title"),
    util::field<&LibDoc::source>("source"),
    util::field<&LibDoc::kind>("kind"),
    util::field<&LibDoc::language>("language"),
    util::field<&LibDoc::added>("added"),
    util::field<&LibDoc::mtime>("mtime"),
    util::field<&LibDoc::chunks>("chunks"),
    util::field<&LibDoc::words>("words"),
    util::field<&LibDoc::status>("status"),
    util::field<&LibDoc::error>("error"),
};

constexpr util::Field<Chunk> kChunkFields[] = {
    util::field<&Chunk::doc>("doc"),
    util::field<&Chunk::idx>("idx"),
    util::field<&Chunk::text>("text"),
    util::field<&Chunk::page>("page"),
    util::field<&Chunk::pageEnd>("pageEnd"),
    util::field<&Chunk::heading>("heading"),
};
}  // namespace

Json to_json(const LibDoc& d) { return util::write_record(d, kDocFields); }
Json to_json(const Chunk& c) { return util::write_record(c, kChunkFields); }
Result<Chunk> chunk_from_json(const Json& j) { return util::read_record(j, kChunkFields, {"a map"}); }

// A name that is not UTF-8 is kept whole beside its shown text.
Json stored_json(const LibDoc& d) {
  Json j = to_json(d);
  if (!d.path.empty()) j["path"] = util::base64(d.path);
  return j;
}

Result<LibDoc> doc_from_json(const Json& j) {
  LibDoc d = TRY(util::read_record(j, kDocFields, {"a map"}));
  std::optional<std::string> path;
  TRY_STATUS(util::read_member(j, "path", path));
  if (path) {
    auto bytes = util::base64_decode(*path);
    if (!bytes) return Err("path: not Base64");
    d.path = std::move(*bytes);
  }
  return d;
}

std::string docs_json(const std::string& domain, const std::vector<LibDoc>& docs) {
  // nlohmann's sorted object type writes keys in alphabetical order.
  nlohmann::json arr = nlohmann::json::array();
  for (const LibDoc& d : docs) arr.push_back(nlohmann::json::parse(util::dump_json(stored_json(d))));
  nlohmann::json top = {{"docs", std::move(arr)}, {"domain", domain}};
  return top.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string chunks_jsonl(std::span<const Chunk> chunks) {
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

namespace {
// Opens `path` with `flags`, writes all of `data`, flushes it to the disk;
// "write {}: {}".
Status write_whole(const fs::path& path, int flags, std::string_view data) {
  int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return Err("write {}: {}", path.string(), std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Err("write {}: {}", path.string(), std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  return Ok();
}
}  // namespace

// The shared writer: a fresh temporary name, and nothing left behind when
// the disk is full; the message names the file.
Status write_atomic(const fs::path& path, std::string_view data) {
  if (auto w = util::write_atomic(path, data); !w) return Err("save {}: {}", path.string(), w.error());
  return Ok();
}

namespace {
constexpr const char* kDocsLog = "docs.log";
constexpr uint64_t kMinLogBytes = 1u << 20;  // a log below this is never folded

uint64_t docs_hash(std::string_view text) { return siphash::siphash13(0, 0, text); }
std::string log_header(uint64_t base) { return fmt::format("{{\"base\":\"{:016x}\"}}\n", base); }

// The records of docs.log that follow the docs.json of `base`, applied to
// `docs`; answers the bytes of the log up to its last whole record, 0 when
// the log is missing or follows another docs.json.
uint64_t apply_log(const fs::path& path, uint64_t base, std::vector<LibDoc>& docs, bool& logged) {
  auto text = util::read_file(path);
  std::string header = log_header(base);
  if (!text || !text->starts_with(header)) return 0;
  std::unordered_map<std::string, size_t> at;
  for (size_t i = 0; i < docs.size(); ++i) at.emplace(docs[i].id, i);
  size_t pos = header.size();
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    if (nl == std::string::npos) break;  // cut short by a crash
    auto j = util::parse_json(std::string_view(*text).substr(pos, nl - pos));
    auto doc = j ? doc_from_json(*j) : Result<LibDoc>(Err("bad line"));
    if (!doc) break;
    if (auto it = at.find(doc->id); it != at.end()) docs[it->second] = std::move(*doc);
    else {
      at.emplace(doc->id, docs.size());
      docs.push_back(std::move(*doc));
    }
    logged = true;
    pos = nl + 1;
  }
  return pos;
}
}  // namespace

std::optional<DocsFile> read_docs_file(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) return std::nullopt;
  auto j = util::parse_json(*text);
  if (!j || !j->is_object() || !j->contains("docs") || !j->contains("domain") || !(*j)["docs"].is_array() ||
      !(*j)["domain"].is_string())
    return std::nullopt;
  DocsFile f;
  f.domain = (*j)["domain"].get<std::string>();
  for (const Json& d : (*j)["docs"]) {
    auto doc = doc_from_json(d);
    if (!doc) return std::nullopt;
    f.docs.push_back(std::move(*doc));
  }
  f.log.base = docs_hash(*text);
  f.log.docs_bytes = text->size();
  f.log.bytes = apply_log(path.parent_path() / kDocsLog, f.log.base, f.docs, f.logged);
  return f;
}

DomainLib DomainLib::load(const fs::path& dir, const std::string& domain) {
  DomainLib lib;
  lib.dir = dir;
  lib.domain = domain;
  std::error_code ec;
  recover_save(dir);
  bool folded = false;

  // A file that cannot be read goes aside with the files that only mean
  // something beside it: without the document list the chunks and vectors
  // belong to nothing (and the next save would replace them), and chunk
  // lines and vector rows pair by position.
  fs::path docs_path = dir / "docs.json";
  if (fs::exists(docs_path, ec)) {
    auto file = read_docs_file(docs_path);
    bool ok = file.has_value();
    if (ok) {
      lib.docs = std::move(file->docs);
      lib.docs_log = file->log;
      // The log is folded into docs.json below: a record cut short at its
      // end must not be followed by new ones.
      folded = file->logged || file->log.bytes > 0;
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
  // Files that a later commit can append to: every line ended, whole rows,
  // one row per line.
  bool clean = true;
  uint64_t chunk_bytes = 0;
  if (fs::exists(chunks_path, ec)) {
    auto text = util::read_file(chunks_path);
    if (text) {
      chunk_bytes = text->size();
      clean = text->empty() || text->ends_with('\n');
    }
    if (!text || !util::valid_utf8(*text)) {
      clean = false;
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

  Floats rows;
  if (fs::exists(vec_path, ec)) {
    auto read = read_rows(vec_path);
    if (!read) {
      set_aside(vec_path, "cannot be read");
      set_aside_if_there(chunks_path, "goes with an unreadable vectors.bin");
      lib.chunks.clear();
      keep_row.clear();
      clean = false;
    } else {
      clean = clean && read->second % (kDim * sizeof(float)) == 0;
      rows = std::move(read->first);
    }
  }
  size_t nrows = rows.size() / kDim;
  clean = clean && nrows == keep_row.size();
  if (clean && std::all_of(keep_row.begin(), keep_row.end(), [](bool k) { return k; })) {
    lib.vectors = std::move(rows);
  } else {
    for (size_t line = 0, row = 0; line < keep_row.size() && row < nrows; ++line, ++row)
      if (keep_row[line]) lib.vectors.append(rows.data() + row * kDim, kDim);
  }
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
  // Chunks of documents that are not ready (rows a removal or an
  // unfinished indexing left behind) are not part of the library.
  std::set<std::string> ready;
  for (auto& d : lib.docs)
    if (d.status == "ready") ready.insert(d.id);
  lib.drop_chunks_if([&](const Chunk& c) { return !ready.contains(c.doc); });
  lib.on_disk = {keep_row.size(), chunk_bytes, !clean};
  uint64_t dead = keep_row.size() - lib.chunks.size();
  bool compact = clean && dead > 0 && dead * 3 >= keep_row.size();
  lib.rebuild_lc();
  if (changed || compact) (void)lib.save();
  else if (folded) (void)lib.save_docs();
  return lib;
}

Status DomainLib::save() {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(ec.message());
  recover_save(dir);
  on_disk.whole = true;  // until the set is through
  std::string lines = chunks_jsonl(chunks);
  TRY_STATUS(write_atomic(staged(dir, "vectors.bin"), vector_bytes(vectors)));
  TRY_STATUS(write_atomic(staged(dir, "chunks.jsonl"), lines));
  std::string list = docs_json(domain, docs);
  TRY_STATUS(write_atomic(staged(dir, "docs.json"), list));
  TRY_STATUS(write_atomic(dir / kCommitMarker, ""));
  TRY_STATUS(finish_save(dir));
  on_disk = {chunks.size(), lines.size(), false};
  docs_log = {docs_hash(list), 0, list.size()};
  fs::remove(dir / kDocsLog, ec);  // follows the old docs.json: never read again
  return Ok();
}

namespace {
// docs.json whole; the log that followed the old one is stale from then on.
Status write_docs(const fs::path& dir, std::string_view text, DomainLib::DocsLog& log) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(ec.message());
  recover_save(dir);
  TRY_STATUS(write_atomic(dir / "docs.json", text));
  log = {docs_hash(text), 0, text.size()};
  fs::remove(dir / kDocsLog, ec);
  return Ok();
}

// The rows of `vectors` as the bytes of vectors.bin.
std::string_view row_bytes(const float* at, size_t rows) {
  return std::string_view(reinterpret_cast<const char*>(at), rows * kDim * sizeof(float));
}

// Whether chunks.jsonl and vectors.bin are as `on_disk` says this process left them.
bool as_left(const fs::path& dir, const DomainLib::OnDisk& on_disk) {
  if (on_disk.whole) return false;
  std::error_code e1, e2;
  uint64_t chunk_size = fs::file_size(dir / "chunks.jsonl", e1);
  uint64_t vec_size = fs::file_size(dir / "vectors.bin", e2);
  return !e1 && !e2 && chunk_size == on_disk.chunk_bytes && vec_size == on_disk.rows * kDim * sizeof(float);
}
}  // namespace

// The chunks from `from` on are new: their lines and rows go to the end of
// the files, then docs.json is replaced. Files that are not as this process
// left them are written whole instead.
Status DomainLib::save_appended(size_t from) {
  if (on_disk.whole) return save();
  recover_save(dir);
  if (!as_left(dir, on_disk)) return save();
  std::span<const Chunk> added(chunks.data() + from, chunks.size() - from);
  std::string lines = chunks_jsonl(added);
  std::string_view rows = row_bytes(vectors.data() + from * kDim, added.size());
  on_disk.whole = true;  // until both appends are through
  TRY_STATUS(write_whole(dir / "vectors.bin", O_APPEND, rows));
  TRY_STATUS(write_whole(dir / "chunks.jsonl", O_APPEND, lines));
  on_disk = {on_disk.rows + added.size(), on_disk.chunk_bytes + lines.size(), false};
  return save_docs();
}


Status DomainLib::save_docs() { return write_docs(dir, docs_json(domain, docs), docs_log); }

Status DomainLib::save_doc(const LibDoc& doc) {
  std::string line = util::dump_json(stored_json(doc)) + "\n";
  if (docs_log.bytes + line.size() > std::max<uint64_t>(docs_log.docs_bytes, kMinLogBytes)) {
    std::vector<LibDoc> next = docs;
    auto it = std::find_if(next.begin(), next.end(), [&](const LibDoc& d) { return d.id == doc.id; });
    if (it != next.end()) *it = doc;
    else next.push_back(doc);
    return write_docs(dir, docs_json(domain, next), docs_log);
  }
  fs::path path = dir / kDocsLog;
  if (docs_log.bytes == 0) {
    // A new log for this docs.json: written whole, so no stale one is extended.
    std::string first = log_header(docs_log.base) + line;
    TRY_STATUS(write_atomic(path, first));
    docs_log.bytes = first.size();
    return Ok();
  }
  // The size is checked first: a log this process did not leave is not extended.
  std::error_code ec;
  if (fs::file_size(path, ec) != docs_log.bytes || ec) {
    docs_log.bytes = 0;
    return save_doc(doc);
  }
  TRY_STATUS(write_whole(path, O_APPEND, line));
  docs_log.bytes += line.size();
  return Ok();
}

Status DomainLib::commit(LibDoc doc, std::vector<Chunk> new_chunks, std::vector<float> new_vectors) {
  if (new_vectors.size() != new_chunks.size() * kDim) return Err("vectors don't match the chunks");
  // Rows left in the files would be read back as this document's.
  if (drop_chunks_if([&](const Chunk& c) { return c.doc == doc.id; }) > 0) on_disk.whole = true;
  if (LibDoc* old = find(doc.id)) *old = std::move(doc);
  else docs.push_back(std::move(doc));
  size_t from = chunks.size();
  for (auto& c : new_chunks) chunks.push_back(std::move(c));
  vectors.append(new_vectors.data(), new_vectors.size());
  append_lc(from);
  return save_appended(from);
}

void DomainLib::set_docs(std::vector<LibDoc> next) {
  std::set<std::string> kept;
  for (const LibDoc& d : next) kept.insert(d.id);
  bool gone = std::any_of(docs.begin(), docs.end(), [&](const LibDoc& d) { return !kept.contains(d.id); });
  docs = std::move(next);
  if (gone) drop_chunks_if([&](const Chunk& c) { return !kept.contains(c.doc); });
}

Result<bool> DomainLib::remove(const std::string& id) { return TRY(remove_all({id})) > 0; }

Result<size_t> DomainLib::remove_all(const std::set<std::string>& ids) {
  size_t before = docs.size();
  std::erase_if(docs, [&](const LibDoc& d) { return ids.contains(d.id); });
  size_t removed = before - docs.size();
  if (removed == 0) return 0;
  drop_chunks_if([&](const Chunk& c) { return ids.contains(c.doc); });
  // Their rows stay in the files, dead, unless nothing is left alive.
  if (chunks.empty() && on_disk.rows > 0) TRY_STATUS(save());
  else TRY_STATUS(save_docs());
  return removed;
}

size_t DomainLib::drop_chunks_if(const std::function<bool(const Chunk&)>& drop) {
  constexpr uint32_t kGone = UINT32_MAX;
  const size_t n = chunks.size();
  const bool with_lc = lc.size() == n;
  std::vector<uint32_t> moved_to;  // from the first dropped chunk on
  size_t first = n, out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (drop(chunks[i])) {
      if (first == n) {
        first = i;
        moved_to.reserve(n - i);
      }
      moved_to.push_back(kGone);
      continue;
    }
    if (first != n) moved_to.push_back(static_cast<uint32_t>(out));
    if (out != i) {
      chunks[out] = std::move(chunks[i]);
      if (with_lc) lc[out] = std::move(lc[i]);
      std::copy_n(vectors.data() + i * kDim, kDim, vectors.data() + out * kDim);
    }
    ++out;
  }
  if (first == n) return 0;
  chunks.resize(out);
  vectors.resize(out * kDim);
  if (with_lc) lc.resize(out);
  else lc.clear();
  if (words) {
    // Places before the first dropped chunk stay; the rest move down.
    for (auto it = words->begin(); it != words->end();) {
      auto& list = it->second;
      auto tail = std::lower_bound(list.begin(), list.end(), static_cast<uint32_t>(first));
      auto w = tail;
      for (auto r = tail; r != list.end(); ++r)
        if (uint32_t to = moved_to[*r - first]; to != kGone) *w++ = to;
      list.erase(w, list.end());
      it = list.empty() ? words->erase(it) : std::next(it);
    }
  }
  return n - out;
}

void DomainLib::rebuild_lc() {
  lc.clear();
  words.reset();
  append_lc(0);
  ensure_words();
}

void DomainLib::append_lc(size_t from) {
  // A commit appends one document's chunks: its title is looked up, not a
  // table of every title made.
  std::unordered_map<std::string_view, std::string_view> titles;
  if (chunks.size() - from > 16)
    for (auto& d : docs) titles.emplace(d.id, d.title);
  auto title_of = [&](const std::string& id) -> std::string_view {
    if (!titles.empty()) {
      auto it = titles.find(id);
      return it == titles.end() ? std::string_view() : it->second;
    }
    const LibDoc* d = find(id);
    return d ? std::string_view(d->title) : std::string_view();
  };
  lc.resize(from);
  for (size_t i = from; i < chunks.size(); ++i) {
    std::string text(title_of(chunks[i].doc));
    text += '\n';
    text += chunks[i].text;
    lc.push_back(util::to_lower(text));
  }
  if (words) index_words(from);
}

void DomainLib::ensure_words() const {
  if (words) return;
  words.emplace();
  index_words(0);
}

void DomainLib::index_words(size_t from) const {
  for (size_t i = from; i < lc.size(); ++i) {
    const auto at = static_cast<uint32_t>(i);
    for (std::string_view w : word_runs(lc[i])) {
      auto& list = (*words)[std::string(w)];
      if (list.empty() || list.back() != at) list.push_back(at);
    }
  }
}

LibDoc* DomainLib::find(const std::string& id) {
  return const_cast<LibDoc*>(static_cast<const DomainLib*>(this)->find(id));
}

const LibDoc* DomainLib::find(const std::string& id) const {
  for (auto& d : docs)
    if (d.id == id) return &d;
  return nullptr;
}

DomainLib& Libs::get(const fs::path& dir, const std::string& domain) {
  auto it = map.find(dir);
  if (it == map.end()) {
    it = map.emplace(dir, DomainLib::load(dir, domain)).first;
    writer(dir).lib = &it->second;
  }
  return it->second;
}

Libs::Writer& Libs::writer(const fs::path& dir) {
  std::lock_guard lock(writers_mu);
  return writers.try_emplace(dir).first->second;
}

void ensure_loaded(const fs::path& dir, const std::string& domain) {
  Libs& l = libs();
  std::unique_lock lock(l.mu);
  while (!l.map.contains(dir)) {
    if (auto it = l.loading.find(dir); it != l.loading.end()) {
      std::shared_future<void> other = it->second;
      lock.unlock();
      other.wait();
      lock.lock();
      continue;
    }
    std::promise<void> done;
    l.loading.emplace(dir, done.get_future().share());
    lock.unlock();
    std::optional<DomainLib> lib;
    try {
      lib.emplace(DomainLib::load(dir, domain));
    } catch (...) {
      lock.lock();
      l.loading.erase(dir);
      done.set_value();
      throw;
    }
    lock.lock();
    DomainLib& loaded = l.map.emplace(dir, std::move(*lib)).first->second;
    {
      std::lock_guard w(l.writers_mu);
      l.writers.try_emplace(dir).first->second.lib = &loaded;
    }
    l.show(dir, loaded);
    l.loading.erase(dir);
    done.set_value();
  }
}

std::optional<Status> commit_doc(const fs::path& dir, const std::string& domain, LibDoc doc, std::vector<Chunk> new_chunks,
                                 std::vector<float> new_vectors) {
  if (new_vectors.size() != new_chunks.size() * kDim) return Status(Err("vectors don't match the chunks"));
  Libs& l = libs();
  Libs::Writer& w = l.writer(dir);
  auto loaded = [&] {
    std::lock_guard lock(l.writers_mu);
    return w.lib;
  };
  // Not through ensure_loaded when loaded: that takes the library lock.
  DomainLib* lib = loaded();
  if (!lib) {
    ensure_loaded(dir, domain);
    lib = loaded();
  }
  // Commits reach the files one after the other, in the order they are shown.
  std::lock_guard append(w.append);
  bool appended = false;
  if (as_left(dir, lib->on_disk)) {
    std::string lines = chunks_jsonl(new_chunks);
    DomainLib::OnDisk& on_disk = lib->on_disk;
    on_disk.whole = true;  // until both appends are through
    Status s = write_whole(dir / "vectors.bin", O_APPEND, row_bytes(new_vectors.data(), new_chunks.size()));
    if (s) s = write_whole(dir / "chunks.jsonl", O_APPEND, lines);
    if (!s) return s;
    on_disk = {on_disk.rows + new_chunks.size(), on_disk.chunk_bytes + lines.size(), false};
    appended = true;
  }

  std::lock_guard docs(w.docs);
  std::unique_lock lock(l.mu);
  struct Show {
    Libs& l;
    const fs::path& dir;
    DomainLib& lib;
    ~Show() { l.show(dir, lib); }
  };
  LibDoc* cur = lib->find(doc.id);
  if (!cur) return std::nullopt;  // removed meanwhile: its rows belong to nothing
  // Files not as this process left them, or rows of this document already
  // in them (they would be read back as its own): written whole, the old way.
  bool had_rows = std::any_of(lib->chunks.begin(), lib->chunks.end(), [&](const Chunk& c) { return c.doc == doc.id; });
  if (!appended || had_rows) {
    Show show{l, dir, *lib};
    return lib->commit(std::move(doc), std::move(new_chunks), std::move(new_vectors));
  }
  lock.unlock();
  // The list changes only under `docs`: it is read here without the library lock.
  if (Status s = lib->save_doc(doc); !s) return s;
  lock.lock();
  // The list changes only under `docs`, which this holds: the document is still there.
  LibDoc& now = *lib->find(doc.id);
  now = std::move(doc);
  size_t from = lib->chunks.size();
  for (auto& c : new_chunks) lib->chunks.push_back(std::move(c));
  lib->vectors.append(new_vectors.data(), new_vectors.size());
  lib->append_lc(from);
  l.show_one(dir, *lib, now);
  return Ok();
}

Status edit_docs(const fs::path& dir, const std::string& domain, const std::function<bool(std::vector<LibDoc>&)>& edit) {
  ensure_loaded(dir, domain);
  Libs& l = libs();
  Libs::Writer& w = l.writer(dir);
  std::lock_guard docs(w.docs);
  std::unique_lock lock(l.mu);
  DomainLib& lib = l.get(dir, domain);
  std::vector<LibDoc> next = lib.docs;
  if (!edit(next)) return Ok();
  std::string text = docs_json(lib.domain, next);
  lock.unlock();
  TRY_STATUS(write_docs(dir, text, lib.docs_log));
  lock.lock();
  lib.set_docs(std::move(next));
  // Nothing left alive: the files are written empty, unless a commit is
  // appending (then the next load drops the dead rows). `on_disk` is the
  // appender's: read only once its lock is held.
  if (lib.chunks.empty())
    if (std::unique_lock append(w.append, std::try_to_lock); append && lib.on_disk.rows > 0) (void)lib.save();
  l.show(dir, lib);
  return Ok();
}

Status edit_doc(const fs::path& dir, const std::string& domain, const std::string& id,
                const std::function<void(LibDoc&)>& change) {
  ensure_loaded(dir, domain);
  Libs& l = libs();
  Libs::Writer& w = l.writer(dir);
  std::lock_guard docs(w.docs);
  std::unique_lock lock(l.mu);
  DomainLib& lib = l.get(dir, domain);
  LibDoc* cur = lib.find(id);
  if (!cur) return Ok();
  LibDoc next = *cur;
  change(next);
  // Work in progress reads back as "interrupted" whatever its record says:
  // a change that leaves it in progress is kept in memory alone.
  auto in_progress = [](const LibDoc& d) { return d.status == "queued" || d.status == "indexing"; };
  if (!in_progress(*cur) || !in_progress(next)) {
    lock.unlock();
    TRY_STATUS(lib.save_doc(next));
    lock.lock();
  }
  // The list changes only under `docs`, which this holds: the document is still there.
  LibDoc& now = *lib.find(id);
  now = std::move(next);
  l.show_one(dir, lib, now);
  return Ok();
}

Result<size_t> remove_docs(const fs::path& dir, const std::string& domain, const std::set<std::string>& ids) {
  size_t removed = 0;
  TRY_STATUS(edit_docs(dir, domain, [&](std::vector<LibDoc>& docs) {
    size_t before = docs.size();
    std::erase_if(docs, [&](const LibDoc& d) { return ids.contains(d.id); });
    removed = before - docs.size();
    return removed > 0;
  }));
  return removed;
}

void Libs::show(const fs::path& dir, const DomainLib& lib) {
  std::lock_guard lock(shown_mu);
  Shown& s = shown[dir];
  if (s.docs != lib.docs) s.docs = lib.docs;
  s.chunks = lib.chunks.size();
}

void Libs::show_one(const fs::path& dir, const DomainLib& lib, const LibDoc& doc) {
  std::lock_guard lock(shown_mu);
  Shown& s = shown[dir];
  s.chunks = lib.chunks.size();
  if (s.docs.size() == lib.docs.size()) {
    auto it = std::find_if(s.docs.begin(), s.docs.end(), [&](const LibDoc& d) { return d.id == doc.id; });
    if (it != s.docs.end()) {
      *it = doc;
      return;
    }
  }
  s.docs = lib.docs;
}

std::optional<ShownCounts> shown_counts(const fs::path& dir) {
  Libs& l = libs();
  std::lock_guard lock(l.shown_mu);
  auto it = l.shown.find(dir);
  if (it == l.shown.end()) return std::nullopt;
  ShownCounts c{it->second.docs.size(), it->second.chunks, 0};
  for (auto& d : it->second.docs) c.indexing += d.status == "queued" || d.status == "indexing";
  return c;
}

std::vector<LibDoc> list_docs(const fs::path& dir, const std::string& domain) {
  Libs& l = libs();
  // One loader per folder, made after the cache they fill, so that at exit
  // they are joined before it goes (under shown_mu).
  static std::list<util::Worker> loaders;
  {
    std::lock_guard lock(l.shown_mu);
    if (auto it = l.shown.find(dir); it != l.shown.end()) return it->second.docs;
    if (l.load_asked.insert(dir).second) {
      auto started = loaders.emplace_back().start("library-load", [dir, domain, hold = l.before_background_load](std::stop_token) {
        try {
          if (hold) hold(dir);
          ensure_loaded(dir, domain);
        } catch (const std::exception& e) {
          util::log("library", "loading {} failed: {}", dir.string(), e.what());
        }
      });
      if (!started) util::log("library", "could not start loading {}: {}", dir.string(), started.error());
    }
  }
  std::error_code ec;
  fs::path path = dir / "docs.json";
  if (!fs::exists(path, ec)) return {};
  auto file = read_docs_file(path);
  if (!file) return {};
  Libs::Shown disk;
  for (auto& d : file->docs) {
    if (d.status == "queued" || d.status == "indexing") {
      d.status = "error";
      d.error = "interrupted";
    }
    if (d.status == "ready") disk.chunks += d.chunks;
  }
  disk.docs = file->docs;
  // Read once: until the load is through, the list and the counts show this.
  std::lock_guard lock(l.shown_mu);
  l.shown.emplace(dir, std::move(disk));
  return std::move(file->docs);
}

namespace {
// Address space is cheap: a domain would need 16 million chunks to outgrow this.
constexpr size_t kFloatsReserve = 64ull << 30;
size_t page_round(size_t bytes) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}
}  // namespace

Floats::~Floats() {
  if (p_) ::munmap(p_, reserved_);
}

void Floats::reserve(size_t n) {
  if (n <= cap_) return;
  size_t bytes = page_round(std::max(n, cap_ + cap_ / 2) * sizeof(float));
  if (bytes > reserved_) {
    // A new range (only the first time, in practice): what was held moves over.
    size_t reserve = std::max(kFloatsReserve, 2 * bytes);
    void* at = ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    if (::mprotect(at, bytes, PROT_READ | PROT_WRITE) != 0) {
      ::munmap(at, reserve);
      throw std::bad_alloc();
    }
    if (n_) std::memcpy(at, p_, n_ * sizeof(float));
    if (p_) ::munmap(p_, reserved_);
    p_ = static_cast<float*>(at);
    reserved_ = reserve;
  } else if (::mprotect(p_, bytes, PROT_READ | PROT_WRITE) != 0) {
    throw std::bad_alloc();
  }
  cap_ = bytes / sizeof(float);
}

void Floats::resize(size_t n) {
  if (n > n_) {
    reserve(n);
    std::fill(p_ + n_, p_ + n, 0.0f);
  }
  n_ = n;
}

void Floats::append(const float* first, size_t count) {
  if (count == 0) return;
  if (n_ + count > cap_) reserve(n_ + count);
  std::copy_n(first, count, p_ + n_);
  n_ += count;
}

Libs& libs() {
  static Libs l;
  return l;
}

}  // namespace library

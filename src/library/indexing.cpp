/*
 * Takes files, folders and web addresses into a domain's library and works through them on one
 * background thread. Records are stored first, and jobs carrying only an id are queued after that,
 * so a job looks its record up again and ends early if the record has gone. A job passes from
 * extracted text to chunks, then to one flat array of vectors, and commits these together. The
 * queue and the flag that says a worker is running change under one mutex, so a new job either
 * reaches the running worker or starts another. The stop flag and the removal of a document are
 * both checked between two embeddings.
 */
#include "library/indexing.h"

#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "core/state.h"
#include "library/blocks.h"
#include "library/docs.h"
#include "runtimes/embedder.h"
#include "util/files.h"
#include "util/http.h"
#include "util/http_status.h"
#include "util/log.h"
#include "util/slot.h"
#include "util/tasks.h"
#include "util/text.h"

namespace library {

namespace {

using util::Json;

// Compared with the size of the whole output list, which one add shares among its folders: 300
// files from the first leave room for 200 from the second.
constexpr size_t kMaxWalk = 500;
// Counted in characters, not bytes. A longer title found in the document is dropped for a name
// taken from its path or address.
constexpr size_t kMaxTitle = 140;

// Names a document without holding it; run_job reads the record afresh, so what happened to it
// while it waited is seen.
struct Job {
  host::AppHandle app;
  fs::path dir;
  std::string domain;
  std::string id;
};

std::mutex g_queue_mu;
std::deque<Job> g_queue;
// Raised by library_add when it starts a worker and cleared when that worker ends, both under
// g_queue_mu.
std::atomic<bool> g_worker{false};

std::string lossy(const std::string& s) { return util::lossy_utf8(s); }

// `done` and `total` count chunks and are both 0 until the text has been chunked. `error` is sent
// as null when there is none, so the key is present in each event.
void emit_progress(const Job& j, const std::string& title, const std::string& status, size_t done, size_t total,
                   const std::optional<std::string>& error) {
  Json p = Json::object();
  p["domain"] = j.domain;
  p["docId"] = j.id;
  p["title"] = title;
  p["status"] = status;
  p["done"] = done;
  p["total"] = total;
  p["error"] = error ? Json(*error) : Json(nullptr);
  (void)j.app.emit("library-progress", p);
}

// Changes the job's document, if it is still there, and stores its record.
void edit_doc(const Job& j, const std::function<void(LibDoc&)>& change) {
  (void)library::edit_doc(j.dir, j.domain, j.id, change);
}

// The error is overwritten together with the status, so passing none clears what an earlier state
// left.
void set_status(const Job& j, const std::string& status, std::optional<std::string> error) {
  edit_doc(j, [&](LibDoc& d) {
    d.status = status;
    d.error = std::move(error);
  });
}

bool doc_exists(const Job& j) {
  return read_lib(j.dir, j.domain, [&](const DomainLib& lib) { return lib.find(j.id) != nullptr; });
}

// Counts with the model's own tokenizer files when its folder is found, and falls back to an
// estimate, so documents can be chunked without them.
TokenCounter counter_for(const host::AppHandle& app) {
  if (auto dir = embedder::model_dir(app)) return token_counter(*dir);
  return [](std::string_view t) { return estimate_tokens(t); };
}

Result<Prepared> fetch_and_prepare(const std::string& url, const TokenCounter& count) {
  auto res = docs::get_page(url);
  if (!res) return Err(res.error());
  if (res->status < 200 || res->status > 299) return Err("HTTP {}", http::status_text(res->status));
  std::string ct = res->header("content-type").value_or("");
  // A header value with control or non-ASCII characters counts as missing, which also keeps it out
  // of the error text below. A tab is allowed.
  if (std::any_of(ct.begin(), ct.end(), [](char c) { return c != '\t' && (c < 0x20 || c > 0x7e); })) ct.clear();
  ct = util::to_lower(ct);
  // A missing type is let through to the HTML parser. "application/xhtml+xml" passes by "html" and
  // "text/plain" by "text", while "application/pdf" is refused.
  if (!ct.empty() && ct.find("html") == std::string::npos && ct.find("text") == std::string::npos &&
      ct.find("xml") == std::string::npos)
    return Err("not a web page ({})", ct);
  return prepare_html(url, docs::decode_page_body(*res), count);
}

// Runs one document from its stored record to "ready" or "error". Each failure is both stored and
// emitted, so the list and a listening window agree; a document removed on the way ends the job
// without an event.
void run_job(const Job& j) {
  // The record is copied out, so the slow steps below don't depend on the library's own list
  // staying as it is.
  auto doc = read_lib(j.dir, j.domain, [&](const DomainLib& lib) -> std::optional<LibDoc> {
    if (const LibDoc* d = lib.find(j.id)) return *d;
    return std::nullopt;
  });
  if (!doc) return;  // removed after it was queued
  set_status(j, "indexing", std::nullopt);
  emit_progress(j, doc->title, "indexing", 0, 0, std::nullopt);

  TokenCounter count = counter_for(j.app);
  auto prepared = doc->kind == "url" ? fetch_and_prepare(doc->source, count) : prepare_file(file_path(*doc), count);
  if (!prepared) {
    set_status(j, "error", prepared.error());
    emit_progress(j, doc->title, "error", 0, 0, prepared.error());
    return;
  }
  const size_t n = prepared->chunks.size();
  // Stored before the embedding starts, so the list already shows the extracted title in place of
  // the one made from the path or address.
  edit_doc(j, [&](LibDoc& d) {
    d.title = prepared->title;
    d.language = prepared->language;
    d.kind = prepared->kind;
    d.words = prepared->words;
  });
  const std::string& title = prepared->title;
  emit_progress(j, title, "indexing", 0, n, std::nullopt);

  std::vector<std::string> inputs;
  inputs.reserve(n);
  for (auto& c : prepared->chunks) inputs.push_back(embed_input(title, c));
  bool stopped = false;  // by the application's exit, not by a removal
  // Asked before each chunk. The exit flag is tested first and remembered in `stopped`, because
  // embed_all returns the same error for both causes.
  auto cancelled = [&] {
    if (index_cancel().load()) return stopped = true;
    return !doc_exists(j);
  };
  auto& st = j.app.state<state::AppState>();
  auto vectors = embed_all(st.embedder, inputs, cancelled,
                           [&](size_t done) { emit_progress(j, title, "indexing", done, n, std::nullopt); });
  if (!vectors && vectors.error() == http::kCancelled) {
    // A removed document leaves no trace; one stopped at exit says so.
    if (stopped && doc_exists(j)) {
      set_status(j, "error", "interrupted");
      emit_progress(j, title, "error", 0, n, std::string("interrupted"));
    }
    return;
  }
  if (!vectors) {
    set_status(j, "error", vectors.error());
    emit_progress(j, title, "error", 0, n, vectors.error());
    return;
  }
  // The document as this job left it; nothing else changes it.
  LibDoc ready = *doc;
  // `doc` was copied before the edits above, so the extracted fields are set again here; otherwise
  // the commit would bring back the provisional title.
  ready.title = prepared->title;
  ready.language = prepared->language;
  ready.kind = prepared->kind;
  ready.words = prepared->words;
  ready.status = "ready";
  ready.error.reset();
  ready.chunks = n;
  // The chunks were made without knowing their document, so its id is filled in just before they
  // are stored.
  for (auto& c : prepared->chunks) c.doc = j.id;
  // The files are written without the library lock: searches and adds go on meanwhile.
  std::optional<Status> committed = commit_doc(j.dir, j.domain, std::move(ready), std::move(prepared->chunks), std::move(*vectors));
  // No value ends the job silently; a value holding an error is reported like the other failures.
  if (!committed) return;
  if (!*committed) {
    set_status(j, "error", committed->error());
    emit_progress(j, title, "error", 0, n, committed->error());
    return;
  }
  emit_progress(j, title, "ready", n, n, std::nullopt);
}

// Drains the queue and then lets the thread end. Finding the queue empty and clearing the flag
// happen under one lock: were they apart, a job pushed in between would see the flag raised and
// wait with no worker.
void worker(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    Job job;
    {
      std::lock_guard lock(g_queue_mu);
      if (g_queue.empty()) {
        g_worker = false;
        return;
      }
      job = std::move(g_queue.front());
      g_queue.pop_front();
    }
    // An exception costs only the document in hand; the loop goes on with the next.
    try {
      run_job(job);
    } catch (const std::exception& e) {
      util::log("library", "indexing {} failed: {}", job.id, e.what());
      set_status(job, "error", std::string(e.what()));
    }
  }
  // Reached on a stop request, with jobs possibly still queued.
  std::lock_guard lock(g_queue_mu);
  g_worker = false;
}

// The module's indexer, made after the state it uses (the queue above, the
// libraries' cache), so that at exit it is stopped and joined first.
util::Worker& index_worker() {
  (void)libs();
  // The destructor's body runs before its member `w` is destroyed, so the flag is up before the
  // thread is waited for. In the other order, exit could wait for a whole document.
  static struct Indexer {
    util::Worker w;
    ~Indexer() { index_cancel() = true; }  // the job in hand ends at its next check
  } indexer;
  return indexer.w;
}

struct Candidate {
  std::string source, kind;
  uint64_t mtime = 0;
  std::string path;  // the file's own name when `source` had to change it
};

// Whole seconds since 1970, or 0 when the time can't be read or lies earlier.
uint64_t mtime_of(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return 0;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

// Lower-cased and without the dot: "Report.PDF" gives "pdf". A name such as ".md" has no extension
// and gives "".
std::string ext_of(const fs::path& p) {
  std::string e = p.has_extension() ? lossy(p.extension().string().substr(1)) : "";
  return util::to_lower(e);
}

// The last segment of the address: one ending in "docs/guide/" gives "guide". Without a slash the
// whole text is kept.
std::string page_title_fallback(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  size_t slash = address.rfind('/');
  return std::string(slash == std::string_view::npos ? address : address.substr(slash + 1));
}

// The common end of prepare_file and prepare_html. Text that yields no chunk is the error
// "no-text", so an empty document never becomes ready.
Result<Prepared> prepared(std::string kind, std::string title, const std::vector<docs::TextBlock>& blocks,
                          const TokenCounter& count) {
  auto chunks = chunk_blocks_with(blocks, count, 120.0f);
  if (chunks.empty()) return Err("no-text");
  // Joined with line breaks so that the last word of one block doesn't run into the first of the
  // next, which would spoil the word count and the language guess.
  std::string all;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i) all += '\n';
    all += blocks[i].text;
  }
  Prepared p{std::move(kind), std::move(title), guess_language(all), std::move(chunks), 0};
  p.words = static_cast<uint64_t>(std::llround(word_units(all)));
  return p;
}

}  // namespace

// Nothing here lowers the flag again: once raised, each later job stops at its first check.
std::atomic<bool>& index_cancel() {
  static std::atomic<bool> flag{false};
  return flag;
}

util::Json to_json(const AddResult& r) {
  Json j = Json::object();
  Json q = Json::array();
  for (auto& d : r.queued) q.push_back(to_json(d));
  j["queued"] = std::move(q);
  j["skipped"] = r.skipped;
  j["unsupported"] = r.unsupported;
  return j;
}

std::string source_of(const std::string& path) { return lossy(path); }

// Goes by the extension alone, in either case; the content is first looked at when the job runs.
bool supported(const fs::path& p) {
  static const std::set<std::string> kExt = {"md", "markdown", "txt", "text", "pdf", "docx",
                                             "xlsx", "csv", "tsv", "html", "htm"};
  return p.has_extension() && kExt.contains(ext_of(p));
}

// "field_notes.pdf" gives "field notes". A path ending in a slash has no file name and is returned
// whole.
std::string file_stem(const fs::path& p) {
  if (!p.has_filename()) return lossy(p.string());
  return util::replace_all(lossy(p.stem().string()), "_", " ");
}

// The clock in hexadecimal followed by a counter, which keeps apart ids made within one tick of
// the clock.
std::string new_id() {
  static std::atomic<uint64_t> n{0};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return fmt::format("{:x}{:x}", ns > 0 ? static_cast<uint64_t>(ns) : 0, n.fetch_add(1));
}

namespace {
// `seen`: the files listed so far, by device and inode, so that a link to a
// file of the folder does not list it a second time.
void expand_go(const fs::path& folder, int depth, const fs::path& top, std::set<std::pair<dev_t, ino_t>>& seen,
               std::vector<std::string>& out) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  // Directory order is unspecified, so sorting decides which files are kept when the limit cuts
  // the list.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& p : entries) {
    if (out.size() >= kMaxWalk) return;
    std::string name = p.filename().string();
    // Hidden entries, and the "~$" lock files that Office keeps beside an open document.
    if (name.starts_with('.') || name.starts_with("~$")) continue;
    std::error_code sec;
    auto st = fs::symlink_status(p, sec);
    if (sec) continue;
    fs::path file = p;
    // A link may lead anywhere; only what stays inside the chosen folder is
    // read, and by its own name.
    if (fs::is_symlink(st)) {
      // Both sides are resolved, since the chosen folder may itself be reached through a link.
      // With "/a/notes" chosen, a link to "/a/other/x.md" becomes "../other/x.md" and is passed
      // over.
      auto target = fs::weakly_canonical(p, sec);
      auto base = fs::weakly_canonical(top, sec);
      auto rel = target.lexically_relative(base);
      if (sec || rel.empty() || *rel.begin() == "..") continue;
      file = top / rel;
      // Follows the link, so the tests below see what it points to rather than the link itself.
      st = fs::status(p, sec);
      if (sec) continue;
    }
    if (fs::is_directory(st)) {
      // A link back into the folder would list its files again.
      if (depth < 3 && !fs::is_symlink(fs::symlink_status(p, sec))) expand_go(p, depth + 1, top, seen, out);
    } else if (fs::is_regular_file(st) && supported(file)) {  // a pipe named *.md is no document
      struct stat sb{};
      // The insertion fails when the same device and inode were listed before, which also catches
      // hard links.
      if (::stat(file.c_str(), &sb) != 0 || !seen.emplace(sb.st_dev, sb.st_ino).second) continue;
      // The name as the system has it: one that is not UTF-8 opens only so.
      out.push_back(file.string());
    }
  }
}
}  // namespace

// Starts from the files already in `out`, so overlapping folders in one add don't list a file
// twice.
void expand_paths(const fs::path& folder, int depth, const fs::path& top, std::vector<std::string>& out) {
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const std::string& p : out) {
    struct stat sb{};
    if (::stat(p.c_str(), &sb) == 0) seen.emplace(sb.st_dev, sb.st_ino);
  }
  expand_go(folder, depth, top, seen, out);
}

std::string normalize_url(std::string_view url) {
  std::string_view u = util::trim(url);
  u = u.substr(0, u.find('#'));
  while (u.ends_with('/')) u.remove_suffix(1);
  if (u.empty()) return "";
  if ((u.size() >= 7 && u.starts_with("http://")) || (u.size() >= 8 && u.starts_with("https://"))) return std::string(u);
  return "";
}

Result<Prepared> prepare_file(const std::string& path, const TokenCounter& count) {
  auto e = TRY(docs::extract_blocks(path));
  std::string title = e.title && util::char_count(*e.title) <= kMaxTitle ? *e.title : file_stem(path);
  return prepared(std::move(e.kind), std::move(title), e.blocks, count);
}

Result<Prepared> prepare_html(const std::string& address, std::string_view page, const TokenCounter& count) {
  auto h = TRY(docs::html_blocks(page));
  std::string title = h.title && util::char_count(*h.title) <= kMaxTitle ? *h.title : page_title_fallback(address);
  return prepared("url", std::move(title), h.blocks, count);
}

// Puts the title, and the heading path where it adds something, before the chunk's text. With the
// heading "Setup › Linux", a chunk beginning "Install" gets "Title · Setup › Linux" as its first
// line; one beginning "Linux" already shows its heading and gets the title alone.
std::string embed_input(const std::string& title, const Chunk& c) {
  if (!c.heading) return title + "\n" + c.text;
  std::string_view h = *c.heading;
  size_t sep = h.rfind(" › ");
  std::string_view last = sep == std::string_view::npos ? h : h.substr(sep + std::string_view(" › ").size());
  if (std::string_view(c.text).starts_with(last)) return title + "\n" + c.text;
  return title + " · " + *c.heading + "\n" + c.text;
}

// Returns the vectors end to end in the order of `texts`: the one for text i starts at i * kDim.
// An error returns none of them, so a partly embedded document can't be committed.
Result<std::vector<float>> embed_all(const util::Slot<embedder::Embedder>& slot, const std::vector<std::string>& texts,
                                     const std::function<bool()>& cancelled, const std::function<void(size_t)>& progress) {
  std::vector<float> out;
  out.reserve(texts.size() * kDim);
  for (size_t i = 0; i < texts.size(); ++i) {
    if (cancelled()) return Err(http::kCancelled);
    std::vector<float> v;
    {
      // Held for one text at a time, so other users of the embedder get a turn during a long
      // document.
      auto guard = slot.lock();
      if (!guard) return Err(guard.error());
      if (guard->empty()) return Err("embedder-not-loaded");
      v = TRY((*guard)->embed(texts[i]));
    }
    // A vector of another length would shift all those after it in the flat array.
    if (v.size() != kDim) return Err("the embedder answered {} values instead of {}", v.size(), kDim);
    out.insert(out.end(), v.begin(), v.end());
    progress(i + 1);
  }
  return out;
}

Result<AddResult> library_add(const host::AppHandle& app, const std::string& domain,
                              const std::vector<std::string>& paths, const std::vector<std::string>& urls) {
  fs::path dir = TRY(domain_dir(app, domain));
  static std::once_flag exit_hook;
  std::call_once(exit_hook, [&] { app.on_cleanup([] { index_cancel() = true; }); });

  std::vector<std::string> entries;
  for (const std::string& p : paths) {
    std::error_code ec;
    // The chosen folder counts as depth 1, and expand_go descends while the depth is below 3.
    if (fs::is_directory(p, ec)) expand_paths(p, 1, p, entries);
    else entries.push_back(p);
  }
  AddResult result;
  std::vector<Candidate> cands;
  for (const std::string& e : entries) {
    if (!supported(e)) {
      result.unsupported.push_back(lossy(e));
      continue;
    }
    std::string source = source_of(e);
    // The real path is kept only where replacing stray bytes changed it; otherwise it stays empty.
    cands.push_back({source, ext_of(e), mtime_of(e), source == e ? "" : e});
  }
  for (const std::string& u : urls) {
    std::string n = normalize_url(u);
    if (!n.empty()) cands.push_back({std::move(n), "url", 0});
  }
  std::vector<std::string> ids;
  // Queued only when it is stored: a restart would otherwise lose it.
  Status saved = edit_docs(dir, domain, [&](std::vector<LibDoc>& docs) {
    // By source, so that a vault's 20000 notes are not each compared with all.
    std::unordered_map<std::string, size_t> by_source;
    for (size_t i = 0; i < docs.size(); ++i) by_source.emplace(docs[i].source, i);
    // Holds positions in `docs`, so nothing is erased until the loop ends; appending leaves them
    // valid.
    std::set<size_t> replaced;
    for (const Candidate& c : cands) {
      auto at = by_source.find(c.source);
      const LibDoc* old = at == by_source.end() || replaced.contains(at->second) ? nullptr : &docs[at->second];
      // Work that is pending or up to date is left alone. A failed document, or a file whose time
      // has changed, gets a new record and id. Pages carry the time 0, so one that is ready is
      // skipped.
      if (old && (old->status == "queued" || old->status == "indexing" ||
                  (old->status == "ready" && old->mtime == c.mtime))) {
        result.skipped.push_back(old->title);
        continue;
      }
      if (old) replaced.insert(at->second);
      LibDoc d;
      d.id = new_id();
      if (c.kind == "url") {
        std::string_view t = c.source;
        while (t.starts_with("https://")) t.remove_prefix(8);
        while (t.starts_with("http://")) t.remove_prefix(7);
        d.title = std::string(t);
      } else {
        d.title = file_stem(c.source);
      }
      d.source = c.source;
      d.path = c.path;
      d.kind = c.kind;
      d.added = static_cast<uint64_t>(std::max<int64_t>(util::unix_now(), 0));
      d.mtime = c.mtime;
      d.status = "queued";
      // A second candidate with this source now finds the queued record and is skipped.
      by_source[d.source] = docs.size();
      docs.push_back(d);
      ids.push_back(d.id);
      result.queued.push_back(std::move(d));
    }
    // The replaced ones go, the others keep their order.
    if (!replaced.empty()) {
      // The predicate sees only a record, so its position is counted alongside. The counter is
      // captured by reference because the algorithm may copy the predicate.
      size_t i = 0;
      std::erase_if(docs, [&](const LibDoc&) { return replaced.contains(i++); });
    }
    return true;
  });
  TRY_STATUS(saved);
  // Sent before any of these jobs is pushed, so "queued" can't arrive after the worker's
  // "indexing".
  for (const LibDoc& d : result.queued) {
    Job j{app, dir, domain, d.id};
    emit_progress(j, d.title, "queued", 0, 0, std::nullopt);
  }
  for (const std::string& id : ids) {
    std::lock_guard lock(g_queue_mu);
    g_queue.push_back({app, dir, domain, id});
    if (!g_worker.exchange(true)) {
      auto started = index_worker().start("library-index", [](std::stop_token stop) { worker(stop); });
      if (!started) {
        // No worker runs: the next add tries again.
        g_worker = false;
        util::log("library", "the indexing worker could not start: {}", started.error());
      }
    }
  }
  return result;
}

// The prefix is compared as plain text: "/v/ab" also matches "/v/abc.md", so a folder needs its
// closing slash.
Result<std::map<std::string, LibDoc>> sources_under(const host::AppHandle& app, const std::string& domain,
                                                    const std::string& prefix) {
  fs::path dir = TRY(domain_dir(app, domain));
  return read_lib(dir, domain, [&](const DomainLib& lib) {
    std::map<std::string, LibDoc> out;
    for (auto& d : lib.docs)
      if (d.source.starts_with(prefix)) out.emplace(d.source, d);
    return out;
  });
}

// A job still waiting or running for a removed document notices at its next lookup and ends.
Result<size_t> remove_sources(const host::AppHandle& app, const std::string& domain, const std::set<std::string>& sources) {
  fs::path dir = TRY(domain_dir(app, domain));
  size_t removed = 0;
  // One save for all; a failed save counts none of them, as it did one by one.
  Status saved = edit_docs(dir, domain, [&](std::vector<LibDoc>& docs) {
    size_t before = docs.size();
    std::erase_if(docs, [&](const LibDoc& d) { return sources.contains(d.source); });
    removed = before - docs.size();
    return removed > 0;
  });
  return saved ? removed : 0;
}

}  // namespace library

// The material pool: journal entries and the project's Markdown documents as
// citable items, each with a vector from the project's embedding cache or
// from the embedder.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "projects/blog.h"
#include "projects/blog_util.h"
#include "runtimes/embedder.h"
#include "util/files.h"
#include "util/record.h"
#include "util/text.h"

namespace blog {

// One flag for the process. make_outline clears it at the start; load_pool looks at it before each
// embedding and make_outline before each attempt, so a call already under way is finished first.
std::atomic<bool> CANCEL{false};

namespace {

constexpr const char* kNothing = "Nothing to write from yet: the journal is empty and the project has no docs.";
constexpr size_t kPieceWords = 200;     // a long entry is cut near this many words
constexpr size_t kWholeEntryWords = 300;
constexpr size_t kMaxDocs = 150;
constexpr size_t kDocBytes = 262144;    // read of one document
constexpr size_t kAllDocBytes = 2097152;
// Four bytes for each float. load_cache and save_cache both count on this row size, so a change of
// kDims makes older cache files unreadable by design: their "dims" no longer matches.
constexpr size_t kRowBytes = kDims * 4;

std::string one_line(std::string_view s) { return util::replace_all(s, "\n", " "); }

// Returns null when meta isn't an object or the key is missing or not a string. The pointer leads
// into `meta`, so it is valid only as long as the entry is.
const std::string* meta_string(const util::Json& meta, const char* key) {
  if (!meta.is_object()) return nullptr;
  auto it = meta.find(key);
  if (it == meta.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Entries longer than 300 words, cut at line feeds into pieces of about 200.
std::vector<std::string> entry_pieces(const std::string& body) {
  // Anything up to the limit stays whole, an empty body included, so there is always at least one
  // piece.
  if (util::count_words(body) <= kWholeEntryWords) return {body};
  std::vector<std::string> out;
  std::string piece;
  size_t words = 0;
  auto close = [&] {
    out.emplace_back(util::trim(piece));
    piece.clear();
    words = 0;
  };
  for (auto line : util::split(body, "\n")) {
    size_t w = util::count_words(line);
    // Lines are never split. Lines of 120, 70 and 50 words give pieces of 190 and 50, because 240
    // would pass the limit of 200. The check for words > 0 keeps a single line of more than 200
    // words from closing an empty piece first.
    if (words > 0 && words + w > kPieceWords) close();
    piece += line;
    piece += '\n';
    words += w;
  }
  if (!util::trim(piece).empty()) close();
  return out;
}

// Commits become one item each, whatever their length; other entries may become several. Only
// commits carry a diff, and it is kept out of `text`, so it has no part in the embedding or the
// cache key.
void journal_items(const fs::path& root, const journal::Project& project, std::vector<Source>& out) {
  for (const auto& e : journal::load_journal(root, project.id)) {
    // The date in the entry's meta data wins over the one worked out from its time stamp.
    const std::string* mdate = meta_string(e.meta, "date");
    std::string date = mdate ? *mdate : local_date(e.ts);
    if (e.kind == "commit") {
      Source s;
      s.id = e.id;
      s.kind = e.kind;
      s.title = e.title;
      s.ts = e.ts;
      s.date = date;
      s.text = e.title;
      if (!e.body.empty()) s.text += "\n\n" + e.body;
      if (auto stat = meta_string(e.meta, "stat"); stat && !stat->empty()) s.text += "\n\nFiles: " + *stat;
      s.snippet = cut(one_line(e.body), 220);
      if (auto sh = meta_string(e.meta, "short")) s.ref = *sh;
      if (auto diff = meta_string(e.meta, "diff")) s.diff = cut(*diff, 1200);
      out.push_back(std::move(s));
      continue;
    }
    auto pieces = entry_pieces(e.body);
    for (size_t k = 0; k < pieces.size(); ++k) {
      Source s;
      // An entry in one piece keeps its own id; pieces are numbered from 0, so an entry e1 cut in
      // two gives e1#0 and e1#1. If an entry grows past the limit its id changes form with it.
      s.id = pieces.size() == 1 ? e.id : fmt::format("{}#{}", e.id, k);
      s.kind = e.kind;
      s.title = e.title;
      s.date = date;
      s.ts = e.ts;
      s.text = pieces[k];
      s.snippet = cut(one_line(pieces[k]), 220);
      out.push_back(std::move(s));
    }
  }
}

void doc_items(const journal::Project& project, std::vector<Source>& out) {
  std::error_code ec;
  // A project without a folder, or whose folder is gone, simply has no documents; the journal
  // alone can still fill the pool.
  if (project.path.empty() || !fs::is_directory(project.path, ec)) return;
  for (const auto& [rel, text] : collect_docs(project.path)) {
    auto chunks = chunk_markdown(text);
    for (size_t i = 0; i < chunks.size(); ++i) {
      const auto& [heading, body] = chunks[i];
      Source s;
      // The number is the chunk's place in its document, so an edit near the top can shift the ids
      // after it. The vectors aren't affected, because the cache goes by content and not by id.
      s.id = fmt::format("d:{}#{}", rel, i);
      s.kind = "doc";
      s.title = heading.empty() ? rel : rel + " › " + heading;
      std::vector<std::string> lines;
      // Heading lines are left out of the snippet because the title already shows the heading
      // path. They stay in `text`.
      for (auto l : util::split_lines_all(body))
        if (!util::trim_start(l).starts_with("#")) lines.emplace_back(l);
      s.snippet = cut(util::trimmed(join(lines, " ")), 220);
      s.ref = rel;
      s.text = body;
      out.push_back(std::move(s));
    }
  }
}

std::string lower_ext(const fs::path& p) {
  std::string e = p.extension().string();
  if (!e.empty()) e.erase(0, 1);
  return util::to_lower(e);
}

void walk(const fs::path& folder, int depth, std::vector<fs::path>& out) {
  // The starting folder has depth 0, so six levels are read and anything below them is ignored.
  if (depth > 5) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    entries.push_back(*it);
  }
  // A directory is listed in no fixed order. Sorting keeps the pool's order the same from run to
  // run, and with it the choice of files when collect_docs reaches its limits.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  static const std::vector<std::string> skipped = {"dist", "build", "target", "vendor", "node_modules"};
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".") || std::find(skipped.begin(), skipped.end(), name) != skipped.end()) continue;
    // A link would read a document twice, or loop, or lead out of the project.
    if (e.is_symlink(ec) || ec) continue;
    if (e.is_directory(ec)) {
      walk(e.path(), depth + 1, out);
      continue;
    }
    std::string ext = lower_ext(e.path());
    if (e.is_regular_file(ec) && (ext == "md" || ext == "mdx" || ext == "markdown")) out.push_back(e.path());
  }
}

// The first `max` bytes of a regular file: a pipe or device put in a
// document's or the cache's place is refused, never waited on.
std::optional<std::string> read_file(const fs::path& p, size_t max = std::string::npos) {
  auto fd = util::open_regular(p);
  if (!fd) return std::nullopt;
  std::string out;
  char buf[65536];
  while (out.size() < max) {
    // Never asks for more than is left of `max`, so a large file is cut at exactly that many
    // bytes, possibly in the middle of a character. An interrupted read is tried again; any other
    // error gives up the whole file instead of returning half of it.
    ssize_t n = ::read(*fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(*fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  return out;
}

// The whole text has to be a hexadecimal number that fits in 64 bits. A leading plus is allowed
// because from_chars would refuse it, while "12g4" or a "0x" prefix gives nothing.
std::optional<uint64_t> parse_key(std::string_view k) {
  if (k.starts_with("+")) k.remove_prefix(1);
  if (k.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), v, 16);
  if (ec != std::errc() || p != k.data() + k.size()) return std::nullopt;
  return v;
}

}  // namespace

// Anything unreadable or inconsistent is an empty cache. The two files are
// written one after the other, so the index names the hash of the vectors it
// belongs to: after a crash between the writes, vectors of the same size
// could otherwise be read under the wrong keys.
EmbedCache load_cache(const fs::path& dir) {
  EmbedCache c;
  auto index = read_file(dir / "embed.json");
  auto bin = read_file(dir / "embed.bin");
  // An empty cache is no error for the caller: load_pool finds all keys missing and embeds the
  // items again.
  if (!index || !bin) return c;
  auto j = util::parse_json(*index);
  if (!j || !j->is_object()) return c;
  auto dims = j->find("dims");
  auto keys = j->find("keys");
  if (dims == j->end() || !dims->is_number_unsigned() || dims->get<uint64_t>() != kDims) return c;
  if (keys == j->end() || !keys->is_array()) return c;
  for (const auto& k : *keys)
    if (!k.is_string()) return c;
  // This check is what keeps the copying below inside the buffer: row i starts at i * kRowBytes,
  // and there is exactly one row for each key.
  if (bin->size() != keys->size() * kRowBytes) return c;
  if (auto hash = j->find("bin"); hash != j->end()) {  // older caches lack it
    if (!hash->is_string() || hash->get_ref<const std::string&>() != fmt::format("{:016x}", fnv1a(*bin))) return c;
  }
  for (size_t i = 0; i < keys->size(); ++i) {
    auto key = parse_key((*keys)[i].get_ref<const std::string&>());
    // A key that can't be read costs only its own row. The row is still counted in the offsets, so
    // the later keys keep their vectors.
    if (!key) continue;
    std::vector<float> row(kDims);
    const char* at = bin->data() + i * kRowBytes;
    for (size_t d = 0; d < kDims; ++d) {
      // The bytes are put together by hand, lowest first, so the file reads the same whatever the
      // byte order of the machine. The cast to unsigned char matters: a negative char would spread
      // its sign into the higher bits. save_cache writes the same order.
      uint32_t bits = static_cast<uint32_t>(static_cast<unsigned char>(at[d * 4])) |
                      static_cast<uint32_t>(static_cast<unsigned char>(at[d * 4 + 1])) << 8 |
                      static_cast<uint32_t>(static_cast<unsigned char>(at[d * 4 + 2])) << 16 |
                      static_cast<uint32_t>(static_cast<unsigned char>(at[d * 4 + 3])) << 24;
      std::memcpy(&row[d], &bits, 4);
    }
    c.vecs[*key] = std::move(row);
  }
  return c;
}

// Every key must be present in `vecs`, since at() throws otherwise. The rows are written in the
// order of `keys`, which is the only link between the two files.
Status save_cache(const fs::path& dir, const std::vector<uint64_t>& keys,
                  const std::unordered_map<uint64_t, std::vector<float>>& vecs) {
  std::string bin;
  bin.reserve(keys.size() * kRowBytes);
  util::Json list = util::Json::array();
  for (uint64_t k : keys) {
    const auto& v = vecs.at(k);
    for (size_t d = 0; d < kDims; ++d) {
      // A vector shorter than kDims is filled up with zeros, because a short row would shift every
      // row behind it.
      float x = d < v.size() ? v[d] : 0.0f;
      uint32_t bits;
      std::memcpy(&bits, &x, 4);
      for (int b = 0; b < 4; ++b) bin += static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
    list.push_back(fmt::format("{:016x}", k));
  }
  util::Json index = util::Json::object();
  index["dims"] = kDims;
  index["keys"] = std::move(list);
  index["bin"] = fmt::format("{:016x}", fnv1a(bin));
  // The vectors go first and the index second, and a failed first write leaves the old index
  // alone. If the process stops in between, the old index names a hash the new vectors don't have,
  // and load_cache starts empty.
  TRY_STATUS(journal::write_atomic(dir / "embed.bin", bin));
  return journal::write_atomic(dir / "embed.json", util::dump_json(index));
}

// Cuts or pads the model's vector to kDims, the length the cache files are built on. The slot
// stays locked during the call, so two embeddings in the same slot run one after the other.
Result<std::vector<float>> embed(const EmbedderSlot& slot, std::string_view text) {
  auto g = slot.lock_even_poisoned();
  if (g.empty()) return Err("The search model isn't loaded");
  auto v = TRY(g->embed(text));
  v.resize(kDims, 0.0f);
  return v;
}

// The top folder's own files come first and then those under the five named folders. The order
// matters because the limits below cut from the end.
std::vector<std::pair<std::string, std::string>> collect_docs(const fs::path& folder) {
  std::vector<fs::path> paths;
  std::error_code ec;
  std::vector<fs::path> top;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    std::string name = util::to_lower(it->path().filename().string());
    std::string ext = lower_ext(it->path());
    bool doc = ext == "md" || ext == "mdx" || ext == "markdown" || ext == "txt" || ext == "rst" ||
               name == "changelog" || name == "readme";
    if (!doc) continue;
    if (starts_with_any(name, {"license", "licence", "code_of_conduct"})) continue;
    // Plain text files are mostly not prose about the project: requirements.txt is left out,
    // changelog.txt and readme.txt are kept.
    if (name.ends_with(".txt") && !starts_with_any(name, {"changelog", "readme"})) continue;
    top.push_back(it->path());
  }
  std::sort(top.begin(), top.end());
  paths = std::move(top);
  for (const char* sub : {"docs", "doc", "specs", "spec", "adr"})
    if (!fs::is_symlink(fs::symlink_status(folder / sub, ec))) walk(folder / sub, 0, paths);

  std::vector<std::pair<std::string, std::string>> out;
  size_t total = 0;
  // The limit counts paths, so an unreadable or blank file uses up one of the 150 places too.
  for (size_t i = 0; i < paths.size() && i < kMaxDocs; ++i) {
    auto bytes = read_file(paths[i], kDocBytes);
    if (!bytes) continue;
    std::string text = util::lossy_utf8(*bytes);
    if (util::trim(text).empty()) continue;
    // The document that would pass the total is shortened and not dropped. Eight plain ASCII
    // documents at the full 262144 bytes use up the 2097152 exactly.
    if (total + text.size() > kAllDocBytes) {
      // Cut at a character boundary.
      text.resize(util::utf8_complete_prefix(std::string_view(text).substr(0, kAllDocBytes - total)));
    }
    total += text.size();
    std::string rel = util::lossy_utf8(paths[i].lexically_relative(folder).string());
    out.emplace_back(std::move(rel), std::move(text));
    if (total >= kAllDocBytes) break;
  }
  return out;
}

// Gives pairs of heading path and text. The path is the one in force when the chunk closes, and
// text before the first heading has an empty path. A heading line is kept in the chunk but not
// counted as words.
std::vector<std::pair<std::string, std::string>> chunk_markdown(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::pair<size_t, std::string>> open;  // (level, title) of the open headings
  std::string path, chunk;
  size_t words = 0;
  bool fence = false;
  auto close = [&] {
    if (auto t = util::trim(chunk); !t.empty()) out.emplace_back(path, std::string(t));
    chunk.clear();
    words = 0;
  };
  for (auto line : util::split_lines(text)) {
    std::string_view lead = util::trim_start(line);
    // Inside a code fence a line such as "# install" is a shell comment and not a heading, so
    // headings are looked for only outside. The fence line itself is kept as text.
    if (lead.starts_with("```")) fence = !fence;
    else if (!fence) {
      size_t level = 0;
      while (level < lead.size() && lead[level] == '#') ++level;
      // One to four marks followed by a space make a heading; "#tag" and five marks are ordinary
      // text.
      if (level >= 1 && level <= 4 && level < lead.size() && lead[level] == ' ') {
        std::string_view title = util::trim(lead.substr(level));
        while (!title.empty() && title.front() == '#') title.remove_prefix(1);
        while (!title.empty() && title.back() == '#') title.remove_suffix(1);
        title = util::trim(title);
        // A short chunk runs on under the new heading.
        if (words >= 60) close();
        while (!open.empty() && open.back().first >= level) open.pop_back();
        // Headings of the same or a deeper level were removed above, so the stack holds only the
        // parents. After A at level 1, B at level 2 and C at level 3, a new D at level 2 leaves "A
        // › D".
        open.emplace_back(level, std::string(title));
        // Rebuilt only after the possible close above, since the chunk closed there belongs to the
        // old path.
        path.clear();
        for (size_t i = 0; i < open.size(); ++i) path += (i ? " › " : "") + open[i].second;
        chunk += line;
        chunk += '\n';
        continue;
      }
    }
    size_t w = util::count_words(line);
    bool blank = util::trim(line).empty();
    // Between 200 and 300 words a chunk waits for a blank line.
    if (words > 0 && words + w > 200 && (words + w > 300 || blank)) close();
    // Blank lines at the start of a chunk are dropped, including the one that has just closed the
    // chunk before. A chunk of 190 words takes in a line of 60 and closes at the next blank line
    // with 250; a line of 120 would make 310, so it starts a new chunk.
    if (!(chunk.empty() && blank)) {
      chunk += line;
      chunk += '\n';
      words += w;
    }
  }
  close();
  return out;
}

// vecs[i] belongs to sources[i], and rank reads both by the same index, so nothing may be added to
// one alone. Only items whose key isn't in the cache are embedded.
Result<Pool> load_pool(const fs::path& root, const journal::Project& project, const EmbedderSlot& slot,
                       const Progress& progress) {
  Pool pool;
  journal_items(root, project, pool.sources);
  doc_items(project, pool.sources);
  if (pool.sources.empty()) return Err(kNothing);

  fs::path dir = journal::project_dir(root, project.id);
  EmbedCache cache = load_cache(dir);
  const size_t cached = cache.vecs.size();
  std::vector<uint64_t> keys;
  std::vector<size_t> missing;
  for (size_t i = 0; i < pool.sources.size(); ++i) {
    const auto& s = pool.sources[i];
    // The key is a hash of the very text that is embedded below. The two expressions have to stay
    // the same, or a cached vector would stand for a different text. Since only the first part is
    // used, a change beyond the cut keeps the old vector.
    keys.push_back(fnv1a(cut(s.title + "\n" + s.text, 2000)));
    if (!cache.vecs.contains(keys.back())) missing.push_back(i);
  }
  for (size_t j = 0; j < missing.size(); ++j) {
    // Leaving here, or on an embedding error, drops the vectors made in this run, because the
    // cache is saved only after the loop.
    if (CANCEL.load()) return Err("cancelled");
    if (progress) progress(j, missing.size());
    const auto& s = pool.sources[missing[j]];
    cache.vecs[keys[missing[j]]] = TRY(embed(slot, cut(s.title + "\n" + s.text, 2000)));
  }
  // Can't fail: each key was either in the cache or has been filled in by the loop above.
  for (uint64_t k : keys) pool.vecs.push_back(cache.vecs.at(k));
  // With nothing embedded and equal counts the files are left untouched. When 40 items meet 45
  // cached vectors the counts differ, and the rewrite below drops the vectors that no item uses.
  if (missing.empty() && cached == pool.sources.size()) {
    if (progress) progress(0, 0);
    return pool;
  }
  // The cache keeps exactly the current items, each key once.
  std::vector<uint64_t> kept;
  std::unordered_set<uint64_t> seen;
  for (uint64_t k : keys)
    if (seen.insert(k).second) kept.push_back(k);
  TRY_STATUS(save_cache(dir, kept, cache.vecs));
  if (progress) progress(missing.size(), missing.size());
  return pool;
}

namespace {
// `text` and `diff` aren't written, so what leaves as JSON is the short snippet and not the full
// material.
constexpr util::Field<Source> kSourceFields[] = {
    util::write_only<&Source::id>("id"),
    util::write_only<&Source::kind>("kind"),
    util::write_only<&Source::title>("title"),
    util::write_only<&Source::snippet>("snippet"),
    util::write_only<&Source::ref>("ref"),
    util::write_only<&Source::date>("date"),
    util::write_only<&Source::ts>("ts"),
};
}  // namespace

util::Json to_json(const Source& s) { return util::write_record(s, kSourceFields); }

}  // namespace blog

#include "library/note_links.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include <set>

#include "library/docs.h"
#include "library/vault_state.h"
#include "util/files.h"
#include "util/regex.h"
#include "util/text.h"

namespace vault {

namespace {

constexpr size_t kMaxNotes = 20000;
constexpr int kMaxDepth = 12;
// What the embeds of one note may add to it, all levels together: notes
// that embed each other a thousand times over stay the size of a book.
constexpr size_t kMaxExpandedBytes = 4u << 20;

struct NoteIndex {
  std::map<std::string, fs::path> by_path;               // lower-cased relative path without ".md"
  std::map<std::string, std::vector<fs::path>> by_name;  // last segment of that path
  std::chrono::steady_clock::time_point built;
};

std::string rel_text(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  fs::path rel = p.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return "";
  return util::encode_utf8(util::decode_utf8(rel.generic_string()));
}

// A folder that cannot be listed is an error, never "no notes": a sync
// reading it as empty would remove every note under it.
Status walk_go(const fs::path& root, const fs::path& dir, int depth, std::vector<NoteFile>& out,
               std::vector<Unlisted>* unlisted) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(dir, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) {
    std::string error = fmt::format("The vault's folder {} can't be read: {}", dir.string(), ec.message());
    if (depth == 0 || !unlisted) return Err(std::move(error));
    // What was listed of it before it failed is dropped too: the folder
    // is kept whole as the last sync left it.
    unlisted->push_back({dir, std::move(error)});
    return Ok();
  }
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path() < b.path(); });
  for (const auto& e : entries) {
    if (out.size() >= kMaxNotes) return Ok();
    std::string name = e.path().filename().string();
    if (name.starts_with('.') || name == "node_modules") continue;
    std::error_code sec;
    // Symbolic links are not followed out of the vault.
    if (e.is_symlink(sec)) continue;
    if (e.is_directory(sec)) {
      if (depth < kMaxDepth) TRY_STATUS(walk_go(root, e.path(), depth + 1, out, unlisted));
      continue;
    }
    // Only regular files are notes: a pipe or a device named *.md would
    // hold the sync in its first read.
    if (!util::to_lower(name).ends_with(".md") || !e.is_regular_file(sec)) continue;
    NoteFile f{e.path(), rel_text(root, e.path()), 0, 0};
    auto t = fs::last_write_time(e.path(), sec);
    if (!sec) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
      f.mtime = secs > 0 ? static_cast<uint64_t>(secs) : 0;
    }
    auto sz = e.file_size(sec);
    if (!sec) f.size = sz;
    out.push_back(std::move(f));
  }
  return Ok();
}

std::string strip_md(std::string s) {
  if (s.ends_with(".md")) s.resize(s.size() - 3);
  return s;
}

NoteIndex build_index(const fs::path& root) {
  NoteIndex idx;
  // A vault that can't be listed whole resolves what could be listed.
  std::vector<NoteFile> notes;
  std::vector<Unlisted> unlisted;
  (void)walk_go(root, root, 0, notes, &unlisted);
  for (auto& n : notes) {
    std::string key = strip_md(util::to_lower(n.rel));
    idx.by_path.emplace(key, n.path);
    std::string name = key.substr(key.rfind('/') == std::string::npos ? 0 : key.rfind('/') + 1);
    idx.by_name[name].push_back(n.path);
  }
  idx.built = std::chrono::steady_clock::now();
  return idx;
}

bool attachment(std::string_view key) {
  size_t dot = key.rfind('.');
  if (dot == std::string_view::npos || key.find('/', dot) != std::string_view::npos) return false;
  static constexpr std::string_view kExt[] = {"png", "jpg", "gif", "svg", "bmp", "pdf", "mp3", "wav", "m4a", "ogg", "mp4",
                                              "mov", "mkv", "jpeg", "webp", "avif", "heic", "flac", "webm", "canvas", "excalidraw"};
  std::string_view ext = key.substr(dot + 1);
  return std::find(std::begin(kExt), std::end(kExt), ext) != std::end(kExt);
}

const util::Regex& embed_re() {
  static const auto re = util::Regex::compile(R"(!\[\[([^\]#|]+)(?:#([^\]|]*))?(?:\|[^\]]*)?\]\])").value();
  return re;
}

// 1 to 6 '#' and a space: the level, else 0.
size_t heading_level(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  return (n >= 1 && n <= 6 && n < line.size() && line[n] == ' ') ? n : 0;
}

std::string_view without_front_matter(std::string_view text) {
  size_t open = text.starts_with("---\n") ? 4 : text.starts_with("---\r\n") ? 5 : 0;
  if (!open) return text;
  size_t close = text.find("\n---", open);
  if (close == std::string_view::npos) return text;
  size_t eol = text.find('\n', close + 1);
  size_t b = eol == std::string_view::npos ? text.size() : eol + 1;
  while (b < text.size() && (text[b] == '\n' || text[b] == '\r')) ++b;
  return text.substr(b);
}
UTIL_NO_VIEW_OF_TEMPORARY(without_front_matter);

// A note that embeds are taken from, read and indexed once per expansion:
// where each heading's section and each block lies, so that a thousand
// embeds of parts it doesn't have cost one pass over it, not a thousand.
struct Target {
  struct Block {
    size_t line, end, paragraph;  // the line holding the id, its end, where its paragraph begins
  };
  std::string text;
  std::string_view body;  // after the front matter
  std::map<std::string, std::pair<size_t, size_t>, std::less<>> headings;  // lower-cased title -> section; the first
  std::map<std::string, Block, std::less<>> blocks;                          // "^id" -> its block; the first

  explicit Target(std::string t) : text(std::move(t)), body(without_front_matter(text)) {
    // Open sections, by rising level (at most six).
    std::vector<std::pair<size_t, std::pair<size_t, size_t>*>> open;
    size_t paragraph = 0;
    for (size_t at = 0;;) {
      size_t nl = body.find('\n', at);
      size_t end = nl == std::string_view::npos ? body.size() : nl;
      std::string_view line = body.substr(at, end - at);
      if (size_t level = heading_level(line)) {
        for (; !open.empty() && open.back().first >= level; open.pop_back())
          if (open.back().second) open.back().second->second = at - 1;
        auto [it, fresh] = headings.try_emplace(util::to_lower(util::trim(line.substr(level))), at, body.size());
        open.emplace_back(level, fresh ? &it->second : nullptr);
      }
      std::string_view kept = util::trim_end(line);
      if (kept.empty()) paragraph = end + 1;
      else if (size_t caret = kept.rfind('^'); caret != std::string_view::npos)
        blocks.try_emplace(std::string(kept.substr(caret)), Block{at, end, paragraph});
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
  }

  std::string heading_part(std::string_view part) const {
    size_t hash = part.rfind('#');
    std::string want = util::to_lower(util::trim(hash == std::string_view::npos ? part : part.substr(hash + 1)));
    auto it = headings.find(want);
    if (it == headings.end()) return "";
    return std::string(body.substr(it->second.first, it->second.second - it->second.first));
  }

  // Where the part lies in `body`, and its size, before anything is copied.
  size_t heading_size(std::string_view part) const {
    size_t hash = part.rfind('#');
    std::string want = util::to_lower(util::trim(hash == std::string_view::npos ? part : part.substr(hash + 1)));
    auto it = headings.find(want);
    return it == headings.end() ? 0 : it->second.second - it->second.first;
  }

  std::string block_part(std::string_view id_part) const {
    std::string marker = "^" + std::string(id_part.substr(1));
    auto it = blocks.find(marker);
    if (it == blocks.end()) return "";
    const Block& k = it->second;
    std::string_view lead = body.substr(k.line, k.end - k.line);
    while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t')) lead.remove_prefix(1);
    size_t digits = 0;
    while (digits < lead.size() && lead[digits] >= '0' && lead[digits] <= '9') ++digits;
    bool item = lead.starts_with("- ") || lead.starts_with("* ") || lead.starts_with("+ ") ||
                (digits > 0 && lead.substr(digits).starts_with(". "));
    size_t b = item ? k.line : k.paragraph;
    std::string s(body.substr(b, k.end - b));
    s.resize(util::trim_end(s).size());
    while (s.ends_with(marker)) s.resize(s.size() - marker.size());
    return std::string(util::trim_end(s));
  }

  size_t block_size(std::string_view id_part) const {
    auto it = blocks.find("^" + std::string(id_part.substr(1)));
    if (it == blocks.end()) return 0;
    return it->second.end - std::min(it->second.line, it->second.paragraph);
  }
};

// One note's expansion: each note it reaches is read and indexed once,
// each target (note and part) expanded once, and all of it within
// kMaxExpandedBytes, a part it doesn't find costing kMissBytes of that; at
// most kMaxTargetBytes of notes are read for it. The embeds past that are
// left as typed.
constexpr size_t kMissBytes = 256;
constexpr size_t kMaxTargetBytes = 32u << 20;
struct Expansion {
  fs::path root;
  std::map<fs::path, std::unique_ptr<Target>> targets;  // notes read, none: unreadable
  std::set<std::pair<fs::path, std::string>> done;      // targets expanded
  size_t budget = kMaxExpandedBytes;
  size_t read = 0;

  const Target* target(const fs::path& p) {
    auto it = targets.find(p);
    if (it == targets.end()) {
      if (read >= kMaxTargetBytes) return nullptr;
      auto data = read_note(p);
      bool ok = data && util::valid_utf8(*data);
      if (ok) read += data->size();
      it = targets.emplace(p, ok ? std::make_unique<Target>(std::move(*data)) : nullptr).first;
    }
    return it->second.get();
  }
};

std::string expand(Expansion& x, const fs::path& note, std::string_view text, int depth, std::vector<fs::path>& chain) {
  return embed_re().replace_all(text, [&](const util::RegexMatch& m) -> std::string {
    std::string typed(text.substr(static_cast<size_t>(m.begin()), static_cast<size_t>(m.end() - m.begin())));
    if (x.budget == 0) return typed;
    auto target = resolve(x.root, note, m.group(text, 1));
    if (!target) return typed;
    if (depth > 2 || std::find(chain.begin(), chain.end(), *target) != chain.end()) return "";
    std::string_view part = m.groups.size() > 2 && m.groups[2].first >= 0 ? util::trim(m.group(text, 2)) : "";
    if (!x.done.emplace(*target, util::to_lower(part)).second) return typed;
    const Target* t = x.target(*target);
    if (!t) return typed;
    size_t size = part.empty()            ? t->body.size()
                  : part.starts_with('^') ? t->block_size(part)
                                          : t->heading_size(part);
    if (size == 0 && !part.empty()) {
      // A part the note doesn't have.
      x.budget -= std::min(x.budget, kMissBytes);
      return "\n\n";
    }
    if (size > x.budget) return typed;
    std::string selected = part.empty()            ? std::string(t->body)
                           : part.starts_with('^') ? t->block_part(part)
                                                   : t->heading_part(part);
    x.budget -= std::min(x.budget, selected.size());
    chain.push_back(*target);
    std::string inner = expand(x, *target, selected, depth + 1, chain);
    chain.pop_back();
    return "\n" + std::string(util::trim(inner)) + "\n";
  });
}

// Depth first: each new target is added, then read and searched in turn.
void embeds_go(const fs::path& root, const fs::path& note, std::string_view text, int depth, std::vector<fs::path>& out) {
  if (depth > 2) return;
  for (const auto& m : embed_re().find_all(text)) {
    auto target = resolve(root, note, m.group(text, 1));
    if (!target || *target == note || std::find(out.begin(), out.end(), *target) != out.end()) continue;
    out.push_back(*target);
    if (auto data = read_note(*target); data && util::valid_utf8(*data)) embeds_go(root, *target, *data, depth + 1, out);
  }
}

}  // namespace

Result<std::vector<NoteFile>> walk(const fs::path& root, std::vector<Unlisted>* unlisted) {
  std::vector<NoteFile> out;
  TRY_STATUS(walk_go(root, root, 0, out, unlisted));
  return out;
}

Result<std::string> read_note(const fs::path& path) {
  std::string text = TRY(docs::read_bytes(path.string(), docs::kMaxNoteBytes));
  // Editors on some systems save with a byte order mark; front matter and
  // headings are read after it.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

std::optional<fs::path> vault_root(const fs::path& note) {
  std::error_code ec;
  for (fs::path dir = note.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_directory(dir / ".obsidian", ec)) return dir;
    if (dir == dir.root_path()) break;
  }
  return connected_root_of(note);
}

std::optional<fs::path> resolve(const fs::path& root, const fs::path& from, std::string_view target) {
  std::string key = util::to_lower(util::replace_all(util::trim(target), "\\", "/"));
  key = strip_md(std::move(key));
  if (attachment(key)) return std::nullopt;

  static std::mutex mu;
  static std::map<fs::path, NoteIndex> indexes;
  std::lock_guard lock(mu);
  auto it = indexes.find(root);
  if (it == indexes.end() || std::chrono::steady_clock::now() - it->second.built >= std::chrono::seconds(30))
    it = indexes.insert_or_assign(root, build_index(root)).first;
  const NoteIndex& idx = it->second;

  std::string folder = util::to_lower(util::replace_all(rel_text(root, from.parent_path()), "\\", "/"));
  std::string first = folder.empty() ? key : folder + "/" + key;
  if (auto f = idx.by_path.find(first); f != idx.by_path.end()) return f->second;
  std::string bare = key;
  while (bare.starts_with('/')) bare.erase(0, 1);
  if (auto f = idx.by_path.find(bare); f != idx.by_path.end()) return f->second;
  std::string name = key.substr(key.rfind('/') == std::string::npos ? 0 : key.rfind('/') + 1);
  if (auto f = idx.by_name.find(name); f != idx.by_name.end() && !f->second.empty()) {
    auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    return *std::min_element(f->second.begin(), f->second.end(),
                             [&](const fs::path& a, const fs::path& b) { return depth(a) < depth(b); });
  }
  return std::nullopt;
}

std::string expand_embeds(const fs::path& note, std::string_view text) {
  if (text.find("![[") == std::string_view::npos) return std::string(text);
  auto root = vault_root(note);
  if (!root) return std::string(text);
  std::vector<fs::path> chain{note};
  Expansion x{*root, {}, {}};
  return expand(x, note, text, 0, chain);
}

std::vector<fs::path> embeds_of(const fs::path& note, std::string_view text) {
  if (text.find("![[") == std::string_view::npos) return {};
  auto root = vault_root(note);
  if (!root) return {};
  std::vector<fs::path> out;
  embeds_go(*root, note, text, 0, out);
  std::erase(out, note);
  return out;
}

}  // namespace vault

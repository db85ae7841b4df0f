#include "library/note_links.h"

#include <algorithm>
#include <chrono>
#include <map>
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
Status walk_go(const fs::path& root, const fs::path& dir, int depth, std::vector<NoteFile>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(dir, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return Err("The vault's folder {} can't be read: {}", dir.string(), ec.message());
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path() < b.path(); });
  for (const auto& e : entries) {
    if (out.size() >= kMaxNotes) return Ok();
    std::string name = e.path().filename().string();
    if (name.starts_with('.') || name == "node_modules") continue;
    std::error_code sec;
    // Symbolic links are not followed out of the vault.
    if (e.is_symlink(sec)) continue;
    if (e.is_directory(sec)) {
      if (depth < kMaxDepth) TRY_STATUS(walk_go(root, e.path(), depth + 1, out));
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
  (void)walk_go(root, root, 0, notes);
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

std::string join_lines(std::span<const std::string_view> lines, size_t b, size_t e) {
  return util::join(lines.subspan(b, e - b), "\n");
}

std::string block_part(std::string_view text, std::string_view id_part) {
  std::string marker = "^" + std::string(id_part.substr(1));
  auto lines = util::split(text, "\n");
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (util::trim_end(lines[i]).ends_with(marker)) {
      at = i;
      break;
    }
  if (at == lines.size()) return "";
  std::string_view lead = lines[at];
  while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t')) lead.remove_prefix(1);
  size_t digits = 0;
  while (digits < lead.size() && lead[digits] >= '0' && lead[digits] <= '9') ++digits;
  bool item = lead.starts_with("- ") || lead.starts_with("* ") || lead.starts_with("+ ") ||
              (digits > 0 && lead.substr(digits).starts_with(". "));
  size_t b = at;
  if (!item)
    while (b > 0 && !util::trim(lines[b - 1]).empty()) --b;
  std::string s = join_lines(lines, b, at + 1);
  s.resize(util::trim_end(s).size());
  while (s.ends_with(marker)) s.resize(s.size() - marker.size());
  return std::string(util::trim_end(s));
}

// 1 to 6 '#' and a space: the level, else 0.
size_t heading_level(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  return (n >= 1 && n <= 6 && n < line.size() && line[n] == ' ') ? n : 0;
}

std::string heading_part(std::string_view text, std::string_view part) {
  size_t hash = part.rfind('#');
  std::string want = util::to_lower(util::trim(hash == std::string_view::npos ? part : part.substr(hash + 1)));
  auto lines = util::split(text, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t level = heading_level(lines[i]);
    if (!level || util::to_lower(util::trim(lines[i].substr(level))) != want) continue;
    size_t e = i + 1;
    while (e < lines.size()) {
      size_t l = heading_level(lines[e]);
      if (l && l <= level) break;
      ++e;
    }
    return join_lines(lines, i, e);
  }
  return "";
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

// One note's expansion: each note it reaches is read once, each target
// (note and part) expanded once, and all of it within kMaxExpandedBytes;
// the embeds past that are left as typed.
struct Expansion {
  fs::path root;
  std::map<fs::path, std::optional<std::string>> texts;  // notes read, none: unreadable
  std::set<std::pair<fs::path, std::string>> done;       // targets expanded
  size_t budget = kMaxExpandedBytes;

  const std::string* text_of(const fs::path& p) {
    auto it = texts.find(p);
    if (it == texts.end()) {
      auto data = read_note(p);
      bool ok = data && util::valid_utf8(*data);
      it = texts.emplace(p, ok ? std::optional(std::move(*data)) : std::nullopt).first;
    }
    return it->second ? &*it->second : nullptr;
  }
};

std::string expand(Expansion& x, const fs::path& note, std::string_view text, int depth, std::vector<fs::path>& chain) {
  return embed_re().replace_all(text, [&](const util::RegexMatch& m) -> std::string {
    std::string typed(text.substr(static_cast<size_t>(m.begin()), static_cast<size_t>(m.end() - m.begin())));
    auto target = resolve(x.root, note, m.group(text, 1));
    if (!target) return typed;
    if (depth > 2 || std::find(chain.begin(), chain.end(), *target) != chain.end()) return "";
    std::string_view part = m.groups.size() > 2 && m.groups[2].first >= 0 ? util::trim(m.group(text, 2)) : "";
    if (!x.done.emplace(*target, util::to_lower(part)).second) return typed;
    const std::string* data = x.text_of(*target);
    if (!data) return typed;
    std::string_view body = without_front_matter(*data);
    std::string selected = part.empty()            ? std::string(body)
                           : part.starts_with('^') ? block_part(body, part)
                                                   : heading_part(body, part);
    if (selected.size() > x.budget) return typed;
    x.budget -= selected.size();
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

Result<std::vector<NoteFile>> walk(const fs::path& root) {
  std::vector<NoteFile> out;
  TRY_STATUS(walk_go(root, root, 0, out));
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

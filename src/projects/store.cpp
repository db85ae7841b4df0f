// The two journal files, the safe write, the lock and the small operations.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>

#include "projects/journal.h"
#include "util/files.h"
#include "util/log.h"
#include "util/record.h"
#include "util/text.h"

namespace journal {

using util::Json;

// A plain std::mutex, so a thread that holds it must not call set_status, add_entry or
// delete_entry, which lock it themselves. The load and save functions, get_project and
// refresh_count take no lock: a caller that reads, changes and writes back has to hold it across
// all three steps, or a change made in between is lost.
std::mutex LOCK;

namespace {
constexpr std::string_view kNotFound = "Project not found";

// Objects of `meta` are written with their keys in byte order.
Json sorted(const Json& v) {
  // The std::map puts the keys in byte order and holds pointers into `v`, so members are not
  // copied just to be sorted. The recursion reaches objects nested in objects and arrays; array
  // elements keep their order.
  if (v.is_object()) {
    std::map<std::string, const Json*> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.emplace(it.key(), &it.value());
    Json out = Json::object();
    for (const auto& [k, val] : keys) out[k] = sorted(*val);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted(e));
    return out;
  }
  return v;
}


bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

struct JournalText {
  std::vector<Entry> entries;
  bool unreadable_lines = false;  // lines that held something but no entry
};

// A line that is no JSON or no entry is skipped and the rest still loads; only a non-blank one
// sets the flag. The last line needs no newline, and a \r at the end of a line is dropped. A good
// entry, an empty line and "xx" give one entry with the flag set.
JournalText parse_journal(std::string_view text) {
  JournalText out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto j = util::parse_json(line);
    if (j) {
      if (auto e = Entry::from_json(*j)) {
        out.entries.push_back(std::move(*e));
        continue;
      }
    }
    if (!blank(line)) out.unreadable_lines = true;
  }
  return out;
}

// All or nothing, unlike the journal: one record that cannot be read makes the whole list nullopt,
// which load_projects turns into an empty list and file_unreadable into a reason to keep the file.
std::optional<std::vector<Project>> parse_projects(std::string_view text) {
  auto j = util::parse_json(text);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<Project> out;
  for (const auto& e : *j) {
    auto p = Project::from_json(e);
    if (!p) return std::nullopt;
    out.push_back(std::move(*p));
  }
  return out;
}

// A store file that holds something we cannot read is kept aside before it
// is replaced, so a damaged file never silently loses the user's list.
void keep_aside_if(const fs::path& path, bool unreadable) {
  if (!unreadable) return;
  if (auto bad = util::move_aside(path)) util::log("journal", "{} could not be read; kept as {}", path.string(), bad->string());
  else util::log("journal", "{} could not be read nor moved aside: {}", path.string(), bad.error());
}

// Reads the file as it stands on disk just before a save replaces it, with the same parser the
// load functions use, so both agree on what is damaged.
bool file_unreadable(const fs::path& path, bool journal_form) {
  auto text = util::read_file(path);
  if (!text) return false;  // missing: nothing to keep
  // An empty projects.json is no JSON array and would otherwise count as damaged, though it holds
  // nothing to keep.
  if (blank(*text)) return false;
  if (journal_form) return parse_journal(*text).unreadable_lines;
  return !parse_projects(*text).has_value();
}
}  // namespace

namespace {
// One table serves both reading and writing, so the two agree on the names. The quoted names are
// the keys in the stored file; changing one cuts the field off from what existing files hold.
constexpr util::Field<Project> kProjectFields[] = {
    util::field<&Project::id>("id"),
    util::field<&Project::name>("name"),
    util::field<&Project::path>("path"),
    util::field<&Project::added>("added"),
    util::field<&Project::last_commit>("lastCommit"),
    util::field<&Project::status>("status"),
    util::field<&Project::status_detail>("statusDetail"),
    util::field<&Project::last_sync>("lastSync"),
    util::field<&Project::entries>("entries"),
    util::field<&Project::hidden>("hidden", {.omit_empty = true}),
};

constexpr util::Field<Entry> kEntryFields[] = {
    util::field<&Entry::id>("id"),
    util::field<&Entry::ts>("ts"),
    util::field<&Entry::kind>("kind"),
    util::field<&Entry::title>("title"),
    util::field<&Entry::body>("body"),
    util::field<&Entry::meta, &sorted>("meta"),  // objects with their keys in byte order
};
}  // namespace

Result<Project> Project::from_json(const Json& j) { return util::read_record(j, kProjectFields, {"struct Project"}); }
Json to_json(const Project& p) { return util::write_record(p, kProjectFields); }

Result<Entry> Entry::from_json(const Json& j) { return util::read_record(j, kEntryFields, {"struct Entry"}); }
Json to_json(const Entry& e) { return util::write_record(e, kEntryFields); }

uint64_t now() { return static_cast<uint64_t>(util::unix_now()); }

Result<fs::path> data_root(const host::AppHandle& app) { return app.app_local_data_dir(); }

// The id becomes a folder name under "projects", so a separator or ".." could lead out of that
// folder. "demo-1a2b3c" passes; "a/b" and the empty id do not.
bool valid_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

// Joins the id unchecked. load_journal and save_journal test valid_id before they build a path
// from it, and a new caller has to do the same.
fs::path project_dir(const fs::path& root, std::string_view id) { return root / "projects" / std::string(id); }
fs::path journal_path(const fs::path& root, std::string_view id) { return project_dir(root, id) / "journal.jsonl"; }

static fs::path projects_path(const fs::path& root) { return root / "projects.json"; }

std::vector<Project> load_projects(const fs::path& root) {
  auto text = util::read_file(projects_path(root));
  if (!text) return {};
  return parse_projects(*text).value_or(std::vector<Project>{});
}

std::vector<Entry> load_journal(const fs::path& root, std::string_view id) {
  if (!valid_id(id)) return {};
  auto text = util::read_file(journal_path(root, id));
  if (!text) return {};
  return parse_journal(*text).entries;
}

Status write_atomic(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Err(ec.message());
  }
  // A fresh temporary name, never "<name>.tmp": a link or a pipe planted
  // under that name would be written through or block.
  auto w = util::write_atomic(path, bytes);
  if (w) return Ok();
  // An error that does not start with the path gets it put in front: "disk full" for
  // /d/projects.json becomes "save /d/projects.json: disk full".
  const std::string& e = w.error();
  if (e.starts_with(path.string())) return w;  // the refusals name the path already
  return Err("save {}: {}", path.string(), e);
}

Status save_projects(const fs::path& root, const std::vector<Project>& list) {
  Json arr = Json::array();
  for (const auto& p : list) arr.push_back(to_json(p));
  std::string text;
  try {
    // The replace handler writes U+FFFD for invalid UTF-8 instead of throwing. The text is
    // complete before the old file is touched, so a failed dump leaves that file in place.
    text = arr.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Err(e.what());
  }
  keep_aside_if(projects_path(root), file_unreadable(projects_path(root), false));
  return write_atomic(projects_path(root), text);
}

Status save_journal(const fs::path& root, std::string_view id, std::vector<Entry> entries) {
  if (!valid_id(id)) return Err(std::string(kNotFound));
  // Stable, so entries of the same second keep the order they came in, and one that add_entry
  // appended moves to its place by time: 5, 9 and a new 7 are stored as 5, 7, 9.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.ts < b.ts; });
  std::string buf;
  for (const auto& e : entries) {
    buf += util::dump_json(to_json(e));
    buf += '\n';
  }
  fs::path path = journal_path(root, id);
  keep_aside_if(path, file_unreadable(path, true));
  return write_atomic(path, buf);
}

Result<Project> get_project(const fs::path& root, std::string_view id) {
  for (auto& p : load_projects(root))
    if (p.id == id) return std::move(p);
  return Err(std::string(kNotFound));
}

void set_status(const fs::path& root, std::string_view id, std::string_view status, std::string_view detail) {
  std::lock_guard lk(LOCK);
  auto list = load_projects(root);
  for (auto& p : list) {
    if (p.id != id) continue;
    p.status = status;
    p.status_detail = detail;
    p.last_sync = now();
    (void)save_projects(root, list);
    return;
  }
}

// Stores the journal's new length in the project's record; an optional hash
// joins `hidden`.
static Status refresh_count(const fs::path& root, std::string_view id, size_t entries,
                            const std::optional<std::string>& hide) {
  // Runs under the LOCK its callers already hold. `entries` is the length they have just saved, so
  // the journal is not read again to count it.
  auto list = load_projects(root);
  for (auto& p : list) {
    if (p.id != id) continue;
    p.entries = entries;
    if (hide) p.hidden.push_back(*hide);
    return save_projects(root, list);
  }
  return Err(std::string(kNotFound));
}

Result<Entry> add_entry(const fs::path& root, std::string_view id, Entry entry) {
  std::lock_guard lk(LOCK);
  if (!valid_id(id)) return Err(std::string(kNotFound));
  TRY(get_project(root, id));
  auto journal = load_journal(root, id);
  journal.push_back(entry);
  // Counted before the move below, which gives the entries away.
  size_t n = journal.size();
  TRY_STATUS(save_journal(root, id, std::move(journal)));
  TRY_STATUS(refresh_count(root, id, n, std::nullopt));
  return entry;
}

Status delete_entry(const fs::path& root, std::string_view id, std::string_view entry_id) {
  std::lock_guard lk(LOCK);
  if (!valid_id(id)) return Err(std::string(kNotFound));
  TRY(get_project(root, id));  // an unknown project gets no journal file
  auto journal = load_journal(root, id);
  std::optional<std::string> hash;
  // The hash has to be read before the erase below removes the entry. Where meta has no string
  // `hash`, the optional stays empty and `hidden` does not grow.
  for (const auto& e : journal) {
    if (e.id != entry_id) continue;
    if (e.meta.is_object())
      if (auto it = e.meta.find("hash"); it != e.meta.end() && it->is_string()) hash = it->get<std::string>();
    break;
  }
  // An id that matches nothing removes nothing; the files are still written back and the call
  // succeeds.
  std::erase_if(journal, [&](const Entry& e) { return e.id == entry_id; });
  size_t n = journal.size();
  TRY_STATUS(save_journal(root, id, std::move(journal)));
  return refresh_count(root, id, n, hash);
}

std::string new_id(char prefix) {
  static std::atomic<uint64_t> counter{0};
  // Tells apart up to 4096 ids made in the same millisecond; the counter is shared by the prefixes
  // and then starts over. Milliseconds 0x18f2 and counter 10 give "n-18f2a" for prefix 'n'.
  uint64_t n = counter.fetch_add(1) % 4096;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("{}-{:x}{:x}", prefix, ms < 0 ? 0 : static_cast<uint64_t>(ms), n);
}

}  // namespace journal

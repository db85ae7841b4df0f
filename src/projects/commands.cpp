// The project and journal commands, and the entries typed by the user.
#include "core/dispatcher.h"
#include "projects/journal.h"
#include "util/regex.h"
#include "util/tasks.h"
#include "util/text.h"

namespace journal {

using util::Json;

namespace {
// "Note: buy milk", "ghi chú： họp lúc 3h": the lead-in is not part of the note.
const util::Regex& lead_in() {
  // Compiled on first use and shared by later calls. The separator is required: "note: buy milk"
  // loses its lead-in, while "notes: buy milk" and "remember the milk" stay whole.
  static const util::Regex re = *util::Regex::compile(R"(^\s*(ghi lại|ghi chú|note|remember)\s*[:：-]\s*)", {true});
  return re;
}
}  // namespace

// Builds the entry but stores nothing. The title is a shortened copy of the first line; the body
// still holds that line.
Result<Entry> note_entry(std::string_view text) {
  std::string body(util::trim(text));
  if (auto m = lead_in().search(body)) body.erase(0, static_cast<size_t>(m->end()));
  body = std::string(util::trim(body));
  // Checked after the lead-in is gone, so a bare "note:" is refused too.
  if (body.empty()) return Err("The note is empty");
  std::string_view first(body);
  first = first.substr(0, first.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  std::string title(util::trim(first));
  // Lengths are in characters, not bytes. A title of 90 stays whole; one of 91 becomes its first
  // 88, less any trailing space, plus the ellipsis.
  if (util::char_count(title) > 90) title = std::string(util::trim_end(util::first_chars(title, 88))) + "…";
  Entry e;
  e.id = new_id('n');
  e.ts = now();
  e.kind = "note";
  e.title = std::move(title);
  e.body = std::move(body);
  e.meta = Json::object();
  return e;
}

// Joins the trimmed, non-blank lines: {" Hi ", "", "Bye"} gives the body "Hi\nBye" and a "lines"
// count of 2, not 3.
Result<Entry> meeting_entry(std::string_view title, const std::vector<std::string>& lines) {
  std::string body;
  uint64_t kept = 0;
  for (const auto& l : lines) {
    std::string_view t = util::trim(l);
    if (t.empty()) continue;
    if (kept++) body += '\n';
    body += t;
  }
  if (kept == 0) return Err("The transcript is empty");
  Entry e;
  e.id = new_id('m');
  e.ts = now();
  e.kind = "meeting";
  e.title = std::string(util::trim(title));
  if (e.title.empty()) e.title = "Meeting";
  e.body = std::move(body);
  e.meta = Json::object();
  e.meta["lines"] = kept;
  return e;
}

// Returns one page, newest first, from a journal stored in append order. With a, b, c, d stored at
// seconds 5, 7, 7, 9 and a limit of 2, the first page is d, c. Asking next with before 7 and
// before_id c gives b, a; before 7 alone gives just a.
std::vector<Entry> list_page(std::vector<Entry> stored, std::optional<uint64_t> limit, std::optional<uint64_t> before,
                             const std::optional<std::string>& before_id) {
  std::reverse(stored.begin(), stored.end());  // newest first; of one second, the later stored first
  size_t start = 0;
  bool cursor = false;
  // If the named entry is no longer there, cursor stays false and the time test below decides,
  // which passes over the others of that second.
  if (before && before_id) {
    // The entry the last page ended with: the page goes on right after it,
    // so entries sharing its second are not skipped.
    for (size_t i = 0; i < stored.size(); ++i)
      if (stored[i].ts == *before && stored[i].id == *before_id) {
        start = i + 1;
        cursor = true;
        break;
      }
  }
  std::vector<Entry> out;
  // A limit of 0 still yields one entry; no limit means 200.
  size_t n = std::max<uint64_t>(limit.value_or(200), 1);
  for (size_t i = start; i < stored.size() && out.size() < n; ++i) {
    // Skips instead of stopping, because stored order need not follow ts: an imported commit
    // carries its author time, which may be older than its neighbours.
    if (before && !cursor && stored[i].ts >= *before) continue;
    out.push_back(std::move(stored[i]));
  }
  return out;
}

namespace {
Json list_json(const std::vector<Project>& list) {
  Json arr = Json::array();
  for (const auto& p : list) arr.push_back(to_json(p));
  return arr;
}
}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  using dispatch::Ctx;
  // Adding and syncing run git, so they go through run_blocking. The job holds its own copies of
  // the app handle, root and argument and does not refer to c.
  d.on("project_add", [](Ctx& c, std::string path) -> Result<Project> {
    fs::path root = TRY(data_root(c.app));
    return util::run_blocking([app = c.app, root, path] { return project_add(app, root, path); });
  });
  d.on("project_sync", [](Ctx& c, std::string id) -> Result<Project> {
    fs::path root = TRY(data_root(c.app));
    return util::run_blocking([app = c.app, root, id] { return project_sync(app, root, id); });
  });
  d.on("project_list", [](Ctx& c) -> Result<Json> { return list_json(load_projects(TRY(data_root(c.app)))); });
  d.on("project_remove", [](Ctx& c, std::string id) -> Status { return remove_project(TRY(data_root(c.app)), id); });
  d.on("journal_list",
       [](Ctx& c, std::string id, std::optional<uint64_t> limit, std::optional<uint64_t> before,
          std::optional<std::string> before_id) -> Result<Json> {
         fs::path root = TRY(data_root(c.app));
         Json arr = Json::array();
         // The limit bounds only the reply; the whole journal is loaded for each page.
         for (const auto& e : list_page(load_journal(root, id), limit, before, before_id)) arr.push_back(to_json(e));
         return arr;
       });
  // Shared end of both add commands. A failed build or store returns before the event, so
  // listeners hear only of stored entries. A failed emit is ignored, as the entry is already
  // saved.
  auto add = [](const host::AppHandle& app, const std::string& id, Result<Entry> built) -> Result<Entry> {
    fs::path root = TRY(data_root(app));
    Entry e = TRY(std::move(built));
    TRY(add_entry(root, id, e));
    Json payload = Json::object();
    payload["added"] = 1;
    payload["projectId"] = id;
    (void)app.emit("journal-updated", payload);
    return e;
  };
  d.on("journal_add_note", [add](Ctx& c, std::string id, std::string text) -> Result<Entry> {
    return add(c.app, id, note_entry(text));
  });
  d.on("journal_add_meeting",
       [add](Ctx& c, std::string id, std::string title, std::vector<std::string> lines) -> Result<Entry> {
         return add(c.app, id, meeting_entry(title, lines));
       });
  d.on("journal_delete", [](Ctx& c, std::string id, std::string entry_id) -> Status {
    return delete_entry(TRY(data_root(c.app)), id, entry_id);
  });
}

}  // namespace journal

// One block per store: how its owner opens it, saves a generation and reads
// it back. A new store is one more line in store_cases().
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "assistant/agent_tasks.h"
#include "assistant/intent_bank.h"
#include "assistant/reminders.h"
#include "knowledge/store.h"
#include "library/store.h"
#include "library/vault_state.h"
#include "live/live_sessions.h"
#include "mesh/mesh.h"
#include "practice/records.h"
#include "practice/settings.h"
#include "projects/journal.h"
#include "stores.h"
#include "util/files.h"
#include "util/kvstore.h"
#include "util/text.h"
#include "video/progress.h"

namespace crash {

namespace {

using Gen = std::optional<uint64_t>;

// ---- knowledge: knowledge.json, the memories holding the texts ----
Gen knowledge_texts(const knowledge::Store& s) {
  std::vector<std::string> texts;
  for (const auto& m : s.memories) texts.push_back(m.text);
  // The comparison is in order, so the right texts in another order read as none. A store without
  // memories reads as 0.
  return generation_of(texts);
}
// init has to come first: with and with_mut take no folder, so this reading and the later
// knowledge_save depend on the path given here in the same process.
Gen knowledge_start(const fs::path& dir) {
  knowledge::init(dir / "knowledge.json");
  return knowledge::with([](const knowledge::Store& s) { return knowledge_texts(s); });
}
bool knowledge_save(const fs::path&, uint64_t g) {
  return knowledge::with_mut([&](knowledge::Store& s) {
           // The old memories go in the same callback that adds the new ones, so when it returns
           // the store holds generation g alone.
           s.memories.clear();
           for (const auto& t : generation_texts(g)) s.memories.push_back({"m" + t.substr(0, 8), t, "fact", g, "user"});
         }).has_value();
}
// Decodes the file directly, because the parent never calls init. No file is 0; a file that cannot
// be read, or whose decoding reports a problem, is none.
Gen knowledge_read(const fs::path& dir) {
  if (!fs::exists(dir / "knowledge.json")) return 0;
  auto bytes = util::read_file(dir / "knowledge.json");
  if (!bytes) return std::nullopt;
  auto read = knowledge::read_store_file(*bytes);
  if (!read.problem.empty()) return std::nullopt;
  return knowledge_texts(read.store);
}

// ---- progress database: one table of the key-value store ----
constexpr const char* kTable = "video_progress";
// Keeps the child's open database from start-up to its saves. It is null until progress_start
// succeeds, and progress_save dereferences it, so start has to run first in the same process.
std::unique_ptr<kv::Database>& progress_db() {
  static std::unique_ptr<kv::Database> db;
  return db;
}
Gen progress_texts(kv::Database& db) {
  auto tables = db.tables();
  if (!tables) return std::nullopt;
  // A database without the table has had no save yet, which is 0 and not an error; a failed
  // listing or scan is none.
  if (std::find(tables->begin(), tables->end(), kTable) == tables->end()) return 0;
  auto rows = db.scan(kTable);
  if (!rows) return std::nullopt;
  // Keys "k00".."k39" keep the texts in order.
  std::vector<std::string> texts;
  for (auto& [k, v] : *rows) texts.push_back(v);
  return generation_of(texts);
}
Gen progress_start(const fs::path& dir) {
  auto db = kv::Database::open(dir / "progress.db");
  if (!db) return std::nullopt;
  progress_db() = std::make_unique<kv::Database>(std::move(*db));
  return progress_texts(*progress_db());
}
bool progress_save(const fs::path&, uint64_t g) {
  auto& db = *progress_db();
  return progress::write_txn(db, kTable, [&]() -> Status {
           // Old rows must go because generations differ in length: generation 5 has 36 texts and
           // generation 6 only 3, so k03 to k35 would stay behind. Removing and adding share one
           // write_txn, so a kill between them must not show.
           auto old = TRY(db.scan(kTable));
           for (auto& [k, v] : old) TRY_STATUS(db.remove(kTable, k));
           auto texts = generation_texts(g);
           // Two digits are enough for the 40 texts a generation can have. Without the leading
           // zero, k10 would sort before k2 and the texts would come back out of order.
           for (size_t i = 0; i < texts.size(); ++i) TRY_STATUS(db.put(kTable, fmt::format("k{:02}", i), texts[i]));
           return Ok();
         }).has_value();
}
Gen progress_read(const fs::path& dir) {
  // Answered before open is called, so a store never saved reads as 0 whatever open does with a
  // path that does not exist.
  if (!fs::exists(dir / "progress.db")) return 0;
  auto db = kv::Database::open(dir / "progress.db");
  if (!db) return std::nullopt;
  return progress_texts(*db);
}

// ---- library domain: docs.json, chunks.jsonl, vectors.bin of one document ----
// Each chunk's vector row starts with (g, its index), so a row paired with a
// chunk of another generation shows.
std::unique_ptr<library::DomainLib>& domain() {
  // The child's loaded domain, set by library_start and used by library_save. The parent loads its
  // own copy in library_read.
  static std::unique_ptr<library::DomainLib> lib;
  return lib;
}
// Checks the three files against each other: the document's chunk count against the chunks, the
// chunk texts against one generation, and each vector row against its chunk.
Gen library_texts(const library::DomainLib& lib) {
  if (lib.docs.empty() && lib.chunks.empty()) return 0;
  if (lib.docs.size() != 1 || lib.docs[0].status != "ready" || lib.docs[0].chunks != lib.chunks.size()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& c : lib.chunks) texts.push_back(c.text);
  Gen g = generation_of(texts);
  // This size check also guards the loop below, which indexes one row of kDim floats per chunk.
  if (!g || lib.vectors.size() != lib.chunks.size() * library::kDim) return std::nullopt;
  // Exact comparison works because the writer makes the same conversion to float. Floats hold
  // whole numbers exactly up to 16777216, so neighbouring generations stay distinct far beyond
  // what a test run reaches.
  for (size_t i = 0; i < lib.chunks.size(); ++i)
    if (lib.vectors[i * library::kDim] != float(*g) || lib.vectors[i * library::kDim + 1] != float(i)) return std::nullopt;
  return g;
}
Gen library_start(const fs::path& dir) {
  domain() = std::make_unique<library::DomainLib>(library::DomainLib::load(dir / "law", "law"));
  return library_texts(*domain());
}
// Each save reuses the id d1, and library_texts accepts exactly one document, so the commit has to
// replace the previous generation and not add to it.
bool library_save(const fs::path&, uint64_t g) {
  auto texts = generation_texts(g);
  library::LibDoc doc{.id = "d1", .title = "Doc", .source = "/doc.md", .kind = "md", .status = "ready"};
  doc.chunks = texts.size();
  std::vector<library::Chunk> chunks;
  std::vector<float> vectors;
  for (size_t i = 0; i < texts.size(); ++i) {
    chunks.push_back({.doc = "d1", .idx = uint32_t(i), .text = texts[i]});
    // The first two values tie the row to its generation and chunk; the 0.5 filling the rest is
    // not checked on reading.
    std::vector<float> row(library::kDim, 0.5f);
    row[0] = float(g);
    row[1] = float(i);
    vectors.insert(vectors.end(), row.begin(), row.end());
  }
  return domain()->commit(doc, std::move(chunks), std::move(vectors)).has_value();
}
Gen library_read(const fs::path& dir) { return library_texts(library::DomainLib::load(dir / "law", "law")); }

// ---- library domain through the cache, as the indexer commits ----
// Generation g: documents d<g-1> and d<g> ready, each with the chunks of its
// generation. A save lists d<g> as indexing (and drops d<g-2>), then commits
// it: lines and rows appended, then docs.json. Dead rows pile up until a load
// writes the files whole.
std::string gen_doc(uint64_t g) { return "d" + std::to_string(g); }
// Returns the highest ready generation once the whole domain fits it. For example, d4 and d5 ready
// with d6 still indexing reads as 5: save 6 had begun but was not committed.
Gen committed_texts(const library::DomainLib& lib) {
  std::map<uint64_t, std::vector<const library::Chunk*>> ready;
  std::map<std::string, uint64_t> gen_of;
  std::set<uint64_t> not_ready;
  for (const auto& d : lib.docs) {
    unsigned long long g = 0;
    // Building the id again from the number rejects what sscanf lets through, such as d05 or d5x.
    if (std::sscanf(d.id.c_str(), "d%llu", &g) != 1 || g == 0 || gen_doc(g) != d.id) return std::nullopt;
    if (d.status != "ready") {
      not_ready.insert(g);
      continue;
    }
    // Makes an entry even before a chunk is seen, so a ready document without chunks is still
    // checked below and fails there: an empty list is generation 0, never g.
    ready[g];
    gen_of[d.id] = g;
  }
  // With no ready document, the domain is either untouched or was killed during its first save,
  // when only d1 can be listed.
  if (ready.empty()) return not_ready.empty() || not_ready == std::set<uint64_t>{1} ? Gen(0) : std::nullopt;
  uint64_t top = ready.rbegin()->first;
  // A single ready document is valid too: generation 1, or a save g stopped after d<g-2> was
  // dropped and before d<g> became ready. Two must be neighbours.
  if (ready.size() > 2 || (ready.size() == 2 && ready.begin()->first != top - 1)) return std::nullopt;
  // The only document that may be unfinished is the one the next save was working on.
  if (!not_ready.empty() && not_ready != std::set<uint64_t>{top + 1}) return std::nullopt;
  if (lib.vectors.size() != lib.chunks.size() * library::kDim) return std::nullopt;
  for (size_t i = 0; i < lib.chunks.size(); ++i) {
    // A chunk must belong to a ready document, so lines left from a dropped or uncommitted one
    // make the whole reading none if the load lets them through.
    auto g = gen_of.find(lib.chunks[i].doc);
    if (g == gen_of.end() || lib.vectors[i * library::kDim] != float(g->second) ||
        lib.vectors[i * library::kDim + 1] != float(lib.chunks[i].idx))
      return std::nullopt;
    ready[g->second].push_back(&lib.chunks[i]);
  }
  // Chunks were collected in their stored order, so each document's texts must also come back in
  // the order they were written.
  for (auto& [g, chunks] : ready) {
    std::vector<std::string> texts;
    for (auto* c : chunks) texts.push_back(c->text);
    if (generation_of(texts) != g) return std::nullopt;
  }
  return top;
}
Gen commit_start(const fs::path& dir) {
  return library::with_lib(dir / "notes", "notes", [](library::DomainLib& lib) { return committed_texts(lib); });
}
// Two steps, as seen by a reader: a kill after the listing leaves d<g> indexing and d<g-1> ready,
// which committed_texts reads as g-1. The commit then moves the reading to g.
bool commit_save(const fs::path& dir, uint64_t g) {
  const fs::path at = dir / "notes";
  library::LibDoc doc{.id = gen_doc(g), .title = "Doc", .source = "/" + gen_doc(g) + ".md", .kind = "md", .status = "indexing"};
  auto listed = library::edit_docs(at, "notes", [&](std::vector<library::LibDoc>& docs) {
    // d<g> can already be listed when an earlier child was killed during this same save, and
    // adding it again would list it twice. The g > 1 test keeps the unsigned g - 2 from wrapping
    // round for generation 1; for generation 2 it names d0, which no save makes.
    std::erase_if(docs, [&](const library::LibDoc& d) { return d.id == doc.id || (g > 1 && d.id == gen_doc(g - 2)); });
    docs.push_back(doc);
    return true;
  });
  if (!listed) return false;
  auto texts = generation_texts(g);
  doc.status = "ready";
  doc.chunks = texts.size();
  std::vector<library::Chunk> chunks;
  std::vector<float> vectors;
  for (size_t i = 0; i < texts.size(); ++i) {
    chunks.push_back({.doc = doc.id, .idx = uint32_t(i), .text = texts[i]});
    std::vector<float> row(library::kDim, 0.5f);
    row[0] = float(g);
    row[1] = float(i);
    vectors.insert(vectors.end(), row.begin(), row.end());
  }
  auto done = library::commit_doc(at, "notes", doc, std::move(chunks), std::move(vectors));
  // Both must hold: the call succeeded and the bool it carries is true.
  return done && *done;
}
Gen commit_read(const fs::path& dir) { return committed_texts(library::DomainLib::load(dir / "notes", "notes")); }

// ---- projects list and one journal ----
Gen projects_read(const fs::path& dir) {
  std::vector<std::string> texts;
  for (const auto& p : journal::load_projects(dir)) texts.push_back(p.name);
  // load_projects gives a plain list, so an empty one alone does not tell a store never saved from
  // a file that did not load. Each generation has at least one text, so an empty list beside an
  // existing file is none.
  if (texts.empty() && fs::exists(dir / "projects.json")) return std::nullopt;
  return generation_of(texts);
}
bool projects_save(const fs::path& dir, uint64_t g) {
  std::vector<journal::Project> list;
  for (const auto& t : generation_texts(g))
    list.push_back({.id = "p" + std::to_string(list.size()), .name = t, .path = "/src/" + t, .added = g, .status = "ok"});
  return journal::save_projects(dir, list).has_value();
}
Gen journal_read(const fs::path& dir) {
  std::vector<std::string> texts;
  for (const auto& e : journal::load_journal(dir, "p1")) texts.push_back(e.title);
  // The same rule as for the projects list: an empty journal counts as 0 only while its file does
  // not exist.
  if (texts.empty() && fs::exists(journal::journal_path(dir, "p1"))) return std::nullopt;
  return generation_of(texts);
}
bool journal_save(const fs::path& dir, uint64_t g) {
  std::vector<journal::Entry> list;
  for (const auto& t : generation_texts(g))
    list.push_back({.id = "n" + std::to_string(list.size()), .ts = list.size(), .kind = "note", .title = t,
                    .body = "", .meta = util::Json::object()});
  return journal::save_journal(dir, "p1", list).has_value();
}

// ---- reminders.json ----
Gen reminders_read(const fs::path& dir) {
  std::vector<std::string> texts;
  for (const auto& r : reminders::load_file(dir / "reminders.json")) texts.push_back(r.text);
  if (texts.empty() && fs::exists(dir / "reminders.json")) return std::nullopt;
  return generation_of(texts);
}
bool reminders_save(const fs::path& dir, uint64_t g) {
  std::vector<reminders::Reminder> list;
  for (const auto& t : generation_texts(g))
    list.push_back({.id = "r" + std::to_string(list.size()), .text = t, .when_text = "tomorrow", .due = int64_t(g),
                    .created = 1, .status = "pending", .lang = "en"});
  return reminders::save_file(dir / "reminders.json", list).has_value();
}

// ---- agent_tasks.json, the task history ----
Gen agent_tasks_read(const fs::path& dir) {
  const fs::path file = dir / "agent_tasks.json";
  // Noted before load_tasks runs, so the answer does not depend on what loading does to the file.
  const bool had = fs::exists(file);
  std::vector<std::string> texts;
  for (const auto& t : agent::load_tasks(file)) texts.push_back(t.request);
  if (texts.empty() && had) return std::nullopt;
  return generation_of(texts);
}
bool agent_tasks_save(const fs::path& dir, uint64_t g) {
  std::vector<agent::Task> list;
  for (const auto& t : generation_texts(g))
    list.push_back({.id = "t" + std::to_string(list.size()), .ts = g, .request = t, .tool = "translate",
                    .args = util::Json::object(), .status = "done", .origin = "chat", .via = "rule"});
  return agent::save_tasks(dir / "agent_tasks.json", list).has_value();
}

// ---- live-sessions.sqlite3: one saved session whose lines are the texts ----
std::shared_ptr<live_sessions::Store>& sessions() {
  // Shared by sessions_start and sessions_save in the child; sessions_read opens a separate handle
  // in the parent.
  static std::shared_ptr<live_sessions::Store> st;
  return st;
}
Gen session_texts(live_sessions::Store& st) {
  auto rec = live_sessions::get(st, "s1");
  // Two levels: a failed lookup is none, while a lookup that worked but found no session s1 is a
  // store never saved, 0.
  if (!rec) return std::nullopt;
  if (!*rec) return 0;
  std::vector<std::string> texts;
  for (const auto& l : (*rec)->lines) texts.push_back(l.text);
  return generation_of(texts);
}
Gen sessions_start(const fs::path& dir) {
  auto st = live_sessions::open(dir / "live-sessions.sqlite3");
  if (!st) return std::nullopt;
  sessions() = *st;
  return session_texts(*sessions());
}
bool sessions_save(const fs::path&, uint64_t g) {
  live_sessions::SaveReq req{.id = "s1", .started_at = 1};
  uint64_t at = 0;
  // Braced initialisers run left to right, so start_ms takes the old value of at before end_ms
  // advances it: the lines span 0 to 500, 500 to 1000 and so on.
  for (const auto& t : generation_texts(g)) req.lines.push_back({.start_ms = at, .end_ms = at += 500, .text = t});
  return live_sessions::save(*sessions(), req, int64_t(g)).has_value();
}
Gen sessions_read(const fs::path& dir) {
  if (!fs::exists(dir / "live-sessions.sqlite3")) return 0;
  auto st = live_sessions::open(dir / "live-sessions.sqlite3");
  if (!st) return std::nullopt;
  return session_texts(**st);
}

// ---- vault.json: the texts as the folder, the generation as the domain ----
host::AppHandle& vault_app(const fs::path& dir) {
  // Set on each call, and before the handle is first made: the handle lives as long as the
  // process, while each test has its own folder.
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  static host::AppHandle app;
  return app;
}
Gen vault_read(const fs::path& dir) {
  auto& app = vault_app(dir);
  if (!fs::exists(dir / "data/parlavo/vault.json")) return 0;
  auto c = vault::load_config(app);
  if (!c) return std::nullopt;
  std::vector<std::string> texts;
  // The texts contain no line breaks, so splitting the path at them gives back the list that
  // vault_save joined.
  for (auto part : util::split_lines(c->path)) texts.emplace_back(part);
  Gen g = generation_of(texts);
  // The domain repeats the generation, so a path from one save beside a domain from another is
  // none.
  if (!g || c->domain != fmt::format("d{}", *g)) return std::nullopt;
  return g;
}
bool vault_save(const fs::path& dir, uint64_t g) {
  auto& app = vault_app(dir);
  // The folder is made before saving, as the test's directory starts without it.
  fs::create_directories(dir / "data/parlavo");
  vault::VaultConfig c{.path = fmt::format("{}", fmt::join(generation_texts(g), "\n")), .source = "folder", .domain = fmt::format("d{}", g)};
  return vault::save_config(app, c).has_value();
}

// ---- intent_bank.json: one learned example per save, the newest kept ----
// (Learned texts are trimmed, so the padding is never empty.)
std::string intent_text(uint64_t g) { return fmt::format("learned {} {}", g, std::string(1 + g % 50, 'x')); }
// learned() takes no folder, so init has to name the file first. As the start function it also
// prepares intent_save, which relies on the same process-wide bank.
Gen intent_read(const fs::path& dir) {
  intent::init(dir / "intent_bank.json");
  auto list = intent::learned();
  if (list.empty()) return fs::exists(dir / "intent_bank.json") ? std::nullopt : Gen(0);
  unsigned long long g = 0;
  if (std::sscanf(list.back().text.c_str(), "learned %llu", &g) != 1 || g == 0) return std::nullopt;
  // The oldest example that should still be kept. If the limit were 3, generation 5 would keep 3,
  // 4 and 5, so first is 5 - 3 + 1 = 3; up to the limit, the list starts at 1.
  const uint64_t first = g > intent::kMaxLearned ? g - intent::kMaxLearned + 1 : 1;
  if (list.size() != g - first + 1) return std::nullopt;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].text != intent_text(first + i) || list[i].intent != "chat" || list[i].origin != "user") return std::nullopt;
  return g;
}
bool intent_save(const fs::path&, uint64_t g) { return intent::learn(intent_text(g), "chat").has_value(); }

// ---- practice: one day's set, and the settings ----
Gen practice_day_read(const fs::path& dir) {
  auto day = practice::load_day(dir, "2026-03-14");
  // No day beside an existing file means it did not load, which is none; no file at all is 0.
  if (!day) return fs::exists(practice::day_path(dir, "2026-03-14")) ? Gen() : Gen(0);
  std::vector<std::string> texts;
  for (const auto& e : day->items) texts.push_back(e.text);
  return generation_of(texts);
}
// The date is the same for each save, so the generations overwrite one file instead of spreading
// over several days.
bool practice_day_save(const fs::path& dir, uint64_t g) {
  practice::Day day{.date = "2026-03-14", .created = g, .level = "easy", .source = "starter"};
  for (const auto& t : generation_texts(g))
    day.items.push_back({.id = "e" + std::to_string(day.items.size()), .kind = "dictation", .text = t, .voice = "v", .origin = "starter"});
  return practice::save_day(dir, day).has_value();
}
// The number comes from the voice, and the other two fields must agree with it: 6 needs hard with
// history on, 7 needs easy with history off. Level alone differs between any two neighbouring
// generations.
Gen settings_read(const fs::path& dir) {
  if (!fs::exists(dir / "settings.json")) return 0;
  auto s = practice::load_settings(dir);
  unsigned long long g = 0;
  if (std::sscanf(s.voice.c_str(), "voice-%llu", &g) != 1 || s.level != (g % 2 ? "easy" : "hard") ||
      s.use_history != (g % 3 == 0))
    return std::nullopt;
  return g;
}
bool settings_save(const fs::path& dir, uint64_t g) {
  practice::Settings s{.use_history = g % 3 == 0, .level = g % 2 ? "easy" : "hard", .voice = fmt::format("voice-{}", g), .notify = true};
  return practice::save_settings(dir, s).has_value();
}

// ---- mesh state.json, through the node's own saving ----
std::unique_ptr<mesh::Node>& node() {
  // The child's open node, set by mesh_start; mesh_save needs it to be there.
  static std::unique_ptr<mesh::Node> n;
  return n;
}
// The profile carries the generation: "g<g>" and a department whose length moves with g.
std::string mesh_dept(uint64_t g) { return std::string(1 + (g * 13) % 59, 'd'); }
// An empty name stands for a state without a saved profile, 0. Otherwise the department must have
// the length its generation gives: for 5, 1 + 65 % 59 = 7 letters.
Gen mesh_profile(const mesh::Saved& s) {
  if (s.profile.name.empty()) return 0;
  unsigned long long g = 0;
  if (std::sscanf(s.profile.name.c_str(), "g%llu", &g) != 1 || s.profile.dept != mesh_dept(g)) return std::nullopt;
  return g;
}
Gen mesh_start(const fs::path& dir) {
  auto n = mesh::Node::open(dir / "mesh", nullptr);
  if (!n) return std::nullopt;
  node() = std::make_unique<mesh::Node>(std::move(*n));
  return mesh_profile(node()->saved());
}
bool mesh_save(const fs::path&, uint64_t g) {
  node()->set_profile({.name = fmt::format("g{}", g), .dept = mesh_dept(g)});  // saves the whole state
  // Success is judged by reading the profile back from the node and comparing its generation with
  // g.
  return mesh_profile(node()->saved()) == g;
}
// Parses the state file without opening a node. Each stage that fails, from reading to from_json,
// makes the result none.
Gen mesh_read(const fs::path& dir) {
  auto path = dir / "mesh" / "state.json";
  if (!fs::exists(path)) return 0;
  auto text = util::read_file(path);
  if (!text) return std::nullopt;
  auto j = util::parse_json(*text);
  if (!j) return std::nullopt;
  auto s = mesh::Saved::from_json(*j);
  if (!s) return std::nullopt;
  return mesh_profile(*s);
}

}  // namespace

const std::vector<StoreCase>& store_cases() {
  // Tests pick a store by its index here and take their name from the first field, so names must
  // be unique and use only letters, digits and underscores, as GoogleTest requires. Stores with no
  // separate start-up use their reader in both places.
  static const std::vector<StoreCase> all = {
      {"knowledge", knowledge_start, knowledge_save, knowledge_read},
      {"progress_db", progress_start, progress_save, progress_read},
      {"library_domain", library_start, library_save, library_read},
      {"library_commits", commit_start, commit_save, commit_read},
      {"projects", projects_read, projects_save, projects_read},
      {"journal", journal_read, journal_save, journal_read},
      {"reminders", reminders_read, reminders_save, reminders_read},
      {"agent_tasks", agent_tasks_read, agent_tasks_save, agent_tasks_read},
      {"practice_day", practice_day_read, practice_day_save, practice_day_read},
      {"practice_settings", settings_read, settings_save, settings_read},
      {"mesh_state", mesh_start, mesh_save, mesh_read},
      {"live_sessions", sessions_start, sessions_save, sessions_read},
      {"vault_config", vault_read, vault_save, vault_read},
      {"intent_bank", intent_read, intent_save, intent_read},
  };
  return all;
}

}  // namespace crash

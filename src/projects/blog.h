// The blog and report writer: a project's journal and Markdown documents
// become a pool of embedded material; the material is ranked for a topic,
// outlined by the writer, written section by section, checked for numbers
// the material does not hold, cited with footnotes and assembled.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/hash.h"
#include "projects/journal.h"
#include "runtimes/llm.h"
#include "util/json.h"
#include "util/result.h"
#include "util/slot.h"
#include "util/text.h"

namespace embedder { class Embedder; }
namespace state { struct AppState; }
namespace dispatch { class Dispatcher; }

namespace blog {

namespace fs = std::filesystem;

// Width of a material vector, and of a row of the embedding cache.
inline constexpr size_t kDims = 1024;

using EmbedderSlot = util::Slot<embedder::Embedder>;

// Raised by blog_cancel; lowered when an outline or a post starts.
extern std::atomic<bool> CANCEL;

// ---- text helpers ----

// At most `max` characters; a longer text loses its tail (back to the last
// white space when that lies past max/2 bytes) and gets "…".
std::string cut(std::string_view text, size_t max);
// Consecutive slices covering the text, each ending after ".", "!" or "?"
// followed by white space or the end.
std::vector<std::string_view> sentences(std::string_view text);
UTIL_NO_VIEW_OF_TEMPORARY(sentences);
// "YYYY-MM-DD" of the local day (UTC when the local conversion fails).
std::string local_date(uint64_t ts);

// ---- the material pool ----

struct Source {
  std::string id;       // entry id, "<id>#k" for a piece, "d:<path>#i" for a document chunk
  std::string kind;     // the entry's kind, or "doc"
  std::string title;    // entry title; "<path> › <heading path>" for a chunk
  std::string snippet;  // one-line preview, cut to 220 characters
  std::string ref;      // a commit's short hash, a chunk's path, else empty
  std::string date;     // the entry's day "YYYY-MM-DD"; empty for documents
  std::string text;     // what is embedded and shown to the writer
  std::string diff;     // a commit's diff excerpt (1200 characters at most)
  uint64_t ts = 0;      // entry time; 0 for documents

  // The short line naming the source in prompts.
  std::string label(bool english) const;
};
util::Json to_json(const Source& s);

struct Pool {
  std::vector<Source> sources;
  std::vector<std::vector<float>> vecs;  // one per source, same index
};

// (done, total) while the missing vectors are embedded.
using Progress = std::function<void(size_t done, size_t total)>;

// Locks the slot for this one call: "The search model isn't loaded" when
// empty. The vector is held at kDims values (zeros added to a narrower one).
Result<std::vector<float>> embed(const EmbedderSlot& slot, std::string_view text);

// (relative path, text) of the project's documents, in reading order.
std::vector<std::pair<std::string, std::string>> collect_docs(const fs::path& folder);
// (heading path, chunk text) of a Markdown text.
std::vector<std::pair<std::string, std::string>> chunk_markdown(std::string_view text);
using util::fnv1a;

// The embedding cache of a project folder ("embed.json" lists the keys,
// "embed.bin" holds their kDims little-endian floats in that order).
struct EmbedCache {
  std::unordered_map<uint64_t, std::vector<float>> vecs;
};
// Anything unreadable or inconsistent reads as an empty cache.
EmbedCache load_cache(const fs::path& dir);
// Writes the vectors of `keys` (each present in `vecs`), each file atomically.
Status save_cache(const fs::path& dir, const std::vector<uint64_t>& keys,
                  const std::unordered_map<uint64_t, std::vector<float>>& vecs);

// Journal items, then document items, each with its vector; only what the
// cache "projects/<id>/embed.{json,bin}" lacks is embedded. Blocking.
Result<Pool> load_pool(const fs::path& root, const journal::Project& project, const EmbedderSlot& slot,
                       const Progress& progress);

// ---- ranking and selection ----

// Dot product over the shorter length.
float dot(const std::vector<float>& a, const std::vector<float>& b);

using Ranked = std::vector<std::pair<size_t, float>>;

// Every pool item (journal items from `since` on) scored against the topic, best first.
Ranked rank(const Pool& pool, const std::vector<float>& query, const std::vector<std::string>& terms,
            std::optional<uint64_t> since);
// At most `limit` items, 4 chunks of one document at most, a share of journal items.
std::vector<size_t> select_for_topic(const Pool& pool, const Ranked& candidates, size_t limit);
// The topic's lower-cased ASCII key words, in topic order.
std::vector<std::string> topic_words(std::string_view topic);
// The outline's material: the head of the ranking, anchored on the rarest
// topic word, topped up, then selected with the limit 22.
std::vector<size_t> choose_material(const Pool& pool, const Ranked& ranked, const std::vector<std::string>& words);

// ---- outlines ----

enum class Lang { Vi, En };
Lang parse_lang(std::string_view text);

struct OutlineSection {
  std::string heading;
  std::vector<std::string> points;
  std::vector<std::string> source_ids;  // pool ids, no duplicates
  std::vector<std::string> flags;       // untraced numbers of the points

  static Result<OutlineSection> from_json(const util::Json& j);
  static constexpr std::string_view json_type = "record:blog::OutlineSection";
};
util::Json to_json(const OutlineSection& s);

struct Outline {
  std::string title;
  std::vector<OutlineSection> sections;

  static Result<Outline> from_json(const util::Json& j);
  static constexpr std::string_view json_type = "record:blog::Outline";
};
util::Json to_json(const Outline& o);

struct OutlineResult {
  Outline outline;
  std::vector<Source> sources;  // the chosen material, then other cited items
  uint64_t index_ms = 0;
  uint64_t outline_ms = 0;
  uint64_t embedded = 0;
};
util::Json to_json(const OutlineResult& r);

std::string outline_system(bool english);
std::string outline_prompt(std::string_view project, std::string_view topic, bool english, const Pool& pool,
                           const std::vector<size_t>& chosen, const std::optional<std::string>& previous_failure);
// The GBNF the second attempt is held to.
std::string_view outline_grammar();
// The JSON object of the reply, repaired once when it does not parse.
Result<Outline> parse_outline(std::string_view reply, const std::vector<size_t>& chosen, const Pool& pool);

// ---- cleaning and language ----

std::string clean_section(std::string_view text, std::string_view heading);
std::string drop_english(std::string_view text);
float vietnamese_share(std::string_view text);
std::string sentence_case(std::string_view title, std::string_view topic);
bool has_word(std::string_view text, std::string_view word);

// ---- numbers ----

struct NumTok {
  std::string text;            // the number as written, then " " and/or the unit
  std::string word;            // the word holding it, end punctuation stripped
  std::vector<double> values;  // one or two readings
  std::string unit;            // as in the unit table, or empty
  size_t start = 0;            // character index of the first digit
  size_t end = 0;              // character index after the unit (or the number)
  bool glued = false;          // a letter in its word before or after it
  bool list_marker = false;    // numbers a list item or a heading
  bool slash = false;          // one side of a digit slash

  // Not a list marker, and glued, or with a unit, or above 10 or fractional.
  bool notable() const;
  bool plain_notable() const { return notable() && !glued; }
};

std::vector<NumTok> extract_numbers(std::string_view text);
std::string_view unit_class(std::string_view unit);

struct Facts {
  struct Fact {
    std::string cls;
    double value = 0;
    bool slash = false;
    bool glued = false;
  };
  std::vector<Fact> items;
  std::string lower;  // the texts lower-cased, each followed by "\n"

  static Facts of(const std::vector<std::string_view>& texts);
  bool supports(const NumTok& t) const;
};

std::vector<std::string> flag_numbers(std::string_view text, const Facts& facts);

// ---- sections, citations, the post ----

std::string section_prompt(const Outline& outline, size_t index, const std::vector<const Source*>& material,
                           std::string_view previous_end, const std::vector<std::string>& numbers_given,
                           bool english, size_t words);
std::string write_system(bool english, const std::optional<std::string>& tone);

// 0 prose, 1 list, 2 table, 3 heading, fence or quote.
unsigned block_kind(std::string_view paragraph);

struct Block {
  std::string text;
  std::vector<std::string> cites;  // at most two ids, best first
};

// Each block as [text, [ids]].
util::Json to_json(const std::vector<Block>& blocks);

Result<std::vector<Block>> cite_blocks(std::string_view text, const std::vector<size_t>& material, const Pool& pool,
                                       const EmbedderSlot& slot);
Status fill_section_sources(OutlineSection& section, const Pool& pool, const std::optional<std::vector<size_t>>& among,
                            const EmbedderSlot& slot);

struct PostSection {
  std::string heading;
  std::string text;
  std::vector<Block> blocks;
  std::vector<std::string> source_ids;
  std::vector<std::string> flags;
  uint64_t first_ms = 0;
  uint64_t total_ms = 0;
  uint64_t pieces = 0;
};
util::Json to_json(const PostSection& s);

struct Post {
  std::string title;
  std::vector<PostSection> sections;
  std::string markdown;
  std::vector<Source> sources;
  bool cancelled = false;
};
util::Json to_json(const Post& p);

// The Markdown with footnotes, and the cited items in footnote order.
std::pair<std::string, std::vector<Source>> assemble(std::string_view title, const std::vector<PostSection>& sections,
                                                     const Pool& pool, bool english);

// ---- requests ----

struct GenArgs {
  std::string_view system;
  std::string_view user;
  std::optional<std::string_view> grammar;  // GBNF, start symbol root
  float temperature = 0.3f;
  uint32_t max_tokens = 0;
  llm::OnText on_piece;  // the whole text so far, each time it grows
};
using Generator = std::function<Result<std::string>(const GenArgs&)>;
using Emit = std::function<void(const std::string& name, const util::Json& payload)>;

struct Ctx {
  fs::path root;             // the application data directory
  journal::Project project;  // as it was when the request started
  llm::WriterSel writer;     // local model or cloud writer
  EmbedderSlot embedder;     // the shared embedder slot
  llm::LlamaSlot llm;        // where the local writer model lives for this request
  Emit emit;                 // to every window; failures ignored
  Generator gen;             // the writer call; the real one from ctx_for
};

Result<Ctx> ctx_for(const host::AppHandle& app, state::AppState& st, std::string_view project_id,
                    llm::WriterSel writer);
// The local model (the writer slot, a blocking task) or the cloud writer,
// both stopped by CANCEL.
Result<std::string> gen(const llm::WriterSel& writer, const llm::LlamaSlot& slot, const GenArgs& a);

// The pool built on the blocking pool, with "blog-index" progress events.
struct PoolRun {
  Pool pool;
  uint64_t embedded = 0;  // texts embedded by this build
  uint64_t ms = 0;        // time the build took
};
Result<PoolRun> pool_async(const Ctx& ctx);

Result<OutlineResult> make_outline(const Ctx& ctx, std::string_view topic, Lang lang, std::optional<uint64_t> since);
Result<Post> write_post(const Ctx& ctx, const std::string& run_id, const Outline& outline, Lang lang,
                        const std::optional<std::string>& tone);
// The Markdown written whole to the path (missing folders created).
Result<std::string> save(const std::string& path, std::string_view markdown);

// blog_outline, blog_write, blog_cancel, blog_save.
void register_commands(dispatch::Dispatcher& d);

}  // namespace blog

/*
 * Suggests glossary terms for one domain of the library with the help of a writing model. Chunks
 * are picked from ready documents that are not in the target language and put into a prompt, and
 * the reply is read leniently, since it may be cut off or wrapped in other text. A term must then
 * pass a chain of checks against the passages, the domain's lower-cased texts and the existing
 * glossary before it gets its document, title and example sentence. The library lock is held while
 * passages and texts are gathered, not while the model writes.
 */
#include "library/suggest_terms.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <set>

#include "knowledge/edits.h"
#include "runtimes/inference.h"
#include "util/record.h"
#include "util/regex.h"
#include "util/tasks.h"
#include "util/text.h"

namespace library {

namespace {

// Measured by approx_tokens over the chunk texts alone; the instructions, titles and languages in
// the prompt come on top.
constexpr uint64_t kBudget = 2600;
constexpr uint32_t kMaxTokens = 900;
constexpr float kMaxCodeRatio = 0.6f;
constexpr float kMinWordUnits = 40;
// The limits act differently: a longer note is cut, a longer term drops the suggestion, and a
// longer example is cut and gets an ellipsis.
constexpr size_t kMaxNoteChars = 160, kMaxTermChars = 60, kMaxExampleChars = 240;
constexpr float kMaxTermUnits = 6;

// The first `n` characters, and whether anything was cut.
std::pair<std::string, bool> cut_chars(std::string_view s, size_t n) {
  std::string_view head = util::first_chars(s, n);
  return {std::string(head), head.size() < s.size()};
}

// Ends in a dot and one to four lower-case ASCII letters, as a file name does.
bool has_file_extension(std::string_view s) {
  // The last dot decides: "main.cpp" passes, while "approx." (nothing after the dot), "Fig.3" and
  // "x.html5" (a digit) do not.
  size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = s.substr(dot + 1);
  return !ext.empty() && ext.size() <= 4 &&
         std::all_of(ext.begin(), ext.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// A lower-case letter directly followed by an upper-case one, as in "getValue"; "Value" and "DNA"
// have no such pair.
bool camel_inside(std::string_view s) {
  std::u32string cs = util::decode_utf8(s);
  // Written as `i + 1 < size` because `size - 1` would wrap around for an empty string.
  for (size_t i = 0; i + 1 < cs.size(); ++i)
    if (u_hasBinaryProperty(static_cast<UChar32>(cs[i]), UCHAR_LOWERCASE) &&
        u_hasBinaryProperty(static_cast<UChar32>(cs[i + 1]), UCHAR_UPPERCASE))
      return true;
  return false;
}

// Alphabetic in the Unicode sense, so ideographs count as letters; "2.5" has none.
bool has_letter(std::string_view s) {
  for (char32_t c : util::decode_utf8(s))
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  return false;
}

// Whole-word occurrences of `term` in the library's texts, up to `enough`.
// Each occurrence is tested within the stretch since the previous one.
size_t count_occurrences(const std::vector<std::string>& texts, std::string_view term, size_t enough) {
  // CJK terms skip the word test: each place where the characters occur counts.
  bool cjk = has_cjk_term(term);
  size_t n = 0;
  for (const std::string& text : texts) {
    std::string_view t = text;
    size_t from = 0;
    for (size_t at; (at = t.find(term, from)) != std::string_view::npos;) {
      size_t end = at + term.size();
      // One character past the match is included so that the word test sees what follows: "gen"
      // inside "gene" must not count. The step is a whole character, so UTF-8 is not split.
      size_t past = end + util::first_char_bytes(t.substr(end));
      if (cjk || term_in(t.substr(from, past - from), term)) ++n;
      if (n >= enough) return n;
      // Moving on by the match's length needs a term that is not empty, or the search would stay
      // in place; validate_terms drops empty terms first.
      from = end;
    }
  }
  return n;
}

}  // namespace

// One to twelve objects with the three keys in fixed order; an empty array cannot be produced. It
// is passed to the local model only, so parse_terms_json cannot rely on this form.
const std::string_view TERMS_GRAMMAR =
    "root ::= \"[\" ws item (\",\" ws item){0,11} ws \"]\"\n"
    "item ::= \"{\" ws \"\\\"term\\\"\" ws \":\" ws str ws \",\" ws \"\\\"translation\\\"\" ws \":\" ws str ws \",\" "
    "ws \"\\\"note\\\"\" ws \":\" ws str ws \"}\"\n"
    "str ::= \"\\\"\" chr* \"\\\"\"\n"
    // Raw control characters are no valid JSON: none inside a string.
    "chr ::= [^\"\\\\\\x00-\\x1F] | \"\\\\\" [\"\\\\/nt]\n"
    "ws ::= [ \\t\\n]*\n";

namespace {
// Reading and writing share this table, so the JSON names stay in step. The prompt asks the model
// for the first three fields; validate_terms sets the other four from the passage.
constexpr util::Field<SuggestedTerm> kTermFields[] = {
    util::field<&SuggestedTerm::term>("term"),
    util::field<&SuggestedTerm::translation>("translation"),
    util::field<&SuggestedTerm::note>("note"),
    util::field<&SuggestedTerm::sourceLang>("sourceLang"),
    util::field<&SuggestedTerm::docId>("docId"),
    util::field<&SuggestedTerm::title>("title"),
    util::field<&SuggestedTerm::example>("example"),
};
}  // namespace

Result<SuggestedTerm> SuggestedTerm::from_json(const util::Json& j) {
  return util::read_record(j, kTermFields, {"struct SuggestedTerm"});
}

util::Json to_json(const SuggestedTerm& t) { return util::write_record(t, kTermFields); }

// Takes chunks in rounds, one per document, so that a long document cannot use up the budget
// before the others have a turn: with a1, a2, a3 and b1 the order is a1, b1, a2, a3.
std::vector<Passage> term_chunks(const DomainLib& lib, std::string_view target_language, uint64_t budget) {
  // Points into `lib`, which must not change until the passages are built.
  struct Candidates {
    const LibDoc* doc;
    std::vector<std::pair<float, const Chunk*>> chunks;  // (code ratio, chunk), least code-like first
    size_t next = 0;
  };
  std::vector<Candidates> docs;
  for (const LibDoc& d : lib.docs) {
    // A document without a known language stays in; terms_prompt shows its language as "?".
    if (d.status != "ready" || util::equals_ignore_ascii_case(d.language, target_language)) continue;
    Candidates c{&d, {}};
    for (const Chunk& ch : lib.chunks) {
      if (ch.doc != d.id) continue;
      float ratio = code_ratio(ch.text);
      if (ratio < kMaxCodeRatio && word_units(ch.text) >= kMinWordUnits) c.chunks.emplace_back(ratio, &ch);
    }
    // Stable, so chunks with equal ratios keep the library's order and the same library gives the
    // same passages.
    std::stable_sort(c.chunks.begin(), c.chunks.end(), [](auto& a, auto& b) { return a.first < b.first; });
    if (!c.chunks.empty()) docs.push_back(std::move(c));
  }
  std::vector<Passage> out;
  uint64_t total = 0;
  for (bool any = true; any;) {
    any = false;
    for (Candidates& c : docs) {
      if (c.next >= c.chunks.size()) continue;
      const Chunk* ch = c.chunks[c.next++].second;
      total += approx_tokens(ch->text);
      // The first chunk that does not fit ends the selection, and no smaller one is tried. With a
      // budget of 2600 and chunks of 1000 each, the third brings the total to 3000, so two are
      // returned.
      if (total > budget) {
        // A first passage larger than the whole budget is still taken.
        if (out.empty()) out.push_back({*c.doc, *ch});
        return out;
      }
      out.push_back({*c.doc, *ch});
      any = true;
    }
  }
  return out;
}

Prompts terms_prompt(const std::vector<Passage>& passages, std::string_view target_language, std::string_view domain) {
  Prompts p;
  p.system = fmt::format(
      "You build a translation glossary for a specialist in {0}. From the passages, pick up to 12 specialist terms "
      "that a translator into {1} must render the same way every time: technical concepts, methods, measurements, "
      "set phrases with a meaning specific to the field.\n"
      "Do not pick: file names, code identifiers, function or event names, model or product names, people's names, "
      "everyday words, or terms that professionals leave untranslated.\n"
      "For each term: \"term\" exactly as written in the passage (same language, same spelling); \"translation\": "
      "the usual {1} term professionals use; \"note\": at most 12 words, written in {1}, saying what it means here.\n"
      "Answer with a JSON array only.",
      domain_label(domain), target_language);
  // Titles and texts go in as format arguments, so braces inside them are not taken for
  // placeholders.
  for (size_t i = 0; i < passages.size(); ++i) {
    const Passage& ps = passages[i];
    p.user += fmt::format("Passage {} ({}, {}):\n{}\n\n", i + 1, ps.doc.title,
                          ps.doc.language.empty() ? "?" : ps.doc.language, ps.chunk.text);
  }
  p.user += fmt::format("JSON array of specialist terms with their {0} translation and a {0} note:", target_language);
  return p;
}

// Tries three readings from strict to loose and returns the first that works; a reply with nothing
// readable gives an empty list, not an error.
std::vector<SuggestedTerm> parse_terms_json(std::string_view text) {
  text = util::trim(text);
  while (text.starts_with("```json")) text.remove_prefix(7);
  while (text.starts_with("```")) text.remove_prefix(3);
  while (text.ends_with("```")) text.remove_suffix(3);
  text = util::trim(text);
  // Drops any words before the array; without a bracket the text stays whole for the object search
  // below.
  if (size_t open = text.find('['); open != std::string_view::npos) text.remove_prefix(open);

  auto read_array = [](std::string_view s) -> std::optional<std::vector<SuggestedTerm>> {
    auto j = util::parse_json(s);
    if (!j) return std::nullopt;
    auto v = util::read_json<std::vector<SuggestedTerm>>(*j);
    if (!v) return std::nullopt;
    return std::move(*v);
  };
  if (auto whole = read_array(text)) return std::move(*whole);
  // Cut off by the token limit: the complete objects before the cut.
  if (size_t close = text.rfind('}'); close != std::string_view::npos)
    if (auto cut = read_array(std::string(text.substr(0, close + 1)) + "]")) return std::move(*cut);
  // Stray words between objects: every flat object that reads alone.
  static const util::Regex object = util::Regex::compile(R"(\{[^{}]*\})").value();
  std::vector<SuggestedTerm> out;
  for (const auto& m : object.find_all(text)) {
    auto j = util::parse_json(m.group(text, 0));
    if (!j) continue;
    if (auto t = SuggestedTerm::from_json(*j)) out.push_back(std::move(*t));
  }
  return out;
}

// Cheap checks on the term itself come first, the scans of the library's texts and the glossary
// last. Kept terms stay in the order the model gave them.
std::vector<SuggestedTerm> validate_terms(std::vector<SuggestedTerm> terms, const std::vector<Passage>& passages,
                                          const std::vector<std::string>& lc_texts, std::string_view target_language,
                                          std::string_view domain, const std::vector<knowledge::Term>& glossary) {
  std::vector<std::string> passage_lc;
  for (const Passage& p : passages) passage_lc.push_back(util::to_lower(p.chunk.text));
  std::set<std::string> seen;
  std::vector<SuggestedTerm> out;
  for (SuggestedTerm& t : terms) {
    t.term = std::string(util::trim_any(util::trim(t.term), "'\"*"));
    t.translation = std::string(util::trim(t.translation));
    t.note = cut_chars(util::trim(t.note), kMaxNoteChars).first;
    if (t.term.empty() || t.translation.empty()) continue;
    if (util::char_count(t.term) > kMaxTermChars || word_units(t.term) > kMaxTermUnits) continue;
    std::string lc = util::to_lower(t.term);
    // Case is ignored, so "Assay" after "assay" is skipped, whether or not the earlier one was
    // kept.
    if (!seen.insert(lc).second) continue;
    if (!has_letter(t.term)) continue;
    if (util::equals_ignore_ascii_case(t.term, t.translation)) continue;
    if (t.term.find_first_of("{}<>=_/\\()`") != std::string::npos) continue;
    if (has_file_extension(t.term)) continue;
    // Phrases with a space are exempt, since a code identifier has none.
    if (t.term.find(' ') == std::string::npos && camel_inside(t.term)) continue;
    // A term that a passage sets in backticks, in this exact spelling, is taken for code.
    std::string quoted = "`" + t.term + "`";
    if (std::any_of(passages.begin(), passages.end(),
                    [&](const Passage& p) { return p.chunk.text.find(quoted) != std::string::npos; }))
      continue;
    // A term must occur at least twice in the whole domain. `lc` holds the title with each chunk,
    // so a title word counts once per chunk. Counting stops at two, which keeps frequent terms
    // cheap.
    if (count_occurrences(lc_texts, lc, 2) < 2) continue;
    // The first passage holding the term becomes its source. A term the model reworded or made up
    // is found in none and is dropped.
    size_t at = 0;
    while (at < passages.size() && !term_in(passage_lc[at], lc)) ++at;
    if (at == passages.size()) continue;
    // Entries without a domain apply to every domain. An entry counts in both directions: with
    // German as the target, "assay" is known if it is the source of an entry into German or the
    // target of one from German.
    bool known = std::any_of(glossary.begin(), glossary.end(), [&](const knowledge::Term& g) {
      if (!g.domain.empty() && g.domain != domain) return false;
      return (util::equals_ignore_ascii_case(g.source, t.term) &&
              util::equals_ignore_ascii_case(g.target_lang, target_language)) ||
             (util::equals_ignore_ascii_case(g.target, t.term) &&
              util::equals_ignore_ascii_case(g.source_lang, target_language));
    });
    if (known) continue;
    const Passage& p = passages[at];
    t.sourceLang = p.doc.language;
    t.docId = p.doc.id;
    t.title = p.doc.title;
    // Stays empty when no single sentence holds the term, for instance when the splitter divides
    // it.
    t.example.clear();
    for (const std::string& sentence : split_sentences(p.chunk.text)) {
      if (!term_in(util::to_lower(sentence), lc)) continue;
      auto [head, cut] = cut_chars(sentence, kMaxExampleChars);
      t.example = cut ? head + "…" : head;
      break;
    }
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<SuggestedTerm>> suggest_terms(const host::AppHandle& app, state::AppState& st,
                                                 const std::string& domain, const std::string& target_language,
                                                 const llm::WriterSel& writer) {
  fs::path dir = TRY(domain_dir(app, domain));
  // The texts are copied out with the passages because the model may write for long, and other
  // library operations would wait behind the lock.
  auto [passages, lc_texts] = with_lib(dir, domain, [&](DomainLib& lib) {
    return std::pair{term_chunks(lib, target_language, kBudget), lib.lc};
  });
  // Nothing to draw terms from is an empty success, and the model is not asked.
  if (passages.empty()) return std::vector<SuggestedTerm>{};
  llm::LlamaSlot slot = llm::writer_slot(st);
  Prompts prompts = terms_prompt(passages, target_language, domain);

  std::string id = suggest_cancel_id(domain);
  llm::Cancel stop = asks().add(id);
  // Errors are kept here instead of being returned at once, so that the cancel entry is removed
  // after a failure too.
  Result<std::string> text;
  if (writer.cloud) {
    text = llm::write(writer, prompts.system, prompts.user, [](const std::string&) {}, kMaxTokens, slot, stop);
  } else {
    inference::Prompt prompt = llm::chatml(prompts.system, prompts.user);
    text = util::run_blocking([&]() -> Result<std::string> {
      // The guard lives until generation returns, so the slot stays locked for the whole run.
      auto g = TRY(slot.lock());
      if (g.empty()) return Err("The writing model isn't loaded");
      return g->generate_stream_with(prompt, kMaxTokens, std::string(TERMS_GRAMMAR), *stop,
                                     [&](std::string_view) { return !stop->load(); }, 0.0f);
    });
  }
  asks().remove(id, stop);
  if (!text) return std::unexpected(std::move(text.error()));

  // Read after the model has answered, so terms added to the glossary in the meantime are not
  // suggested again.
  std::vector<knowledge::Term> glossary = knowledge::snapshot().terms;
  return validate_terms(parse_terms_json(*text), passages, lc_texts, target_language, domain, glossary);
}

}  // namespace library

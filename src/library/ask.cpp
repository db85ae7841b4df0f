/*
 * Answers a question from one domain's documents and reports the answer to the window as a series
 * of events. The question is embedded, passages are planned from the library, a prompt numbers
 * them, and the model's text streams back with its citations cleaned against those numbers. The
 * same numbers tie prompt, sources and citations together, so the passages must keep their order
 * from planning to the last event. A shared registry of stop flags lets a cancel command reach a
 * running question by its id; the flag is added before the work and removed before the closing
 * event.
 */
#include "library/ask.h"

#include <algorithm>
#include <chrono>

#include "core/dispatcher.h"
#include "knowledge/edits.h"
#include "knowledge/lookup.h"
#include "library/citations.h"
#include "library/suggest_terms.h"
#include "translate/prompts.h"
#include "util/log.h"
#include "util/record.h"
#include "util/tasks.h"
#include "util/text.h"

namespace library {

namespace {

constexpr uint64_t kBudget = 3600;
constexpr uint32_t kMaxAnswerTokens = 1200;
constexpr size_t kTopHits = 12;
constexpr float kBonusWeight = 0.04f, kBonusCap = 0.08f;
constexpr float kStrongCosine = 0.3f;
constexpr float kMinScore = 0.42f, kFloorGap = 0.1f;
constexpr uint64_t kPassageOverhead = 30;
constexpr size_t kMaxSources = 6;
constexpr auto kEventGap = std::chrono::milliseconds(50);

void send(const host::AppHandle& app, const AnswerEvent& e) {
  (void)app.emit("library-answer", to_json(e));  // a window that is gone changes nothing
}

}  // namespace

namespace {
constexpr util::Field<Source> kSourceFields[] = {
    util::write_only<&Source::n>("n"),
    util::write_only<&Source::docId>("docId"),
    util::write_only<&Source::title>("title"),
    util::write_only<&Source::location>("location"),
    util::write_only<&Source::page>("page"),
    util::write_only<&Source::pageEnd>("pageEnd"),
    util::write_only<&Source::heading>("heading"),
    util::write_only<&Source::snippet>("snippet"),
    util::write_only<&Source::source>("source"),
    util::write_only<&Source::kind>("kind"),
    util::write_only<&Source::language>("language"),
    util::write_only<&Source::score>("score"),
    util::write_only<&Source::cited>("cited"),
};
}  // namespace

util::Json to_json(const Source& s) { return util::write_record(s, kSourceFields); }

// Filled by position, so the order here must follow the members of Source. The last value, cited,
// starts false because it is known only once the whole answer is written.
Source make_source(uint32_t n, const Hit& h) {
  return {n, h.docId, h.title, location(h), h.page, h.pageEnd, h.heading, h.text, h.source, h.kind, h.language,
          h.score, false};
}

namespace {
constexpr util::Field<AnswerEvent> kAnswerEventFields[] = {
    util::write_only<&AnswerEvent::id>("id"),
    util::write_only<&AnswerEvent::text>("text"),
    util::write_only<&AnswerEvent::done>("done"),
    util::write_only<&AnswerEvent::sources>("sources"),
    util::write_only<&AnswerEvent::noMatch>("noMatch"),
    util::write_only<&AnswerEvent::error>("error"),
};
}  // namespace

util::Json to_json(const AnswerEvent& e) { return util::write_record(e, kAnswerEventFields); }

// Matched as substrings of the lower-cased question, so entries must be lower case, and a stem
// covers its forms: "summar" finds both "summary" and "summarize". The declared size must equal
// the number of entries: a larger one would leave empty views at the end, which are found in any
// question.
const std::array<std::string_view, 56> OVERVIEW_PHRASES = {
    "giới thiệu", "tóm tắt", "tổng quan", "tổng kết", "nội dung chính", "ý chính", "nói về gì", "nói về cái gì",
    "viết về gì", "cuốn sách", "quyển sách", "sách này", "tài liệu này", "bài này", "các tài liệu", "những tài liệu",
    "điểm chính", "mục lục", "summar", "overview", "introduc", "this book", "this document", "these documents",
    "the documents", "this paper", "this file", "what is it about", "what's it about", "main points", "key points",
    "outline", "table of contents", "tl;dr", "tldr", "要約", "概要", "まとめ", "この本", "この資料", "この文書",
    "总结", "概述", "摘要", "这本书", "这份", "요약", "개요", "이 책", "résum", "ce livre", "zusammenfass",
    "überblick", "dieses buch", "resum", "este libro",
};

bool about_documents(std::string_view question) {
  std::string lc = util::to_lower(question);
  return std::any_of(OVERVIEW_PHRASES.begin(), OVERVIEW_PHRASES.end(),
                     [&](std::string_view p) { return lc.find(p) != std::string::npos; });
}

// Expects hits sorted best first: the first sets the floor and the first one below it ends the
// search. An empty answer means that even the best hit is too weak, or that no acceptable hit fits
// the budget.
std::vector<Hit> select_sources(const std::vector<Hit>& hits, uint64_t budget) {
  std::vector<Hit> out;
  if (hits.empty() || hits[0].score < kMinScore) return out;
  // Two limits apply together. A best score of 0.60 puts the floor at 0.50; a best score of 0.45
  // would put it at 0.35, so there kMinScore, 0.42, decides.
  float floor = hits[0].score - kFloorGap;
  // Starts with the overhead of the first passage, and each accepted one adds its text plus the
  // overhead of the next. With a budget of 3600, a first text of 1000 tokens brings the total to
  // 1060, which leaves room for a text of up to 2540.
  uint64_t total = kPassageOverhead;
  for (const Hit& h : hits) {
    if (h.score < floor || h.score < kMinScore) break;
    uint64_t t = approx_tokens(h.text);
    if (total + t > budget) continue;  // a smaller hit further down may still fit
    out.push_back(h);
    total += t + kPassageOverhead;
    if (out.size() == kMaxSources) break;
  }
  return out;
}

// An empty result means nothing in the library suits the question, and ask then reports no match
// without calling the model.
std::vector<Hit> plan_answer(const DomainLib& lib, const std::vector<float>& q, std::string_view question,
                             uint64_t budget) {
  // One ranking serves the top hits and the scores of the passages read in
  // order, so only those few are scored a second time.
  Ranking ranking(lib, q, question, kBonusWeight, kBonusCap);
  std::vector<Hit> top = ranking.top(kTopHits);
  if (top.empty()) return {};
  auto scores = [&](size_t i) { return ranking.score(i); };
  // A weaker test than the one in select_sources, used when the library fits the budget. A top hit
  // with cosine 0.35 and score 0.38 selects nothing, yet still lets a small library be read in
  // order; in a large one it counts for nothing.
  bool strong = top[0].cosine >= kStrongCosine;
  std::vector<Hit> selected = select_sources(top, budget);
  bool about = about_documents(question);
  if (ready_tokens(lib, budget) > budget) {
    // Too large to read whole: the ranked passages, or the openings of the
    // documents for a question about the documents themselves.
    if (!selected.empty()) return selected;
    if (about) return in_order(lib, budget, scores);
    return {};
  }
  // Everything fits here, so one sign of relevance is enough to read the passages in order instead
  // of passing on just the ranked ones.
  if (about || !selected.empty() || strong) return in_order(lib, budget, scores);
  return {};
}

// The names are compared exactly. One that is not in the table falls back to an English sentence,
// so "Italian" gives "Answer in Italian."
std::string answer_in(std::string_view language) {
  static const std::pair<std::string_view, std::string_view> known[] = {
      {"English", "Answer in English."},          {"Russian", "Ответь на русском языке."},
      {"Spanish", "Responde en español."},        {"German", "Antworte auf Deutsch."},
      {"French", "Réponds en français."},         {"Korean", "한국어로 답해 주세요."},
      {"Chinese", "请用中文回答。"},              {"Japanese", "日本語で答えてください。"},
      {"Vietnamese", "Hãy trả lời bằng tiếng Việt."},
  };
  for (auto& [name, text] : known)
    if (name == language) return std::string(text);
  return fmt::format("Answer in {}.", language);
}

// A custom hint is asked for first, so it wins over a built-in label with the same key. A key
// known to neither is used as its own label.
std::string domain_label(std::string_view key) {
  if (auto custom = knowledge::domain_hint(key)) return custom->first;
  static const std::pair<std::string_view, std::string_view> builtin[] = {
      {"art", "art and design"},
      {"legal", "law"},
      {"gaming", "games"},
      {"travel", "travel"},
      {"general", "general"},
      {"medical", "medicine"},
      {"finance", "finance and accounting"},
      {"everyday", "everyday life"},
      {"business", "business and marketing"},
      {"academic", "academic research"},
      {"billiards", "billiards"},
      {"mechanical", "mechanical engineering"},
      {"programming", "IT and programming"},
      {"electronics", "electronics"},
  };
  for (auto& [k, label] : builtin)
    if (k == key) return std::string(label);
  return std::string(key);
}

// The system text holds the rules, field vocabulary and glossary; the user text holds the sources
// and then the question.
Prompts ask_prompt(std::string_view question, const std::vector<Hit>& passages, std::string_view answer_language,
                   std::string_view domain) {
  Prompts p;
  p.system = fmt::format(
      "You are a research assistant. You always answer in {0}. Answer the question using only the numbered sources "
      "below, which come from the user's own documents about {1}.\n"
      "- Write the answer in {0}, whatever language the question and the sources are in. Translate what you take "
      "from the sources; keep technical terms, names, numbers and units exactly as they are.\n"
      "- After each sentence that uses a source, put its number in square brackets, like [1] or [2][3]. Only use "
      "the numbers of the sources given.\n"
      "- The question may use a practitioner's jargon or another language's name for what the sources describe (a "
      "Vietnamese player's term for a system explained in English, an abbreviation, a nickname). Match it to the "
      "sources by meaning before deciding they don't cover it.\n"
      "- A question about the documents themselves (\"introduce this book\", \"summarize\") is answered from what "
      "the sources say: their subject, purpose and main points.\n"
      "- If the sources don't contain the answer, say so in one sentence and don't guess. If they answer only part "
      "of the question, answer that part and say what is missing.\n"
      "- Be direct: a short answer first, then the details. No preamble, no closing summary, no list of sources at "
      "the end.",
      answer_language, domain_label(domain));
  std::string hint = util::trimmed(prompts::category_hint(domain, answer_language));
  if (!hint.empty())
    p.system += "\n\nVocabulary of the field (for matching the question to the sources and for writing the answer):\n" + hint;
  // The glossary helps when question and sources differ in language. The first passage's language
  // stands for all of them, and the answer language stands for that of the question.
  if (!passages.empty() && !passages[0].language.empty() && passages[0].language != answer_language) {
    knowledge::Lookup found = knowledge::lookup(question, "", passages[0].language, domain);
    if (found.terms_used != 0) {
      p.system += "\n\nThe user's glossary (question term = term in the sources):";
      // Just the leading terms_used pairs are listed as terms; the second bound keeps the index
      // inside pairs.
      for (size_t i = 0; i < found.terms_used && i < found.pairs.size(); ++i)
        p.system += fmt::format("\n- {} = {}", found.pairs[i].first, found.pairs[i].second);
    }
  }
  p.user = "Sources:\n\n";
  for (size_t i = 0; i < passages.size(); ++i) {
    std::string loc = location(passages[i]);
    // The number is i + 1, as in the sources built by ask. Both must count alike, or a [2] in the
    // answer would mark the wrong source as cited.
    p.user += fmt::format("[{}] {}{}{}\n{}\n\n", i + 1, passages[i].title, loc.empty() ? "" : " — ", loc,
                          passages[i].text);
  }
  p.user += fmt::format("Question: {}\n\n{}", question, answer_in(answer_language));
  return p;
}

// The sink receives the whole text so far, cleaned, rather than the newest piece. The finished
// text is cleaned again from the raw output, and that pass supplies the cited numbers.
Result<Answered> answer(const llm::WriterSel& writer, const llm::LlamaSlot& slot, std::string_view system,
                        std::string_view user, size_t n_sources, const std::function<void(const std::string&)>& sink,
                        const llm::Cancel& stop) {
  auto text = TRY(llm::write(
      writer, system, user, [&](const std::string& so_far) { sink(clean_citations(so_far, n_sources).text); },
      kMaxAnswerTokens, slot, stop));
  CleanedAnswer c = clean_citations(text, n_sources);
  return Answered{std::move(c.text), std::move(c.cited)};
}

// Each call makes its own flag, even for an id already in use, so runs sharing an id can end
// separately. The caller must hand the same flag back to remove.
llm::Cancel StopFlags::add(const std::string& id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  flags_[id].push_back(flag);
  return flag;
}

// Shared pointers compare by address, so this takes out the caller's flag and leaves other runs
// under the id alone. The emptied entry is erased because running looks at the key alone.
void StopFlags::remove(const std::string& id, const llm::Cancel& flag) {
  std::lock_guard lock(mu_);
  auto it = flags_.find(id);
  if (it == flags_.end()) return;
  std::erase(it->second, flag);
  if (it->second.empty()) flags_.erase(it);
}

// Sets the flags but leaves them registered, so running stays true until the work itself calls
// remove. An id with no entry is ignored, and a later add under it starts with a clear flag.
void StopFlags::cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = flags_.find(id); it != flags_.end())
    for (auto& f : it->second) f->store(true);
}

bool StopFlags::running(const std::string& id) {
  std::lock_guard lock(mu_);
  return flags_.contains(id);
}

StopFlags& asks() {
  static StopFlags flags;
  return flags;
}

std::string suggest_cancel_id(std::string_view domain) { return fmt::format("suggest-terms:{}", domain); }

// A failure of domain_dir returns before the flag exists and before any event, so the caller
// learns of it from the Status alone. Each later return removes the flag and then sends an event
// with done set, so this run is no longer registered when the window hears of its end.
Status ask(const host::AppHandle& app, state::AppState& st, const std::string& id, const std::string& domain,
           const std::string& question, const llm::WriterSel& writer, const std::string& answer_language) {
  fs::path dir = TRY(domain_dir(app, domain));
  llm::Cancel stop = asks().add(id);
  auto fail = [&](std::string error) -> Status {
    asks().remove(id, stop);
    // The error is copied into the event before it is moved into the returned Status; the other
    // order would send an empty one.
    send(app, AnswerEvent{id, "", true, {}, false, error});
    return std::unexpected(std::move(error));
  };

  // TRY inside this lambda returns from the lambda, not from ask, so a failed embedding still
  // reaches fail below and the flag is removed.
  auto passages = util::run_blocking([&]() -> Result<std::vector<Hit>> {
    auto q = TRY(embed_query(st, question));
    return with_lib(dir, domain, [&](DomainLib& lib) { return plan_answer(lib, q, question, kBudget); });
  });
  if (!passages) return fail(std::move(passages.error()));
  if (passages->empty()) {
    asks().remove(id, stop);
    send(app, AnswerEvent{id, "", true, {}, true, std::nullopt});
    return Ok();
  }

  std::vector<Source> sources;
  for (size_t i = 0; i < passages->size(); ++i) sources.push_back(make_source(static_cast<uint32_t>(i + 1), (*passages)[i]));
  // Sent before any text exists, so the window has the sources that the numbers in the streamed
  // text refer to.
  send(app, AnswerEvent{id, "", false, sources, false, std::nullopt});

  llm::LlamaSlot slot = llm::writer_slot(st);
  Prompts prompts = ask_prompt(question, *passages, answer_language, domain);
  // The first report goes out at once; later ones at most every 50 ms.
  auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // A skipped report loses nothing, since the next one carries the full text so far and the
  // closing event carries the final one. Reports at 0, 20 and 60 ms send the first and the third.
  auto sink = [&](const std::string& text) {
    auto now = std::chrono::steady_clock::now();
    if (now - last < kEventGap) return;
    last = now;
    send(app, AnswerEvent{id, text, false, sources, false, std::nullopt});
  };
  auto written = answer(writer, slot, prompts.system, prompts.user, sources.size(), sink, stop);
  if (!written) return fail(std::move(written.error()));
  asks().remove(id, stop);
  for (auto& s : sources) s.cited = std::find(written->cited.begin(), written->cited.end(), s.n) != written->cited.end();
  // The sink holds sources by reference, so they may be moved out only here, after answer has
  // returned and no more reports can come.
  send(app, AnswerEvent{id, std::move(written->text), true, std::move(sources), false, std::nullopt});
  return Ok();
}

void register_answer_commands(dispatch::Dispatcher& d) {
  using dispatch::Ctx;
  d.on("library_ask", [](Ctx& c, std::string id, std::string domain, std::string question, llm::WriterSel writer,
                         std::string answer_language) -> Status {
    return ask(c.app, c.state, id, domain, question, writer, answer_language);
  });
  // Answers Ok for an unknown or finished id too, so a cancel that arrives late is not an error.
  d.on("library_cancel", [](Ctx&, std::string id) -> Status {
    asks().cancel(id);
    return Ok();
  });
  d.on("library_suggest_terms",
       [](Ctx& c, std::string domain, std::string target_language, llm::WriterSel writer) -> Result<util::Json> {
         auto terms = TRY(suggest_terms(c.app, c.state, domain, target_language, writer));
         util::Json out = util::Json::array();
         for (auto& t : terms) out.push_back(to_json(t));
         return out;
       });
}

}  // namespace library

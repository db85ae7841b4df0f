// The outline: the prompt in both languages, reading (and repairing) the
// writer's JSON, the outline records, and the outline request itself.
#include <chrono>
#include <cstdlib>
#include <unordered_set>

#include "projects/blog.h"
#include "projects/blog_util.h"
#include "util/log.h"
#include "util/record.h"
#include "util/tasks.h"
#include "util/text.h"

namespace blog {

using util::Json;

// Text that isn't recognised as Vietnamese becomes English, the empty string included, so a caller
// never gets an error for an unknown language. Trimming and lowering come first: " VI " and
// "Vietnamese" both give Lang::Vi.
Lang parse_lang(std::string_view text) {
  std::string t = util::to_lower(util::trim(text));
  if (t == "vi" || t.starts_with("viet") || t.starts_with("tiếng việt")) return Lang::Vi;
  return Lang::En;
}

// ---- records ----

namespace {
// The stored record calls its source list "sourceIds" and holds item ids, while the writer's reply
// calls it "sources" and holds codes such as "S4". parse_outline turns one into the other, so the
// two names must not be merged. An empty flags list is left out of the JSON.
constexpr util::Field<OutlineSection> kSectionFields[] = {
    util::field<&OutlineSection::heading>("heading"),
    util::field<&OutlineSection::points>("points"),
    util::field<&OutlineSection::source_ids>("sourceIds"),
    util::field<&OutlineSection::flags>("flags", {.omit_empty = true}),
};

constexpr util::Field<Outline> kOutlineFields[] = {
    util::field<&Outline::title>("title"),
    util::field<&Outline::sections>("sections"),
};

constexpr util::Field<OutlineResult> kResultFields[] = {
    util::write_only<&OutlineResult::outline>("outline"),
    util::write_only<&OutlineResult::sources>("sources"),
    util::write_only<&OutlineResult::index_ms>("indexMs"),
    util::write_only<&OutlineResult::outline_ms>("outlineMs"),
    util::write_only<&OutlineResult::embedded>("embedded"),
};
}  // namespace

Result<OutlineSection> OutlineSection::from_json(const Json& j) {
  return util::read_record(j, kSectionFields, {"struct OutlineSection"});
}
Json to_json(const OutlineSection& s) { return util::write_record(s, kSectionFields); }

Result<Outline> Outline::from_json(const Json& j) { return util::read_record(j, kOutlineFields, {"struct Outline"}); }
Json to_json(const Outline& o) { return util::write_record(o, kOutlineFields); }

Json to_json(const OutlineResult& r) { return util::write_record(r, kResultFields); }

// ---- the prompt ----

namespace {

// The keys named in the format line are the ones parse_outline looks up and kGrammar spells out. A
// key renamed here has to change in those two places and in the Vietnamese text as well.
constexpr std::string_view kTaskEn = R"(
TASK: Outline a technical blog post in English (about 700 words) on the topic above, in 3 to 5 sections: fewer when there is little related material. No section about anything else.
- First section: the problem before. Middle: what was done and why. Last: measured results and the lesson.
- Short, specific title. Section headings are short phrases (3 to 8 words) naming the actual subject (e.g. "One Web Worker, one thread"), not the role of the section (no "Background", "The problem before", "Solution", "Results"). No clickbait.
- 2 to 4 points per section, each a concrete sentence taken from the material. A point belongs to one section only.
- Only write a number when it is copied exactly from the material and you know what it measures. Don't add units or compute percentages or ratios. Don't add details the material doesn't have.
- "sources": the material codes used for that section (2 to 5).
- Only use material directly related to the topic.

Reply in exactly this format:
{"title": "…", "sections": [{"heading": "…", "points": ["…", "…"], "sources": ["S1", "S4"]}]})";

constexpr std::string_view kTaskVi = R"(
YÊU CẦU: Lập dàn ý 3 đến 5 phần cho một bài blog kỹ thuật bằng tiếng Việt (khoảng 700 từ) về chủ đề trên. Ít tư liệu liên quan thì ít phần; không thêm phần nào về chủ đề khác.
- Phần đầu nêu vấn đề lúc trước. Các phần giữa nói đã làm gì và vì sao. Phần cuối nêu kết quả đo được và điều rút ra.
- Viết toàn bộ dàn ý bằng tiếng Việt (tư liệu tiếng Anh thì diễn đạt lại bằng tiếng Việt), giữ nguyên số, tên file và thuật ngữ nghề.
- Tiêu đề bài ngắn, nói thẳng nội dung. Tiêu đề phần là cụm từ ngắn (3 đến 8 từ), không phải câu dài. Viết hoa như câu thường: chỉ viết hoa chữ đầu và tên riêng, kể cả sau dấu hai chấm. Tiêu đề phần gọi tên đúng nội dung (VD "Một Web Worker, một luồng"), không gọi tên vai trò của phần (không dùng "Bối cảnh", "Vấn đề trước đó", "Giải pháp", "Kết quả"), không dùng "đáng kể", "rõ rệt".
- Mỗi phần 2 đến 4 ý, mỗi ý là một câu cụ thể lấy từ tư liệu. Mỗi ý chỉ thuộc một phần, không lặp lại ở phần khác.
- Chỉ ghi số khi chép nguyên văn từ tư liệu và biết rõ số đó đo cái gì. Không tự thêm đơn vị, không tự tính phần trăm hay số lần. Không thêm chi tiết tư liệu không có (năm, nơi chạy, công nghệ khác).
- "sources" là các mã tư liệu dùng cho phần đó (2 đến 5 mã).
- Chỉ dùng tư liệu liên quan trực tiếp đến chủ đề; bỏ qua phần không liên quan.

Trả về đúng định dạng:
{"title": "…", "sections": [{"heading": "…", "points": ["…", "…"], "sources": ["S1", "S4"]}]})";

// Used for the second attempt only. One section plus two to four more gives the 3 to 5 the prompt
// asks for; a section has one to four points and one to five codes from S1 to S99. Strings can't
// hold a raw line feed or a bare quote, so a reply that follows the grammar needs no repair, and
// white space is limited to eight characters at a time so that it can't run on without end.
constexpr std::string_view kGrammar = R"(
root ::= "{" ws "\"title\":" ws str "," ws "\"sections\":" ws "[" ws section ("," ws section){2,4} ws "]" ws "}"
section ::= "{" ws "\"heading\":" ws str "," ws "\"points\":" ws "[" ws str ("," ws str){0,3} ws "]" "," ws "\"sources\":" ws "[" ws src ("," ws src){0,4} ws "]" ws "}" ws
src ::= "\"S" [1-9] [0-9]? "\""
str ::= "\"" ([^"\\\n] | "\\" ["\\/nt])+ "\""
ws ::= [ \n]{0,8}
)";

}  // namespace

std::string_view outline_grammar() { return kGrammar; }

std::string outline_system(bool english) {
  if (english)
    return "You are a software engineer outlining a technical blog post about your own project. Use only the "
           "material provided. Reply with exactly one JSON object and nothing else.";
  return "Bạn là một kỹ sư phần mềm đang lên dàn ý cho bài blog kỹ thuật về dự án của chính mình. Chỉ dựa vào tư "
         "liệu được cung cấp. Trả lời bằng đúng một đối tượng JSON, không viết gì thêm.";
}

// The code S1, S2 and so on is the position in `chosen` plus one, not an index into the pool.
// parse_outline undoes that numbering, so it must be given the same vector in the same order.
std::string outline_prompt(std::string_view project, std::string_view topic, bool english, const Pool& pool,
                           const std::vector<size_t>& chosen, const std::optional<std::string>& previous_failure) {
  std::string out = english
                        ? fmt::format("Project: {}\nTopic of the post: {}\n\nMATERIAL (each item has a code S1, S2, …):\n",
                                      project, topic)
                        : fmt::format("Dự án: {}\nChủ đề bài viết: {}\n\nTƯ LIỆU (mỗi mục có mã S1, S2, …):\n", project,
                                      topic);
  for (size_t n = 0; n < chosen.size(); ++n) {
    const auto& s = pool.sources[chosen[n]];
    out += fmt::format("\n[S{}] {}\n{}\n", n + 1, s.label(english), cut(util::trim(s.text), 520));
  }
  // The task comes after the material because its wording points back to "the topic above".
  out += english ? kTaskEn : kTaskVi;
  // On a retry the parse error of the last reply is quoted to the writer, for example "the outline
  // has no title", so the second request differs from the first one.
  if (previous_failure)
    out += english ? fmt::format("\n\nThe previous reply was unusable ({}). Reply with JSON in exactly the format above.",
                                 *previous_failure)
                   : fmt::format("\n\nLần trước câu trả lời không dùng được ({}). Chỉ trả về JSON đúng định dạng trên.",
                                 *previous_failure);
  return out;
}

// ---- reading the reply ----

namespace {

// The first "{" and the "}" that closes it, braces in strings not counted.
std::optional<std::string_view> json_object(std::string_view reply) {
  size_t open = reply.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool in_str = false, esc = false;
  for (size_t i = open; i < reply.size(); ++i) {
    char c = reply[i];
    // Inside a string only the escape state and the closing quote matter. The character after a
    // backslash is skipped over, so \" doesn't end the string and a brace in a heading doesn't
    // change the depth.
    if (in_str) {
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') in_str = true;
    else if (c == '{') ++depth;
    else if (c == '}' && --depth == 0) return reply.substr(open, i - open + 1);
  }
  // A reply that was cut off before its last brace ends up here, because the depth never gets back
  // to zero. parse_outline then reports it like a reply without any brace.
  return std::nullopt;
}
// The result is a view into the reply and owns nothing, so the string passed in has to outlive it.
UTIL_NO_VIEW_OF_TEMPORARY(json_object);

// Raw line feeds and stray quotes inside strings, as small models write them.
std::string repair(std::string_view s) {
  std::string out;
  bool in_str = false, esc = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!in_str) {
      out += c;
      if (c == '"') in_str = true;
      continue;
    }
    if (esc) {
      out += c;
      esc = false;
    } else if (c == '\\') {
      out += c;
      esc = true;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      // A quote closes the string only when the next character that isn't white space could follow
      // a finished string: a comma, colon, closing bracket or brace, or the end of the text. In
      // "the "fast" path" the quote before fast is followed by f and the one after it by p, so
      // both are escaped and the string runs on to the last quote.
      size_t k = i + 1;
      while (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\n' || s[k] == '\r')) ++k;
      if (k == s.size() || s[k] == ',' || s[k] == ':' || s[k] == ']' || s[k] == '}') {
        out += c;
        in_str = false;
      } else {
        out += "\\\"";
      }
    } else {
      out += c;
    }
  }
  return out;
}

Result<Json> parse_lenient(std::string_view text) {
  auto r = util::parse_json_lenient(text);
  if (!r) return std::unexpected(r.error());
  return std::move(r->value);
}

// Accepts the forms a writer may use for a code: 4, "4" and "S4" all give 4. Negative numbers,
// fractions, other JSON types and strings without a digit give nothing, and the caller skips them.
std::optional<uint64_t> code_number(const Json& e) {
  if (e.is_number_unsigned()) return e.get<uint64_t>();
  if (e.is_number_integer()) {
    auto v = e.get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
    return std::nullopt;
  }
  if (!e.is_string()) return std::nullopt;
  // The first run of digits: "S12" is 12.
  auto cs = util::decode_utf8(e.get_ref<const std::string&>());
  size_t a = 0;
  while (a < cs.size() && !util::is_number(cs[a])) ++a;
  if (a == cs.size()) return std::nullopt;
  size_t b = a;
  while (b < cs.size() && util::is_number(cs[b])) ++b;
  uint64_t n = 0;
  for (size_t i = a; i < b; ++i) {
    // is_number may accept digits of other scripts, but the subtraction below only works for 0 to
    // 9, so such a code is refused.
    if (cs[i] < U'0' || cs[i] > U'9') return std::nullopt;
    uint64_t d = cs[i] - U'0';
    // Checked before multiplying, so a very long run of digits gives nothing instead of wrapping
    // round to a small number that would look like a real code.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The prompt asks for plain sentences, but writers often put a list mark in front. Marks that
// stand directly together are all removed, so "--x" becomes "x". A point made only of marks comes
// back empty and parse_outline drops it.
std::string clean_point(std::string_view p) {
  std::string_view t = util::trim(p);
  while (true) {
    // The bullet takes several bytes in UTF-8, so its whole length is removed; taking off a single
    // byte would leave broken text behind.
    if (t.starts_with("-") || t.starts_with("*")) t.remove_prefix(1);
    else if (t.starts_with("•")) t.remove_prefix(std::string_view("•").size());
    else break;
  }
  return std::string(util::trim(t));
}

}  // namespace

// Forgiving about single parts and strict about the whole. Sections, points and codes that don't
// fit are skipped without an error, while a missing title, a missing "sections" array or fewer
// than two usable sections rejects the reply. The error text matters: make_outline puts it into
// the next prompt and into the final message.
Result<Outline> parse_outline(std::string_view reply, const std::vector<size_t>& chosen, const Pool& pool) {
  auto obj = json_object(reply);
  if (!obj) return Err("no JSON object in the reply");
  auto parsed = parse_lenient(*obj);
  if (!parsed) {
    // The reply is tried as written first and rewritten only when that fails. If both fail, the
    // error reported is the one for the repaired text.
    parsed = parse_lenient(repair(*obj));
    if (!parsed) return Err("bad JSON: {}", parsed.error());
  }
  const Json& j = *parsed;
  Outline o;
  if (auto t = j.find("title"); t != j.end() && t->is_string()) o.title = util::trim(t->get_ref<const std::string&>());
  auto secs = j.find("sections");
  if (secs == j.end() || !secs->is_array()) return Err("no \"sections\" array");
  for (const auto& e : *secs) {
    if (!e.is_object()) continue;
    OutlineSection s;
    if (auto h = e.find("heading"); h != e.end() && h->is_string()) {
      std::string_view t = util::trim(h->get_ref<const std::string&>());
      while (t.starts_with("#")) t.remove_prefix(1);
      s.heading = util::trim(t);
    }
    // Dropped before the count below, so a reply with three sections of which two lack a heading
    // is rejected as having one.
    if (s.heading.empty()) continue;
    if (auto p = e.find("points"); p != e.end() && p->is_array())
      for (const auto& v : *p) {
        if (!v.is_string()) continue;
        std::string point = clean_point(v.get_ref<const std::string&>());
        // One point more than the prompt allows is still accepted; later ones are dropped without
        // rejecting the section.
        if (!point.empty() && s.points.size() < 5) s.points.push_back(std::move(point));
      }
    const Json* codes = nullptr;
    // "sources" is the key the prompt asks for; "sourceIds", the name in the stored record, is
    // read when there is no "sources" array.
    if (auto c = e.find("sources"); c != e.end() && c->is_array()) codes = &*c;
    else if (auto c2 = e.find("sourceIds"); c2 != e.end() && c2->is_array()) codes = &*c2;
    if (codes)
      for (const auto& c : *codes) {
        auto n = code_number(c);
        // Codes start at 1, so 0 is refused before the subtraction below could wrap. With 12
        // chosen items "S12" leads to chosen[11] and "S13" is dropped as a code the prompt never
        // gave out.
        if (!n || *n < 1 || *n > chosen.size()) continue;
        const std::string& id = pool.sources[chosen[*n - 1]].id;
        // Two codes can't list the same id twice; the first mention fixes the order.
        if (std::find(s.source_ids.begin(), s.source_ids.end(), id) == s.source_ids.end()) s.source_ids.push_back(id);
      }
    o.sections.push_back(std::move(s));
  }
  if (o.title.empty()) return Err("the outline has no title");
  // The limits are wider than the 3 to 5 sections asked for: two are enough, and from the eighth
  // on they are cut off instead of costing another attempt.
  if (o.sections.size() < 2) return Err("the outline has {} section(s), at least 2 are needed", o.sections.size());
  if (o.sections.size() > 7) o.sections.resize(7);
  return o;
}

// ---- the request ----

Result<PoolRun> pool_async(const Ctx& ctx) {
  auto start = std::chrono::steady_clock::now();
  auto embedded = std::make_shared<std::atomic<uint64_t>>(0);
  std::string id = ctx.project.id;
  Emit emit = ctx.emit;
  Progress progress = [embedded, id, emit](size_t done, size_t total) {
    // load_pool passes the number of missing vectors as the total, and 0 when nothing was missing,
    // so the last call leaves the count that PoolRun returns.
    embedded->store(total);
    // Not every step is sent on: with 20 items to embed, events go out at 0, 8, 16 and 20. A total
    // of 0 sends none.
    if (total > 0 && (done % 8 == 0 || done == total) && emit) {
      Json p = Json::object();
      p["projectId"] = id;
      p["done"] = done;
      p["total"] = total;
      emit("blog-index", p);
    }
  };
  auto pool = TRY(util::run_blocking(
      [root = ctx.root, project = ctx.project, slot = ctx.embedder, progress] {
        return load_pool(root, project, slot, progress);
      }));
  return PoolRun{std::move(pool), embedded->load(), ms_since(start)};
}

// Runs the whole request in order: load the pool, rank it against the topic, choose the material,
// ask the writer up to twice, then clean the headings, settle the sources and flag numbers. Each
// failing step ends the request with its own error.
Result<OutlineResult> make_outline(const Ctx& ctx, std::string_view topic_in, Lang lang, std::optional<uint64_t> since) {
  const bool english = lang == Lang::En;
  std::string topic(util::trim(topic_in));
  // A cancel left over from an earlier request would otherwise stop this one at the first check.
  // The flag is shared by the whole process, so clearing it also affects an outline that is
  // already running.
  CANCEL = false;
  auto run = TRY(pool_async(ctx));
  const Pool& pool = run.pool;
  // Started after the pool is loaded, so outline_ms leaves out the indexing time, which index_ms
  // reports on its own. The topic's embedding and both attempts are included.
  auto clock = std::chrono::steady_clock::now();
  auto query = TRY(util::run_blocking([&] { return embed(ctx.embedder, topic); }));
  auto words = topic_words(topic);
  auto ranked = rank(pool, query, words, since);
  // load_pool already refuses an empty pool and rank never drops documents, so this happens only
  // when the project has no documents and `since` excludes every journal entry.
  if (ranked.empty()) return Err("No journal entries in that period.");
  auto chosen = choose_material(pool, ranked, words);

  if (std::getenv("BLOG_DEBUG"))
    for (size_t i : chosen) {
      float score = 0;
      for (const auto& [k, sc] : ranked)
        if (k == i) {
          score = sc;
          break;
        }
      util::log_line("blog", util::escape_control(
                                 fmt::format("{:.3f} {} {}", score, pool.sources[i].kind, cut(pool.sources[i].title, 80))));
    }

  std::string system = outline_system(english);
  std::optional<std::string> rejected;
  std::optional<Outline> outline;
  // The first attempt is free-form at a temperature of 0.3. The second adds the grammar and a
  // temperature of 0, and runs only when the first reply couldn't be parsed.
  for (int attempt = 0; attempt < 2 && !outline; ++attempt) {
    if (CANCEL.load()) return Err("cancelled");
    std::string user = outline_prompt(ctx.project.name, topic, english, pool, chosen, rejected);
    GenArgs a{system, user, std::nullopt, 0.3f, 900, [](const std::string&) {}};
    if (attempt == 1) {
      a.grammar = outline_grammar();
      a.temperature = 0.0f;
    }
    auto reply = ctx.gen(a);
    if (!reply && attempt == 1 && reply.error().starts_with("grammar")) {
      // The local runtime refused the grammar: the same request free-form.
      a.grammar.reset();
      a.temperature = 0.3f;
      reply = ctx.gen(a);
    }
    // An error from the writer itself ends the request at once; the second attempt is meant for
    // replies that arrived but couldn't be used.
    if (!reply) return std::unexpected(reply.error());
    auto parsed = parse_outline(*reply, chosen, pool);
    if (parsed) {
      outline = std::move(*parsed);
      break;
    }
    util::log_line("blog", util::escape_control(fmt::format("outline rejected ({}): {}", parsed.error(), cut(*reply, 300))));
    // Each pass that neither returns nor yields an outline sets this, which is why it can be read
    // without a check after the loop.
    rejected = parsed.error();
  }
  if (!outline)
    return Err("The writer didn't return a usable outline ({}). Try again or pick another writer.", *rejected);

  outline->title = sentence_case(outline->title, topic);
  for (auto& s : outline->sections) {
    s.heading = sentence_case(s.heading, topic);
    TRY_STATUS(util::run_blocking([&] { return fill_section_sources(s, pool, chosen, ctx.embedder); }));
  }
  std::vector<std::string_view> texts;
  // The views point into the pool's strings, so the pool has to stay alive while they are used.
  // The diffs are included, so a number found only in a commit's diff still counts as known.
  for (size_t i : chosen) {
    texts.push_back(pool.sources[i].text);
    texts.push_back(pool.sources[i].diff);
  }
  Facts facts = Facts::of(texts);
  // Done last on the points, and only against the chosen material: a number that appears nowhere
  // but in an unchosen item isn't known to these facts.
  for (auto& s : outline->sections) s.flags = flag_numbers(join(s.points, "\n"), facts);

  OutlineResult r;
  std::unordered_set<std::string> listed;
  // The chosen items come first and in their prompt order, so the first source in the result is
  // the one the writer saw as S1.
  for (size_t i : chosen) {
    r.sources.push_back(pool.sources[i]);
    listed.insert(pool.sources[i].id);
  }
  // A section may name an item outside the chosen ones once fill_section_sources has run. Such an
  // item is added here, once, so that the listed ids can be looked up in the result.
  for (const auto& s : outline->sections)
    for (const auto& id : s.source_ids) {
      if (listed.contains(id)) continue;
      for (const auto& src : pool.sources)
        if (src.id == id) {
          r.sources.push_back(src);
          listed.insert(id);
          break;
        }
    }
  // Moved only now, because the loop above still reads the sections.
  r.outline = std::move(*outline);
  r.index_ms = run.ms;
  r.embedded = run.embedded;
  r.outline_ms = ms_since(clock);
  return r;
}

}  // namespace blog

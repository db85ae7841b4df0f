// Writing the post section by section on the chosen writer, streaming each
// section's cleaned text, and the blog commands.
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "core/dispatcher.h"
#include "core/state.h"
#include "projects/blog.h"
#include "projects/blog_util.h"
#include "runtimes/inference.h"
#include "util/log.h"
#include "util/tasks.h"
#include "util/text.h"

namespace blog {

using util::Json;
using Clock = std::chrono::steady_clock;

namespace {

// The code backs up some of these rules afterwards: clean_section removes bracketed labels and
// vague praise, and flag_numbers checks the figures against the sources. A rule changed here
// usually needs the same change in the Vietnamese prompt.
constexpr const char* kSystemEn = R"(You are a software engineer writing a technical blog post about your own project, for other engineers.

Style:
- Plain, specific, calm. Short sentences. Say what the problem was, what changed, why, and what was measured.
- No marketing language or hype: avoid "revolutionary", "powerful", "seamless", "significant", "game-changer", "robust", "delve", "in today's world", "in conclusion".
- Mostly paragraphs. Use a bullet list only for three or more parallel items.
- File names, functions and commands go in `backticks`.

Numbers:
- Only use numbers that are in the MATERIAL, copied exactly with their unit and their meaning (what the number measures). Don't round, don't compute percentages or ratios, don't add a unit the material doesn't give.
- If you're not sure what a number means, leave it out. If the material has no number for something, describe it in words.
- Don't add details the material doesn't have (years, where it runs, other technologies, comparisons). Don't comment on the material ("no figures are available for…").

Don't add links, citations or labels like [S1] or commit hashes in brackets: the app attaches the sources itself.)";

constexpr const char* kSystemVi = R"(Bạn là kỹ sư phần mềm người Việt, viết blog kỹ thuật về dự án của chính mình cho đồng nghiệp trong nghề đọc.

Cách viết:
- Viết như người Việt viết, không dịch từng chữ từ tiếng Anh: câu ngắn, rõ ai làm gì, đi thẳng vào việc.
- Thuật ngữ quen dùng trong nghề giữ nguyên tiếng Anh (commit, thread, pipeline, model, benchmark, latency, Web Worker…). Tên file, tên hàm, tên lệnh đặt trong `…`.
- Kể cụ thể: vấn đề là gì, đã đổi gì, vì sao, đo được gì. Không quảng cáo, không phóng đại, không kết luận chung chung.
- Tránh các cụm sáo rỗng: "đột phá", "mạnh mẽ", "vượt trội", "liền mạch", "đáng kể", "rõ rệt", "tối ưu hoá", "không chỉ… mà còn", "hãy cùng", "trong thế giới", "tóm lại", "nhìn chung".
- Viết chủ yếu bằng đoạn văn. Chỉ dùng gạch đầu dòng khi liệt kê từ ba thứ trở lên.

Số liệu:
- Chỉ dùng con số có trong TƯ LIỆU, chép đúng cả đơn vị và đúng ý nghĩa (số đó đo cái gì). Không làm tròn, không tự tính phần trăm hay số lần, không thêm đơn vị mà tư liệu không ghi.
- Không chắc một con số nghĩa là gì thì đừng dùng nó. Tư liệu không có số thì viết bằng lời.
- Không thêm chi tiết mà tư liệu không có (năm, nơi chạy, công nghệ, so sánh). Không bình luận về tư liệu (kiểu "không có số liệu về…").

Không chèn link, không ghi nguồn, không ghi mã như [S1] hay mã commit trong ngoặc: ứng dụng sẽ tự gắn nguồn.)";

// Added to the user prompt for the second attempt, when the first answer had too few Vietnamese
// words.
constexpr const char* kRetryVi = "\n\nViết bằng tiếng Việt (tư liệu tiếng Anh thì diễn đạt lại bằng tiếng Việt).";
// Bounds the list of used numbers that goes into the later prompts.
constexpr size_t kMaxNumbersGiven = 24;

// The last ordinary paragraph, for the next section to continue from.
std::string previous_end(const std::string& body) {
  std::string last;
  // Lists, tables, headings, quotes and code are passed over. If nothing else is left the result
  // is empty, and section_prompt then omits its continuation block.
  for (auto p : util::split(body, "\n\n"))
    if (block_kind(p) == 0) last = std::string(p);
  return last.empty() ? std::string() : cut(last, 400);
}

}  // namespace

// A missing or unknown tone falls through to the matter-of-fact one, so no tone value is an error.
std::string write_system(bool english, const std::optional<std::string>& tone) {
  std::string line;
  if (tone == "formal")
    line = english ? "Formal, objective tone, first person plural (\"we\")." : "Giọng văn trang trọng, khách quan, xưng \"chúng tôi\".";
  else if (tone == "casual")
    line = english ? "Conversational tone, first person (\"I\")." : "Giọng văn thân mật, xưng \"mình\", như kể cho đồng nghiệp nghe.";
  else
    line = english ? "Matter-of-fact tone, first person (\"I\")." : "Giọng văn điềm đạm, xưng \"tôi\".";
  return std::string(english ? kSystemEn : kSystemVi) + "\n\n" + line;
}

Result<std::string> gen(const llm::WriterSel& writer, const llm::LlamaSlot& slot, const GenArgs& a) {
  // CANCEL lives for the whole process: a handle that owns nothing.
  static const llm::Cancel cancel(std::shared_ptr<void>(), &CANCEL);
  // Returns before the slot is touched, so a cloud writer works with no local model loaded.
  // Grammar and temperature are not passed on this path.
  if (writer.cloud) return llm::cloud_stream(*writer.cloud, a.system, a.user, a.max_tokens, cancel, a.on_piece);
  inference::Prompt prompt;
  // ChatML turns: system, user, then an assistant turn left open for the model to continue. The
  // markers go in through markup and the prompts through text, and the two should not be mixed.
  prompt.markup("<|im_start|>system\n").text(a.system).markup("<|im_end|>\n<|im_start|>user\n").text(a.user);
  prompt.markup("<|im_end|>\n<|im_start|>assistant\n");
  std::optional<std::string> grammar;
  if (a.grammar) grammar = std::string(*a.grammar);
  // Captures by reference, which holds because the call hands back the generation's result and so
  // outlasts the work.
  return util::run_blocking([&]() -> Result<std::string> {
    // The lock is held until generation ends, so anything else that locks this slot waits for the
    // whole answer.
    auto g = slot.lock_even_poisoned();
    if (g.empty()) return Err("The writing model isn't loaded");
    return g->generate_stream_with(
        prompt, a.max_tokens, grammar, CANCEL,
        [&](std::string_view text) {
          if (a.on_piece) a.on_piece(std::string(text));
          // Returning false asks the generator to stop, so a cancel takes effect between pieces.
          return !CANCEL.load();
        },
        a.temperature);
  });
}

// Gathers what a run needs and stops at the first failure. The writer must be stored before gen is
// built, since gen copies it from there.
Result<Ctx> ctx_for(const host::AppHandle& app, state::AppState& st, std::string_view project_id, llm::WriterSel writer) {
  Ctx c;
  c.root = TRY(journal::data_root(app));
  c.project = TRY(journal::get_project(c.root, project_id));
  c.writer = std::move(writer);
  c.embedder = st.embedder;
  c.llm = llm::writer_slot(st);
  // A failed emit is ignored: losing a progress event must not end the writing.
  c.emit = [app](const std::string& name, const Json& payload) { (void)app.emit(name, payload); };
  // Holds its own copies of the writer and slot, so it stays valid when the context is moved or
  // returned.
  c.gen = [w = c.writer, slot = c.llm](const GenArgs& a) { return gen(w, slot, a); };
  return c;
}

// Sections are written in order because each prompt needs the end of the previous text and the
// numbers used so far. A failure returns an error for the whole run, even if earlier sections were
// already sent as events. A cancel is not an error: the post comes back with what was written and
// its cancelled mark.
Result<Post> write_post(const Ctx& ctx, const std::string& run_id, const Outline& outline_in, Lang lang,
                        const std::optional<std::string>& tone) {
  const bool english = lang == Lang::En;
  // The flag is shared by the whole process, so one left set by an earlier run would stop this one
  // before its first section.
  CANCEL = false;
  auto run = TRY(pool_async(ctx));
  // Refers into run, as do the source pointers and text views taken below, so run must live and
  // stay unchanged to the end of the function.
  const Pool& pool = run.pool;

  Outline outline = outline_in;
  // Done before any numbering, so section indexes count the remaining sections: of "A", "" and
  // "B", B has index 1.
  std::erase_if(outline.sections, [](const OutlineSection& s) { return util::trim(s.heading).empty(); });
  // Also protects the division by n below.
  if (outline.sections.empty()) return Err("The outline has no sections.");
  for (auto& s : outline.sections) TRY_STATUS(fill_section_sources(s, pool, std::nullopt, ctx.embedder));

  std::unordered_map<std::string, size_t> index;
  // emplace keeps the first entry if two sources share an id.
  for (size_t i = 0; i < pool.sources.size(); ++i) index.emplace(pool.sources[i].id, i);
  // Every item any section lists backs the numbers of every section.
  std::vector<std::string_view> listed_texts;
  for (const auto& s : outline.sections)
    for (const auto& id : s.source_ids)
      if (auto it = index.find(id); it != index.end()) listed_texts.push_back(pool.sources[it->second].text);

  const std::string system = write_system(english, tone);
  const size_t n = outline.sections.size();
  // About 750 words for the post, within limits per section: 3 sections give 250, lowered to 220;
  // 5 give 150; 8 give 93, raised to 110.
  const size_t words = std::clamp<size_t>(750 / n, 110, 220);
  std::string prev_end;
  std::vector<std::string> numbers_given;
  bool cancelled = false;
  std::vector<PostSection> written;

  for (size_t i = 0; i < n; ++i) {
    if (CANCEL.load()) {
      cancelled = true;
      break;
    }
    const auto& sec = outline.sections[i];
    std::vector<size_t> mine;
    std::vector<const Source*> material;
    for (const auto& id : sec.source_ids) {
      // At most five sources that exist in the pool; unknown ids don't use up a place. mine and
      // material stay in step, one for the prompt and the other for checks and citations.
      if (mine.size() >= 5) break;
      if (auto it = index.find(id); it != index.end()) {
        mine.push_back(it->second);
        material.push_back(&pool.sources[it->second]);
      }
    }
    std::string prompt = section_prompt(outline, i, material, prev_end, numbers_given, english, words);

    auto clock = Clock::now();
    // Filled by the callback, which for a local model runs inside the blocking task, hence the
    // lock. It sits outside the attempt loop, so a rewritten section counts the pieces of both
    // attempts and keeps the first one's start time.
    struct Stream {
      std::mutex m;
      uint64_t pieces = 0;
      std::optional<uint64_t> first_ms;
    };
    auto stream = std::make_shared<Stream>();
    std::string answer;
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Each attempt's first piece is sent at once.
      auto last_event = std::make_shared<Clock::time_point>(Clock::now() - std::chrono::seconds(1));
      llm::OnText on_piece = [&, stream, last_event](const std::string& text) {
        {
          std::lock_guard lk(stream->m);
          ++stream->pieces;
          if (!stream->first_ms) stream->first_ms = ms_since(clock);
        }
        auto now = Clock::now();
        // Limits events to one per 60 ms. Skipping pieces loses nothing in the end, because the
        // event sent when the section is done carries its full text.
        if (now - *last_event < std::chrono::milliseconds(60)) return;
        *last_event = now;
        Json p = Json::object();
        p["id"] = run_id;
        p["sectionIndex"] = i;
        // Cleaned like the final text, so headings and labels that will be removed don't show up
        // while streaming. English paragraphs are dropped later, on the finished answer.
        p["text"] = clean_section(text, sec.heading);
        p["done"] = false;
        if (ctx.emit) ctx.emit("blog-progress", p);
      };
      std::string user = attempt == 0 ? prompt : prompt + kRetryVi;
      // Grammar is left unset, the temperature is 0.3 and the answer may take 720 tokens.
      answer = TRY(ctx.gen(GenArgs{system, user, std::nullopt, 0.3f, 720, on_piece}));
      // A Vietnamese answer with fewer than 20 accented words in 100 is asked for once more, and
      // the second answer is used whatever its share. A cancelled answer is not retried, as it was
      // cut short on purpose.
      if (english || CANCEL.load() || vietnamese_share(answer) >= 0.2f) break;
      util::log_line("blog", fmt::format("section {} came out in English, writing it again", i));
    }
    uint64_t total_ms = ms_since(clock);
    if (CANCEL.load()) cancelled = true;  // the section cut short is still finished

    PostSection ps;
    ps.heading = sec.heading;
    ps.text = clean_section(answer, sec.heading);
    // Needs the paragraphs that clean_section has just shaped, since it judges them one by one.
    if (!english) ps.text = drop_english(ps.text);
    std::vector<std::string_view> texts;
    // The section's own sources back its numbers with text and diff; the sources listed by other
    // sections add their text alone.
    for (size_t k : mine) {
      texts.push_back(pool.sources[k].text);
      texts.push_back(pool.sources[k].diff);
    }
    texts.insert(texts.end(), listed_texts.begin(), listed_texts.end());
    // Flags and citations describe this exact text, so any further change to ps.text has to come
    // before this point.
    ps.flags = flag_numbers(ps.text, Facts::of(texts));
    ps.blocks = TRY(cite_blocks(ps.text, mine, pool, ctx.embedder));
    ps.source_ids = sec.source_ids;
    ps.total_ms = total_ms;
    {
      std::lock_guard lk(stream->m);
      // If no piece arrived, the total time stands in for the time to the first one.
      ps.first_ms = stream->first_ms.value_or(total_ms);
      ps.pieces = stream->pieces;
    }
    Json p = Json::object();
    p["id"] = run_id;
    p["sectionIndex"] = i;
    p["text"] = ps.text;
    p["done"] = true;
    p["flags"] = ps.flags;
    p["blocks"] = to_json(ps.blocks);
    p["firstMs"] = ps.first_ms;
    p["totalMs"] = ps.total_ms;
    if (ctx.emit) ctx.emit("blog-progress", p);

    // Taken from the cleaned text, so the next section continues from what the reader will see.
    prev_end = previous_end(ps.text);
    for (const auto& t : extract_numbers(ps.text)) {
      // Once the list is full, further numbers are passed over; repeats are kept out by the search
      // below.
      if (!t.plain_notable() || numbers_given.size() >= kMaxNumbersGiven) continue;
      if (std::find(numbers_given.begin(), numbers_given.end(), t.text) == numbers_given.end())
        numbers_given.push_back(t.text);
    }
    // Moves the section away, so the event, the previous end and the numbers must be taken from it
    // first.
    written.push_back(std::move(ps));
    if (cancelled) break;
  }

  Post post;
  post.title = outline.title;
  // Reads the sections, so it must run before they are moved into the post.
  auto [md, sources] = assemble(outline.title, written, pool, english);
  post.sections = std::move(written);
  post.markdown = std::move(md);
  post.sources = std::move(sources);
  post.cancelled = cancelled;
  Json p = Json::object();
  p["id"] = run_id;
  // No section has index -1; together with final it marks the event that closes the run and
  // carries the whole Markdown.
  p["sectionIndex"] = -1;
  p["done"] = true;
  p["final"] = true;
  p["markdown"] = post.markdown;
  p["cancelled"] = post.cancelled;
  if (ctx.emit) ctx.emit("blog-progress", p);
  return post;
}

Result<std::string> save(const std::string& path, std::string_view markdown) {
  // A relative path would land wherever the program happens to run.
  if (!fs::path(path).is_absolute()) return Err("save {}: not an absolute path", path);
  // Reached with an absolute path; a failed write is returned to the caller as an error.
  TRY_STATUS(journal::write_atomic(path, markdown));
  return path;
}

// Inside this function Ctx is the dispatcher's context, while the local ctx built by ctx_for is
// the blog's.
void register_commands(dispatch::Dispatcher& d) {
  using dispatch::Ctx;
  d.on("blog_outline", [](Ctx& c, std::string project_id, std::string topic, std::string language,
                          llm::WriterSel writer, std::optional<uint64_t> since) -> Result<OutlineResult> {
    auto ctx = TRY(ctx_for(c.app, c.state, project_id, std::move(writer)));
    return make_outline(ctx, topic, parse_lang(language), since);
  });
  d.on("blog_write", [](Ctx& c, std::string project_id, std::string run_id, Outline outline, std::string language,
                        llm::WriterSel writer, std::optional<std::string> tone) -> Result<Post> {
    auto ctx = TRY(ctx_for(c.app, c.state, project_id, std::move(writer)));
    // The embedding steps between generations run on the blocking pool too.
    return util::run_blocking([&] { return write_post(ctx, run_id, outline, parse_lang(language), tone); });
  });
  // Sets the flag and returns without waiting. The running write notices it at the next piece or
  // section, finishes the section it was in and still sends its closing event.
  d.on("blog_cancel", [](Ctx&) -> Status {
    CANCEL = true;
    return Ok();
  });
  d.on("blog_save", [](Ctx&, std::string path, std::string markdown) -> Result<std::string> {
    return save(path, markdown);
  });
}

}  // namespace blog

// The intent bank: seeds, learned examples in intent_bank.json, vectors in
// memory filled by one background indexer, and the nearest-example query.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <compare>
#include <map>
#include <mutex>
#include <unordered_map>

#include "assistant/intent_bank.h"
#include "runtimes/embedder.h"
#include "util/files.h"
#include "util/log.h"
#include "util/record.h"
#include "util/tasks.h"
#include "util/text.h"

namespace intent {

using util::Json;

namespace {

// Built-in examples that give nearest something to compare with before the user has taught
// anything. The second string is the intent returned to callers and must match the spelling used
// elsewhere, such as in is_side. When scores tie, an earlier row ranks ahead of a later one.
constexpr std::pair<const char*, const char*> SEEDS[] = {
    {"Chào bạn, khỏe không?", "reply"},
    {"Thanks, that helps a lot", "reply"},
    {"Bạn nghĩ mình nên trả lời sếp thế nào?", "reply"},
    {"What can you do?", "reply"},
    {"Mình hơi mệt, hôm nay nhiều việc quá", "reply"},
    {"Give me some ideas for the team outing", "reply"},
    {"Bạn vừa nói gì về điều khoản thanh toán ấy nhỉ?", "reply"},
    {"Can you repeat what you said earlier about the deadline?", "reply"},
    {"Nên gọi cho khách Nhật lúc mấy giờ là hợp lý?", "reply"},
    {"When is the best time to post on LinkedIn?", "reply"},
    {"Dạy mình cách làm báo cáo tồn kho trong Excel", "reply"},
    {"Teach me how to negotiate a better price", "reply"},
    {"Viết giúp mình một email cảm ơn khách hàng", "reply"},
    {"Draft a message to my team about the holiday schedule", "reply"},
    {"Bạn có nhớ sếp mình tên gì không?", "reply"},
    {"Do you remember where I live?", "reply"},
    {"Có sách nào hay về quản lý thời gian không?", "reply"},
    {"Which bank has the lowest fees for businesses?", "reply"},
    {"Cho mình câu khác khó hơn đi", "reply"},
    {"Another exercise please", "reply"},
    {"My sister work in a bank since 2019.", "reply"},
    {"Không cần đâu, cảm ơn", "reply"},
    {"No, that's fine", "reply"},
    {"Thôi, để mình tự làm", "reply"},
    {"Never mind", "reply"},
    {"Dịch sang tiếng Anh: Chúng tôi sẽ gửi hàng vào thứ Hai.", "translate"},
    {"Translate this to Vietnamese: the invoice is overdue", "translate"},
    {"Câu 'xin lỗi vì sự chậm trễ' tiếng Nhật là gì?", "translate"},
    {"How do I say 'hợp đồng' in English?", "translate"},
    {"Dịch đoạn mình đang chọn", "translate"},
    {"Dịch giúp email này sang tiếng Trung", "translate"},
    {"Viết lại cho lịch sự hơn: Gửi báo cáo ngay đi", "rewrite"},
    {"Fix the grammar: he go to office yesterday", "rewrite"},
    {"Sửa chính tả đoạn này giúp mình", "rewrite"},
    {"Make this email more formal", "rewrite"},
    {"Câu này có sai ngữ pháp không: I has a car", "rewrite"},
    {"Viết gọn lại đoạn mô tả sản phẩm này", "rewrite"},
    {"'Due diligence' nghĩa là gì?", "explain_term"},
    {"What does KPI stand for?", "explain_term"},
    {"Giải thích thì quá khứ hoàn thành", "explain_term"},
    {"Khác nhau giữa 'make' và 'do' là gì?", "explain_term"},
    {"Explain what an invoice is", "explain_term"},
    {"Should I say 'at night' or 'in the night'?", "explain_term"},
    {"Tóm tắt bài này: https://vnexpress.net/gia-vang-hom-nay-tang-manh-4790123.html", "summarize"},
    {"Summarize what I copied in 3 bullet points", "summarize"},
    {"Tóm tắt lại cuộc trò chuyện của mình", "summarize"},
    {"TL;DR this report for me", "summarize"},
    {"Rút gọn file PDF này thành vài ý", "summarize"},
    {"Nhắc mình 4 giờ chiều gọi khách", "set_reminder"},
    {"Remind me tomorrow at 9 to send the quote", "set_reminder"},
    {"10 phút nữa nhắc mình uống nước", "set_reminder"},
    {"Đặt nhắc việc thứ Sáu nộp báo cáo", "set_reminder"},
    {"Set a reminder for the team meeting at 2pm", "set_reminder"},
    {"Ghi chú lại: khách Tràm Khê muốn giảm 5%", "create_note"},
    {"Make a to-do list: call bank, pay rent", "create_note"},
    {"Tạo danh sách việc cần làm cho tuần sau", "create_note"},
    {"Note this down: wifi password changed", "create_note"},
    {"Lưu ghi chú họp sáng nay", "create_note"},
    {"Nhớ là 'lead time' trong kho dịch là 'thời gian chờ hàng'", "add_term"},
    {"Remember: 'PO' means 'đơn đặt hàng' in purchasing", "add_term"},
    {"Thêm vào bảng thuật ngữ: invoice = hóa đơn", "add_term"},
    {"From now on translate 'deliverable' as 'sản phẩm bàn giao'", "add_term"},
    {"Theo tài liệu của mình, quy trình đổi trả thế nào?", "search_library"},
    {"Search my documents for the warranty policy", "search_library"},
    {"Trong mấy file hợp đồng mình lưu, điều khoản phạt là gì?", "search_library"},
    {"What do my saved papers say about pricing?", "search_library"},
    {"Viết bài blog về việc mình làm tuần này", "write_blog"},
    {"Write a weekly report of my project progress", "write_blog"},
    {"Soạn bài đăng về tính năng mới mình vừa làm", "write_blog"},
    {"Ghi nhật ký dự án: xong phần thanh toán", "journal_note"},
    {"Log today's work: fixed the login bug", "journal_note"},
    {"Thêm vào nhật ký: đã họp với đối tác", "journal_note"},
    {"Hãy nhớ rằng mình làm kế toán", "remember_fact"},
    {"Remember that I prefer short answers", "remember_fact"},
    {"Nhớ giúp mình là sếp mình tên Khiết", "remember_fact"},
    {"Keep in mind I work from 8 to 5", "remember_fact"},
    {"Mình dị ứng hải sản, nhớ nhé", "remember_fact"},
    {"For your info, I'm vegetarian — remember it", "remember_fact"},
    {"Mấy giờ rồi?", "ask_time"},
    {"What time is it?", "ask_time"},
    {"Hôm nay thứ mấy?", "ask_time"},
    {"What's today's date?", "ask_time"},
    {"Nay ngày bao nhiêu nhỉ", "ask_time"},
    {"Mình đang ở đâu?", "ask_location"},
    {"Where am I right now?", "ask_location"},
    {"Gần đây có quán cà phê nào không?", "ask_location"},
    {"Which city am I in?", "ask_location"},
    {"Phòng kế toán trả lời yêu cầu của mình chưa?", "request_status"},
    {"Did CRM reply to my request?", "request_status"},
    {"Yêu cầu gửi chị Nhụy đã được nhận chưa?", "request_status"},
    {"Has the sales team accepted what I sent?", "request_status"},
    {"Bên kho xử lý xong cái mình nhờ chưa", "request_status"},
    {"Đóng vai giáo viên tiếng Anh cho mình nhé", "lesson_start"},
    {"Be my Japanese tutor", "lesson_start"},
    {"Luyện nói tiếng Anh với mình đi", "lesson_start"},
    {"Can you correct my English as we chat?", "lesson_start"},
    {"Mình muốn học tiếng Hàn, bạn dạy mình nhé", "lesson_start"},
    {"Thôi dạy, quay lại làm việc", "lesson_end"},
    {"Stop correcting me please", "lesson_end"},
    {"Hôm nay học vậy đủ rồi", "lesson_end"},
    {"Let's end the lesson here", "lesson_end"},
    {"Nghỉ học thôi, mai tiếp", "lesson_end"},
    {"Giờ giúp mình viết email cho khách nhé", "lesson_end"},
    {"Ừ, làm đi", "confirm"},
    {"Ok bạn", "confirm"},
    {"Yes please", "confirm"},
    {"Được, đặt giúp mình", "confirm"},
    {"Sure, go ahead", "confirm"},
};

// Everything the mutex BANK guards. The learned list runs from oldest to newest, which learn
// relies on when it drops the surplus. Vectors are keyed by text, so a seed and a learned example
// with the same wording share one; they live in memory only and are computed again after a
// restart.
struct Bank {
  std::vector<Example> seeds;
  std::vector<Example> learned;
  // Empty until init runs; until then learn keeps examples in memory without writing a file.
  std::optional<std::filesystem::path> path;
  std::unordered_map<std::string, std::vector<float>> vectors;
};

std::mutex BANK;
// True from the moment index_in_background claims a run until that run ends or fails to start. It
// keeps a second run from being started alongside the first.
std::atomic<bool> INDEXING{false};

// Made before the indexer that reads it, so it is destroyed after.
Bank BANK_DATA = [] {
  Bank x;
  for (auto [text, intent] : SEEDS) x.seeds.push_back({text, intent, "seed"});
  return x;
}();

Bank& bank() { return BANK_DATA; }  // under BANK

// Separate from BANK, so fetching or replacing the slot doesn't wait for a query that is scoring
// the bank.
std::mutex EMBEDDER_LOCK;
// Empty until set_embedder is called; nearest then compares by shared words.
std::optional<util::Slot<embedder::Embedder>> EMBEDDER;

// Hands out a copy, so this lock is released before the caller starts waiting for or using the
// embedder.
std::optional<util::Slot<embedder::Embedder>> embedder_slot() {
  std::lock_guard lk(EMBEDDER_LOCK);
  return EMBEDDER;
}

// A learned example in the bank's file: an object, or an array of the three.
constexpr util::Field<Example> kExampleFields[] = {
    util::field<&Example::text>("text", {.required = true}),
    util::field<&Example::intent>("intent", {.required = true}),
    util::field<&Example::origin>("origin"),
};

Result<Example> example_from_json(const Json& v) {
  return util::read_record(v, kExampleFields, {.expected = "struct Example", .seq = util::RecordForm::Seq::exact});
}

// One bad element fails the whole parse. init then moves the file aside rather than loading half
// of it, which the next learn would write back as the full list.
Result<std::vector<Example>> parse_bank(std::string_view text) {
  auto j = TRY(util::parse_json(text));
  if (!j.is_array()) return Err(util::invalid_type(j, "a sequence"));
  std::vector<Example> out;
  for (const auto& e : j) out.push_back(TRY(example_from_json(e)));
  return out;
}

// Writes the complete learned list each time, not just the newest entry. Seeds and vectors are
// left out, as both are rebuilt in memory.
Status save(const std::filesystem::path& path, const std::vector<Example>& learned) {
  Json arr = Json::array();
  for (const auto& e : learned) arr.push_back(util::write_record(e, kExampleFields));
  return util::write_atomic(path, util::dump_json(arr));
}

// Letters, digits and apostrophes, at least two characters.
std::vector<std::u32string> words(std::string_view text) {
  std::vector<std::u32string> out;
  std::u32string cur;
  auto flush = [&] {
    if (cur.size() >= 2) out.push_back(cur);
    cur.clear();
  };
  // Works on code points, so an accented Vietnamese letter counts as one character towards the
  // minimum of two. The apostrophe stays inside the word: "What's today's date?" gives "what's",
  // "today's" and "date".
  for (char32_t c : util::decode_utf8(util::to_lower(text))) {
    if (util::is_alphanumeric(c) || c == U'\'') cur.push_back(c);
    else flush();
  }
  // The last word has no separator after it and would be lost without this call.
  flush();
  return out;
}

// Sums over the shorter length, so an empty vector scores 0 instead of reading out of bounds. The
// vectors are not normalised here; their lengths affect the score.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
  size_t n = std::min(a.size(), b.size());
  float s = 0;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Points into the bank's lists, so it is valid only while BANK stays locked; learn may erase or
// move the examples afterwards.
struct Scored {
  const Example* e;
  float score;
};

// Highest score first. strong_order gives a total order even if a score is NaN, where a plain
// comparison would break the sort's requirements. Stability keeps equal scores in the order they
// were added, which puts learned examples before seeds.
void sort_scores(std::vector<Scored>& v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const Scored& a, const Scored& b) { return std::strong_order(a.score, b.score) > 0; });
}

// The indexer belongs to this module: made at its first start, so it is
// destroyed (stopped and joined) before the state above it.
struct Indexer {
  // Serialises calls that start the worker.
  std::mutex m;
  util::Worker worker;
};
Indexer& indexer() {
  static Indexer i;
  return i;
}

// Embeds one missing text per pass and takes BANK only to find the text and to store its vector,
// so queries can run between and during embeddings. It ends when nothing is missing, a stop is
// requested, there is no embedder, or an embedding fails.
void index_loop(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    // Fetched again on each pass, so a slot set in the meantime is used from the next text on.
    auto slot = embedder_slot();
    if (!slot) return;
    std::string text;
    {
      std::lock_guard lk(BANK);
      Bank& b = bank();
      const Example* missing = nullptr;
      for (const auto* list : {&b.seeds, &b.learned}) {
        for (const auto& e : *list)
          if (!b.vectors.contains(e.text)) {
            missing = &e;
            break;
          }
        // The inner break leaves only one list; this one keeps a missing seed from being replaced
        // by a missing learned example.
        if (missing) break;
      }
      if (!missing) return;
      // Copied because learn may erase the example as soon as BANK is released.
      text = missing->text;
    }
    Result<std::vector<float>> v = Err("");
    {
      // Waits for the embedder, unlike the try_lock in nearest. That is acceptable on the
      // background thread, and BANK is not held meanwhile.
      auto g = slot->lock_even_poisoned();
      if (g.empty()) return;
      v = g->embed(text);
    }
    // Gives up instead of going on: the text would still lack a vector, so the next pass would
    // pick it again and could fail forever. A later index_in_background call tries anew.
    if (!v) {
      util::log("intent", "embed: {}", v.error());
      return;
    }
    std::lock_guard lk(BANK);
    // The example may have been dropped while it was being embedded. The vector is kept under its
    // text regardless and is reused if that text is learned again.
    bank().vectors[text] = std::move(*v);
  }
}

}  // namespace

namespace {
constexpr util::Field<State> kStateFields[] = {
    util::read_only<&State::teaching>("teaching"),
    util::read_only<&State::target>("target"),
    util::read_only<&State::offered>("offered"),
};
}  // namespace

Result<State> State::from_json(const Json& v) { return util::read_record(v, kStateFields, {"struct State"}); }

// Describes the current state as one sentence, with a lesson and a pending offer joined by "; ".
// Without either it returns an empty string, so no bare "Now: ." appears. An empty target reads as
// "a language lesson".
std::string State::line() const {
  std::vector<std::string> parts;
  if (teaching)
    parts.push_back(fmt::format("you are giving the user a {} lesson (their practice sentences and questions belong to it)",
                                target.empty() ? std::string("language") : target));
  if (offered) parts.push_back(fmt::format("you just offered to do {} for them", *offered));
  if (parts.empty()) return "";
  return fmt::format("Now: {}.", fmt::join(parts, "; "));
}

// Loads the learned examples and remembers where to save them. It never fails: an unreadable file
// is logged and the bank starts with an empty learned list. Indexing isn't started here.
void init(const std::filesystem::path& file) {
  std::vector<Example> list;
  std::error_code ec;
  // The error_code overload doesn't throw; a failed check counts as no file.
  if (std::filesystem::exists(file, ec)) {
    auto text = util::read_file(file);
    // A read error is turned into a parse result, so both kinds of failure take the same path
    // below. Moving the file aside preserves its content, since the next learn writes to this same
    // path.
    auto parsed = text ? parse_bank(*text) : Result<std::vector<Example>>(Err(text.error()));
    if (parsed) {
      list = std::move(*parsed);
    } else if (auto bad = util::move_aside(file)) {
      util::log("intent", "{} could not be read ({}); kept as {}", file.string(), parsed.error(), bad->string());
    } else {
      util::log("intent", "{} could not be read nor moved aside: {}", file.string(), bad.error());
    }
  }
  std::lock_guard lk(BANK);
  bank().learned = std::move(list);
  // Set even when the file doesn't exist yet, so the first learned example creates it.
  bank().path = file;
}

// Doesn't start the indexer itself; a later call to nearest or index_in_background does.
void set_embedder(const util::Slot<embedder::Embedder>& slot) {
  std::lock_guard lk(EMBEDDER_LOCK);
  EMBEDDER = slot;
}

// Records that a message belongs to an intent, saves the list and has the new text embedded. Blank
// or overlong text is ignored and still reported as success.
Status learn(std::string_view text, std::string_view intent) {
  std::string_view t = util::trim(text);
  if (t.empty() || util::char_count(t) > kMaxTextChars) return Ok();
  // The file is written outside the bank's lock, so the router's reads never
  // wait on the disk; learning runs one at a time, so writes keep their order.
  std::optional<std::filesystem::path> path;
  std::vector<Example> learned;
  {
    std::lock_guard lk(BANK);
    Bank& b = bank();
    // Teaching the same text again replaces its old intent and moves it to the newest place, so a
    // text never ends up with two learned intents through this function.
    std::erase_if(b.learned, [&](const Example& e) { return e.text == t; });
    b.learned.push_back({std::string(t), std::string(intent), "user"});
    // Drops the oldest entries from the front until kMaxLearned remain.
    if (b.learned.size() > kMaxLearned) b.learned.erase(b.learned.begin(), b.learned.end() - long(kMaxLearned));
    path = b.path;
    if (path) learned = b.learned;
  }
  // A failed write returns the error before indexing starts, but the example stays in memory and
  // already counts in queries.
  if (path) TRY_STATUS(save(*path, learned));
  index_in_background();
  return Ok();
}

// Starts the worker unless a run is already claimed. An example added during a run needs no second
// one as long as the loop is still looking, because it searches both lists afresh on each pass.
void index_in_background() {
  auto& ix = indexer();
  std::lock_guard lk(ix.m);
  if (INDEXING.exchange(true)) return;
  auto started = ix.worker.start("intent-index", [](std::stop_token stop) {
    index_loop(stop);
    // Runs after whichever return ends the loop, so a later call can start again.
    INDEXING.store(false);
  });
  if (!started) {
    util::log("intent", "indexer not started: {}", started.error());
    // The claim must be given back here, or no later call would ever try to start the indexer.
    INDEXING.store(false);
  }
}

bool indexing() { return INDEXING.load(); }

// Ranks the examples whose intent passes the filter. It compares vectors when the query and all
// candidates have one, and otherwise falls back to counting shared words. An empty filter function
// allows all intents.
Near nearest(std::string_view text, size_t k, const std::function<bool(std::string_view)>& allowed) {
  auto slot = embedder_slot();
  std::optional<std::vector<float>> query;
  if (slot) {
    // Never waits for the embedder: if the indexer or another user holds it, the query stays empty
    // and the word comparison answers instead.
    if (auto g = slot->try_lock(); g && !g->empty()) {
      if (auto v = (*g)->embed(text)) query = std::move(*v);
    }
  }
  auto ok = [&](const Example& e) { return !allowed || allowed(e.intent); };
  {
    std::lock_guard lk(BANK);
    Bank& b = bank();
    std::vector<Scored> cands;
    for (const auto& e : b.learned)
      if (ok(e)) cands.push_back({&e, 0});
    for (const auto& e : b.seeds) {
      if (!ok(e)) continue;
      // A learned example with exactly the same text hides the seed, so a user's correction isn't
      // contradicted by the built-in label.
      bool hidden = std::any_of(b.learned.begin(), b.learned.end(), [&](const Example& l) { return l.text == e.text; });
      if (!hidden) cands.push_back({&e, 0});
    }
    // One missing vector rules out this mode, since vector scores and word scores can't be ranked
    // together. With no candidates at all the test is true, and the result has no hits and no top
    // intent.
    bool vector_mode = query && std::all_of(cands.begin(), cands.end(),
                                            [&](const Scored& s) { return b.vectors.contains(s.e->text); });
    if (vector_mode) {
      // The small bonus lets a user's example win a near tie: 0.80 becomes 0.82 and passes a seed
      // at 0.81.
      for (auto& s : cands) s.score = dot(*query, b.vectors.at(s.e->text)) + (s.e->origin == "user" ? 0.02f : 0.0f);
      sort_scores(cands);
      Near n;
      n.by_vector = true;
      if (!cands.empty()) {
        n.top = cands[0].e->intent;
        // The margin is the lead over the best example of a different intent, not over the
        // runner-up. With reply 0.90, reply 0.85 and translate 0.70 it is 0.20. If only one intent
        // is present, it equals the top score.
        float other = 0;
        for (const auto& s : cands)
          if (s.e->intent != *n.top) {
            other = s.score;
            break;
          }
        n.margin = cands[0].score - other;
      }
      // Several hits may share an intent here, unlike in the word comparison below.
      for (size_t i = 0; i < cands.size() && i < k; ++i) n.hits.push_back({cands[i].e->text, cands[i].e->intent, cands[i].score});
      return n;
    }
  }

  bool wanted = false;
  if (slot) {
    auto g = slot->try_lock();
    // A busy slot counts as having an embedder, while a slot seen to be empty doesn't, because the
    // indexer would return at once. The guard is released before the start below.
    wanted = !g || !g->empty();
  }
  if (wanted) index_in_background();

  auto qwords = words(text);
  // BANK was released after the vector attempt, so the candidates are collected again; pointers
  // from the first pass may no longer be valid.
  std::lock_guard lk(BANK);
  Bank& b = bank();
  std::vector<Scored> cands;
  for (const auto* list : {&b.learned, &b.seeds})
    for (const auto& e : *list)
      if (ok(e)) cands.push_back({&e, 0});
  for (auto& s : cands) {
    auto cw = words(s.e->text);
    size_t hit = 0;
    for (const auto& w : qwords)
      if (std::find(cw.begin(), cw.end(), w) != cw.end()) ++hit;
    // Shared words divided by the root of both word counts, so long examples gain nothing from
    // length alone. "What time is it now" against "What time is it?" shares 4 words of 5 and 4: 4
    // / √20 ≈ 0.89. The minimum of 1 avoids dividing by zero when a text has no words.
    s.score = float(double(hit) / std::sqrt(double(std::max<size_t>(cw.size(), 1)) *
                                           double(std::max<size_t>(qwords.size(), 1))));
  }
  sort_scores(cands);
  Near n;
  std::vector<std::string_view> taken;
  for (const auto& s : cands) {
    if (n.hits.size() >= k) break;
    // Keeps only the best example of an intent, so the k hits show different intents. by_vector,
    // top and margin stay at their defaults, which tells callers that no vector decision was made.
    if (std::find(taken.begin(), taken.end(), s.e->intent) != taken.end()) continue;
    taken.push_back(s.e->intent);
    n.hits.push_back({s.e->text, s.e->intent, s.score});
  }
  return n;
}

// The comparison is exact and case-sensitive; an unknown intent gives false.
bool is_side(std::string_view intent) {
  for (std::string_view s : {"confirm", "add_term", "write_blog", "lesson_end", "create_note", "set_reminder",
                             "journal_note", "lesson_start", "remember_fact"})
    if (s == intent) return true;
  return false;
}

// Lists the hits in reverse, so the closest example comes last, nearest to whatever text follows
// the block. Line breaks inside an example become spaces to keep it on one line. Without hits only
// the heading is returned.
std::string examples_block(const Near& near) {
  std::string out = "Similar messages and their tool:\n";
  for (auto it = near.hits.rbegin(); it != near.hits.rend(); ++it)
    out += fmt::format("\"{}\" → {}\n", util::replace_all(it->text, "\n", " "), it->intent);
  return out;
}

// Returns a copy, so the caller can read it without holding BANK.
std::vector<Example> seeds() {
  std::lock_guard lk(BANK);
  return bank().seeds;
}

// Also a copy, ordered from oldest to newest; later learning doesn't change it.
std::vector<Example> learned() {
  std::lock_guard lk(BANK);
  return bank().learned;
}

}  // namespace intent

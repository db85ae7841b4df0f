// Tutor mode switches: explicit phrases at once, else (local model only) a
// three-token judgement of whether a message starts or ends a lesson.
#include <algorithm>
#include <array>
#include <span>

#include "assistant/buddy.h"
#include "assistant/buddy_jobs.h"
#include "util/text.h"

namespace buddy {

namespace {

// Matched as plain substrings of the lower-cased message, so an entry with a capital letter would
// never match. tutor_switch tries this list before kStart.
constexpr std::array<std::string_view, 13> kStop = {
    "thôi dạy",     "dừng dạy",         "ngừng dạy",       "thôi luyện",     "dừng luyện",
    "kết thúc buổi học", "không cần sửa lỗi", "đừng sửa lỗi", "stop teaching", "stop correcting",
    "stop the lesson", "end the lesson", "no more corrections"};

// A hit starts a lesson without asking the model. Some entries overlap kStop: "đừng sửa lỗi tiếng
// Anh" contains both "đừng sửa lỗi" and "sửa lỗi tiếng", which is why the order of the two checks
// matters.
constexpr std::array<std::string_view, 26> kStart = {
    "đóng vai giáo viên", "đóng vai giảng viên", "đóng vai thầy",     "đóng vai cô giáo", "làm giáo viên",
    "làm giảng viên",     "làm thầy giáo",       "làm cô giáo",       "dạy tôi tiếng",    "dạy mình tiếng",
    "dạy em tiếng",       "luyện tiếng",         "học tiếng anh với", "sửa lỗi tiếng",    "sửa tiếng anh cho",
    "be my teacher",      "be my tutor",         "english teacher",   "language teacher", "act as a teacher",
    "act as my teacher",  "teach me english",    "practice english",  "practise english", "correct my english",
    "correct my grammar"};

// Cheap gate in front of the model when no lesson is running. Entries may be stems: "practi"
// covers both practice and practise. The space ending "ôn " keeps it from matching inside "không".
constexpr std::array<std::string_view, 26> kLessonWords = {
    "học",    "dạy",   "luyện", "giáo viên", "giảng viên", "gia sư",    "kèm",       "ôn ",       "sửa lỗi",
    "sửa câu", "teach", "tutor", "teacher",   "lesson",     "practi",    "study",     "learn",     "lecturer",
    "correct my", "quiz", "improve my", "cải thiện", "giỏi tiếng", "bằng tiếng", "in english", "kiểm tra mình"};

constexpr std::string_view kClassifySystem = "You classify one chat message. Answer with exactly one word.";

// The labels must agree with the words offered in lesson_check_messages and the prefixes tested in
// lesson_answer. Here OTHER means that no lesson starts.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kStartExamples = {{
    {"Bạn làm gia sư tiếng Anh cho mình được không?", "LANGUAGE"},
    {"Luyện nói tiếng Trung với mình nhé", "LANGUAGE"},
    {"Let's practise French together.", "LANGUAGE"},
    {"Correct my English while we chat.", "LANGUAGE"},
    {"Dạy mình làm bánh mì", "OTHER"},
    {"Dịch câu này sang tiếng Nhật", "OTHER"},
    {"Mình đang học lái xe", "OTHER"},
    {"Teach me how to use Photoshop.", "OTHER"},
    {"Nhắc mình 8 giờ tối học bài", "OTHER"},
}};

// Used while a lesson runs, where OTHER ends it and LESSON changes nothing. A request for
// unrelated work is labelled OTHER even though it never mentions the lesson.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kStayExamples = {{
    {"thôi, hôm nay vậy là đủ rồi", "OTHER"},
    {"mai mình học tiếp nhé", "OTHER"},
    {"giờ giúp mình viết email cho khách", "OTHER"},
    {"Let's call it a day.", "OTHER"},
    {"Stop fixing my sentences, please.", "OTHER"},
    {"Give me another exercise.", "LESSON"},
    {"How do you say 'hóa đơn' in English?", "LESSON"},
    {"I goes to work by bus every day.", "LESSON"},
    {"hay quá, cảm ơn", "LESSON"},
}};

// The match is case-sensitive, so callers lower-case the text first.
bool contains_any(const std::string& s, std::span<const std::string_view> phrases) {
  return std::ranges::any_of(phrases, [&](std::string_view p) { return s.find(p) != std::string::npos; });
}

// The answer without anything but letters at its ends, upper-cased.
std::string answer_word(std::string_view out) {
  // Trimming the ends works on code points, so a multi-byte character is never cut in half.
  std::u32string s = util::decode_utf8(util::trim(out));
  // The range [b, e) shrinks from both ends: "**Other.**" becomes OTHER. An answer without letters
  // ends with b == e and gives an empty string, which lesson_answer turns into no decision.
  size_t b = 0, e = s.size();
  while (b < e && !util::is_alphabetic(s[b])) ++b;
  while (e > b && !util::is_alphabetic(s[e - 1])) --e;
  return util::to_upper(util::encode_utf8(std::u32string_view(s).substr(b, e - b)));
}

}  // namespace

// Stop phrases win over start phrases, so "thôi luyện tiếng Anh" gives false although "luyện
// tiếng" is a start phrase. An empty result means that no phrase matched and leaves the judgement
// to lesson_intent.
std::optional<bool> tutor_switch(std::string_view text) {
  std::string lower = util::to_lower(text);
  if (contains_any(lower, kStop)) return false;
  if (contains_any(lower, kStart)) return true;
  return std::nullopt;
}

// Builds the system line and a single user message holding definitions, examples and the text to
// judge. The running flag picks the question, the example table and the allowed answers together;
// mixing them would give words lesson_answer doesn't look for in that state.
std::pair<std::string, ChatMsg> lesson_check_messages(std::string_view text, bool running,
                                                      std::string_view target_lang) {
  std::string q;
  if (running) {
    q = fmt::format(
        "The assistant has been giving the user a {} lesson. Which kind is the user's next message?\n"
        "LESSON = part of the lesson: a sentence to check, an answer to an exercise, a question about words or "
        "grammar, asking for more practice, thanks or a reaction.\n"
        "OTHER = the user is done with the lesson: says to stop or finish studying, to stop correcting them, that "
        "it's enough for today, or asks for some other work.\n"
        "Examples:\n",
        target_lang);
  } else {
    q = fmt::format(
        "Which kind is this message to an AI assistant?\n"
        "LANGUAGE = the user asks to be taught a human language (English, Japanese, Chinese…): be their language "
        "teacher or tutor, practise speaking or writing it with them, correct their {} as a lesson.\n"
        "OTHER = anything else: learning a skill that is not a language (Excel, sales, cooking, software), "
        "translating something, a reminder, a question, talking about school or studies.\n"
        "Examples:\n",
        target_lang);
  }
  // Both tables have nine entries and therefore the same type, which lets one conditional
  // expression choose between them. Adding an example to just one would stop this from compiling.
  for (const auto& [example, label] : running ? kStayExamples : kStartExamples)
    q += fmt::format("\"{}\" → {}\n", example, label);
  q += fmt::format("\nMessage: \"{}\"\n", util::trim(text));
  q += running ? "Answer LESSON or OTHER." : "Answer LANGUAGE or OTHER.";
  return {std::string(kClassifySystem), ChatMsg{"user", std::move(q)}};
}

// Returns a value only when the lesson state should change: true to start, false to stop. The
// cheap checks come first, and a missing model, a prompt that can't be built or a failed
// generation leaves the state as it is.
std::optional<bool> lesson_intent(inference::LlamaInference* model, std::string_view text, bool running,
                                  std::string_view target_lang) {
  // A phrase settles the matter even when it changes nothing: "stop teaching" outside a lesson
  // returns empty here and never reaches the model.
  if (auto s = tutor_switch(text)) return *s != running ? s : std::nullopt;
  if (!model) return std::nullopt;
  // The gate applies only outside a lesson, because ending one may need no lesson word, as in
  // "Let's call it a day." The added spaces let a message that ends in "ôn" match the entry "ôn ".
  if (!running && !contains_any(fmt::format(" {} ", util::to_lower(text)), kLessonWords)) return std::nullopt;
  // Fitted as the chat is: a long message is shortened inside the question,
  // so the instructions around it and the closing "Answer …" stay whole.
  const std::string system = lesson_check_messages("", running, target_lang).first;
  auto prompt = render_fitted(*model, system, {ChatMsg{"user", std::string(text)}}, 3,
                              [&](std::vector<ChatMsg> kept, size_t) {
                                // The message list holds the raw text, and the question is wrapped
                                // around whatever text was kept. Passing the finished question in
                                // instead would let the shortening cut into the instructions.
                                for (auto& m : kept) m = lesson_check_messages(m.content, running, target_lang).second;
                                return kept;
                              });
  if (!prompt) return std::nullopt;
  // The generation call takes a cancel flag; nothing in this function sets it, so the three-token
  // limit is what keeps the call short.
  std::atomic<bool> cancel{false};
  auto out = model->generate_stream_on(2, *prompt, 3, cancel, 0.0f);
  if (!out) return std::nullopt;
  return lesson_answer(*out, running);
}

// Reads the model's word according to the state it was asked in. Anything unexpected gives an
// empty result, so an unclear answer neither starts nor ends a lesson.
std::optional<bool> lesson_answer(std::string_view out, bool running) {
  std::string word = answer_word(out);
  // A prefix is enough because three tokens may cut the word short: "LANGU" still counts as
  // LANGUAGE.
  if (!running) return word.size() > 3 && word.starts_with("LANG") ? std::optional(true) : std::nullopt;
  // LESSON needs no case of its own, since staying in the lesson is already the empty result.
  return word.size() >= 5 && word.starts_with("OTHER") ? std::optional(false) : std::nullopt;
}

}  // namespace buddy

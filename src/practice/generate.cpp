/*
 * Turns model output into practice tips and listening questions, and accepts only text that passes
 * fixed checks. A request goes either to the configured HTTP server through server_generate, or to
 * an in-process model through try_local, which takes the slot and hands the model to
 * local_generate. Both return raw text, which clean_tip or parse_question then reduces to a usable
 * value or to none. The only state shared between calls is the model slot, which is tried and
 * never waited for, so a busy model yields no text instead of a delay.
 */
#include "practice/generate.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <vector>

#include "practice/day_builder.h"
#include "practice/text.h"
#include "runtimes/inference.h"
#include "translate/vllm_client.h"
#include "translate/vllm_translate.h"
#include "util/log.h"
#include "util/record.h"
#include "util/tasks.h"
#include "util/text.h"

namespace practice {

namespace {
constexpr util::Field<LlmCfg> kLlmCfgFields[] = {
    util::read_only<&LlmCfg::backend>("backend"),
    util::read_only<&LlmCfg::server_url>("serverUrl"),
    util::read_only<&LlmCfg::server_model>("serverModel"),
};
}  // namespace

Result<LlmCfg> LlmCfg::from_json(const Json& j) {
  return util::read_record(j, kLlmCfgFields, {.expected = "struct LlmCfg", .key_in_errors = true});
}

// The system message asks for at most two short sentences with the English phrases in double
// quotes. clean_tip relies on both: it cuts at the second sentence end and uses the quotes to tell
// which punctuation belongs to a quoted phrase.
std::pair<std::string, std::string> tip_prompt(std::string_view vi, std::string_view said, std::string_view natural) {
  std::string system =
      "Bạn là người hướng dẫn nói tiếng Anh cho người Việt đi làm. Trả lời bằng tiếng Việt, tối đa 2 câu ngắn, thân "
      "thiện. Đặt cụm tiếng Anh trong dấu ngoặc kép. Không chào hỏi, không dùng markdown.";
  std::string user = fmt::format(
      "Người học muốn nói (tiếng Việt): \"{}\"\nHọ đã nói bằng tiếng Anh: \"{}\"\nMột cách nói tự nhiên: \"{}\"\n\n"
      "Nếu câu của họ sai ngữ pháp, sai trật tự từ hoặc dùng từ chưa tự nhiên: chỉ ra đúng cụm sai và cách sửa, dạng "
      "\"cụm sai\" → \"cụm đúng\", kèm lý do ngắn. Nếu câu của họ đã đúng và tự nhiên: khen ngắn gọn rồi gợi ý một "
      "cách nói khác. Không lặp lại cả câu mẫu.",
      vi, said, natural);
  return {std::move(system), std::move(user)};
}

// Strips the markdown, unwraps a fully quoted reply, refuses replies that look like markup or
// JSON, then copies characters up to the second sentence end. An empty reply gives none, so the
// empty text server_generate returns for an unexpected answer is handled here.
std::optional<std::string> clean_tip(std::string_view raw) {
  std::string s = util::replace_all(raw, "**", "");
  std::erase_if(s, [](char c) { return c == '*' || c == '#'; });
  std::string t(util::trim(s));
  // The outer quotes go only when they are the sole pair. A tip such as "go home" → "went home"
  // also starts and ends with a quote, but it holds four of them and keeps them all.
  if (t.size() > 2 && t.front() == '"' && t.back() == '"' && std::count(t.begin(), t.end(), '"') == 2)
    t = std::string(util::trim(std::string_view(t).substr(1, t.size() - 2)));
  if (t.empty() || t.find('<') != std::string::npos || t.find("{\"") != std::string::npos) return std::nullopt;

  std::u32string out;
  bool quoted = false, one_end = false;
  // Walks code points rather than bytes, so the length limit can't split a Vietnamese letter. A
  // stop, exclamation or question mark inside quotes doesn't end a sentence, because a quoted
  // phrase may carry its own.
  for (char32_t c : util::decode_utf8(t)) {
    out += c;
    if (c == '"') {
      quoted = !quoted;
    } else if (c == U'\u201C') {
      quoted = true;
    } else if (c == U'\u201D') {
      quoted = false;
    } else if (!quoted && (c == '.' || c == '!' || c == '?')) {
      // The mark was already appended above, so the second sentence keeps its final punctuation.
      if (one_end) break;
      one_end = true;
    }
    // Text without two sentence ends is cut at 320 characters, and the ellipsis makes 321.
    if (out.size() >= 320) {
      out += U'\u2026';
      break;
    }
  }
  std::string tip = util::trimmed(util::encode_utf8(out));
  if (util::char_count(tip) < 8) return std::nullopt;
  return tip;
}

// The lock is dropped on return, so the answer may be out of date by the time of the next call.
// try_local therefore tests the slot again for itself.
bool loaded(const LlamaSlot& slot) {
  auto g = slot.try_lock();
  if (!g) return true;  // busy, or left failed by its holder
  return !g->empty();
}

Result<std::string> server_generate(const LlmCfg& cfg, std::string_view system, std::string_view user,
                                    uint32_t max_tokens, double temperature) {
  // An empty base means that no server is configured, and it fails here before a client is made.
  std::string_view base = commands::vllm_base(cfg.server_url);
  if (base.empty()) return Err("no server");
  commands::VllmClient client = TRY(commands::vllm_client_for(base, 60));
  std::string model = TRY(commands::resolve_vllm_model(client, base, cfg.server_model));
  Json body;
  body["max_tokens"] = max_tokens;
  body["messages"] = Json::array({Json{{"role", "system"}, {"content", system}}, Json{{"role", "user"}, {"content", user}}});
  body["model"] = model;
  body["temperature"] = temperature;
  auto r = client.post_json(fmt::format("{}/chat/completions", base), body);
  if (!r) return Err(r.error().message);
  auto j = commands::parse_reply(r->body);
  if (!j) return std::unexpected(std::move(j.error()));
  // Each level is checked before it is read, since the reply comes from outside. A reply that
  // parses but lacks choices[0].message.content gives an empty string, not an error.
  if (j->is_object())
    if (auto ch = j->find("choices"); ch != j->end() && ch->is_array() && !ch->empty() && (*ch)[0].is_object())
      if (auto msg = (*ch)[0].find("message"); msg != (*ch)[0].end() && msg->is_object())
        if (auto c = msg->find("content"); c != msg->end() && c->is_string()) return c->get<std::string>();
  return std::string();
}

Result<std::string> local_generate(inference::LlamaInference& model, std::string_view system, std::string_view user,
                                   uint32_t max_tokens, const std::optional<std::string>& grammar,
                                   float temperature) {
  std::vector<inference::ChatMessage> messages{{"user", std::string(user)}};
  std::optional<inference::Prompt> prompt = model.chat_prompt(system, messages);
  if (!prompt) {
    // When chat_prompt gives no prompt, the turns are laid out by hand with im_start and im_end
    // markers. The markers go in through markup() and the caller's words through text(), which
    // keeps the two apart.
    inference::Prompt p;
    p.markup("<|im_start|>system\n").text(system).markup("<|im_end|>\n<|im_start|>user\n").text(user);
    p.markup("<|im_end|>\n<|im_start|>assistant\n");
    prompt = std::move(p);
  }
  // Nothing sets this flag and the callback returns true for each piece, so the length of the run
  // is bounded by max_tokens.
  std::atomic<bool> cancel{false};
  return model.generate_stream_with(*prompt, max_tokens, grammar, cancel, [](std::string_view) { return true; },
                                    temperature);
}

std::optional<std::string> try_local(const LlamaSlot& slot, std::string_view system, std::string_view user,
                                     uint32_t max_tokens, const std::optional<std::string>& grammar,
                                     float temperature) {
  // The guard lives as long as the lambda, so the slot stays held for the whole generation. A busy
  // or empty slot and a failed generation all end as an empty optional; only the failed generation
  // is logged.
  auto r = util::run_blocking([&]() -> Result<std::optional<std::string>> {
    auto g = slot.try_lock();
    if (!g || g->empty()) return std::optional<std::string>();
    auto text = local_generate(**g, system, user, max_tokens, grammar, temperature);
    if (!text) {
      util::log_line("practice", fmt::format("llm: {}", text.error()));
      return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(*text));
  });
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<Question> parse_question(std::string_view output, std::string_view passage, std::string_view seed) {
  // Takes the span from the first opening brace to the last closing one, so that prose or code
  // fences around the object do no harm.
  size_t open = output.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = output.rfind('}');
  if (close == std::string_view::npos || close < open) return std::nullopt;
  auto j = util::parse_json(output.substr(open, close - open + 1));
  if (!j || !j->is_object()) return std::nullopt;
  auto q = j->find("question");
  auto opts = j->find("options");
  auto ans = j->find("answer");
  if (q == j->end() || !q->is_string() || opts == j->end() || !opts->is_array() || ans == j->end() ||
      !(ans->is_number_unsigned() || (ans->is_number_integer() && ans->get<int64_t>() >= 0)))
    return std::nullopt;
  std::string prompt = util::trimmed(q->get<std::string>());
  std::vector<std::string> options;
  for (const auto& o : *opts) {
    if (!o.is_string()) continue;
    std::string_view s = util::trim(o.get_ref<const std::string&>());
    while (s.ends_with('.')) s.remove_suffix(1);
    options.emplace_back(s);
  }
  uint64_t answer = ans->get<uint64_t>();
  size_t words = text::word_count(prompt);
  // The bound on answer must hold before options[answer] is read below. It counts from 0, so 2 is
  // the last valid value for three options.
  if (prompt.empty() || words < 3 || words > 20 || !prompt.ends_with('?') || !text::looks_english(prompt) ||
      answer > 2 || options.size() != 3)
    return std::nullopt;
  // Options that share a key count as duplicates, even when their spelling differs. As the keys
  // differ, the texts differ too, which the search for the right option after the shuffle depends
  // on.
  std::set<std::string> keys;
  for (const auto& o : options) {
    if (o.empty() || text::word_count(o) > 10 || !keys.insert(text::key(o)).second) return std::nullopt;
  }
  // A copy, because the shuffle below moves the strings around and a reference would end up on
  // another option.
  const std::string right = options[answer];
  const float right_cov = text::coverage(right, passage);
  // At least half of the right option must be covered by the passage. An option with no content
  // words can't be measured this way and passes.
  if (!text::content(right).empty() && right_cov < 0.5f) return std::nullopt;
  // Refuses a question whose wrong option is fully covered by the passage while the marked one
  // isn't. With coverage 0.6 for the marked option and 1.0 for another, the result is none.
  for (size_t i = 0; i < 3; ++i)
    if (i != answer && text::coverage(options[i], passage) >= 0.99f && right_cov < 0.99f) return std::nullopt;
  // The same seed gives the same order, so parsing the same output again puts the answer at the
  // same index.
  Rng rng = Rng::seeded(seed);
  rng.shuffle(options);
  Question out;
  out.prompt = std::move(prompt);
  // Must run before options is moved into the result on the next line.
  out.answer = static_cast<uint64_t>(std::find(options.begin(), options.end(), right) - options.begin());
  out.options = std::move(options);
  out.source = "llm";
  return out;
}

}  // namespace practice

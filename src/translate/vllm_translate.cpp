/*
 * Sends subtitle text and transcripts to an OpenAI-compatible chat endpoint and turns the replies
 * into plain strings. The three text functions follow one path: strip the base URL, get a client
 * and a model name, build a system prompt, fill a body with chat_body, let apply_vllm_options
 * adjust it, and post it through chat. Translations and their improvements then pass through
 * clean_translation, while summaries do not. The reachability check and the model list use a GET
 * on "/models" instead. No state is kept here between calls; failures travel back as Err, except
 * in check_vllm, which folds them into false.
 */
#include "translate/vllm_translate.h"

#include <algorithm>

#include "knowledge/lookup.h"
#include "translate/prompts.h"
#include "translate/vllm_client.h"
#include "util/http_status.h"
#include "util/json.h"
#include "util/text.h"

namespace commands {

namespace {

constexpr size_t kSummaryChars = 4000;

// The temperature arrives as Json, so a caller can send the integer 0 or the fraction 0.3 and the
// number keeps its type in the request.
util::Json chat_body(std::string_view model, std::string system, std::string_view user, uint64_t max_tokens,
                     util::Json temperature) {
  util::Json body = util::Json::object();
  body["model"] = model;
  body["messages"] = util::Json::array({
      util::Json{{"role", "system"}, {"content", std::move(system)}},
      util::Json{{"role", "user"}, {"content", user}},
  });
  body["max_tokens"] = max_tokens;
  body["temperature"] = std::move(temperature);
  return body;
}

// POSTs a chat body; the trimmed content of the first choice, "" when the
// answer has none.
Result<std::string> chat(const VllmClient& client, std::string_view base, const util::Json& body) {
  auto r = client.post_json(fmt::format("{}/chat/completions", base), body);
  // No complete reply came back. An error status, if one was received, outranks the reason the
  // read failed; after that, in_body separates a broken reply ("Parse") from a failed request.
  if (!r) {
    // An error status whose body cannot be read reports an empty body.
    if (is_error_status(r.error().status)) return Err(status_error(r.error().status, ""));
    if (r.error().in_body) return Err("Parse: {}", r.error().message);
    return Err("LLM request: {}", r.error().message);
  }
  if (is_error_status(r->status)) return Err(status_error(r->status, r->body));
  auto j = parse_reply(r->body);
  if (!j) return Err("Parse: {}", j.error());
  // From here each level is type-checked before it is entered, so valid JSON of another shape
  // gives "" and not an error. Of the callers, only summarize_srt turns that "" into a failure.
  if (!j->is_object()) return std::string();
  auto choices = j->find("choices");
  if (choices == j->end() || !choices->is_array() || choices->empty()) return std::string();
  const auto& first = (*choices)[0];
  if (!first.is_object()) return std::string();
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return std::string();
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return std::string();
  // The trimmed view points into j, which dies on return, so the text is copied out.
  return std::string(util::trim(content->get_ref<const std::string&>()));
}

// A label before a colon: short, one word, and with a letter in it, so a
// leading time or number ("12:30") is kept.
bool is_label(std::string_view before) {
  // Nothing before the colon means the answer starts with it, and the stray colon is dropped like
  // a label.
  if (before.empty()) return true;
  // The limit counts UTF-8 bytes, not characters: "Translation" is 11, while a word in a two-byte
  // script reaches the limit after seven letters.
  if (before.size() > 15) return false;
  if (before.find_first_of(" .,\n") != std::string_view::npos) return false;
  for (char32_t c : util::decode_utf8(before))
    if (util::is_letter(c)) return true;
  return false;
}

}  // namespace

// The result is a view into `url`, which must outlive it. Callers append "/models" or
// "/chat/completions", so a slash left here would be doubled.
std::string_view vllm_base(std::string_view url) { return util::trim_any_end(url, "/"); }

uint64_t translation_max_tokens(std::string_view text) {
  uint64_t words = 0;
  bool in_word = false;
  for (char32_t c : util::decode_utf8(text)) {
    bool space = util::is_space(c);
    // A word is counted at its first non-space character, so runs of spaces add nothing.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  // 8 words or fewer give 40, 20 words give 100, and 60 or more give 300. Empty text counts as one
  // word and also gets 40.
  return std::clamp<uint64_t>(5 * std::max<uint64_t>(words, 1), 40, 300);
}

std::string clean_translation(std::string_view raw, std::string_view source) {
  std::string_view t = util::trim(raw);
  // Only the first colon is looked at. "Translation: Hola" becomes "Hola"; "Well, yes: no" stays
  // whole because of the comma and space.
  if (auto colon = t.find(':'); colon != std::string_view::npos && is_label(t.substr(0, colon)))
    t = util::trim(t.substr(colon + 1));

  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < t.size();) {
    size_t end = t.find('\n', pos);
    if (end == std::string_view::npos) end = t.size();
    auto line = util::trim(t.substr(pos, end - pos));
    if (!line.empty()) lines.push_back(line);
    // Steps past the line break; after the last line this lands beyond the end and stops the loop.
    pos = end + 1;
  }
  // A single line is kept even when it equals the source, as a name may, because dropping it would
  // leave nothing.
  if (lines.size() >= 2) {
    std::string first = util::to_lower(lines[0]);
    // With source "Hello", "Original: Hello" has already lost its label and matches by equality.
    // "Original text: Hello" has a space before the colon, so it kept its label and is caught by
    // the prefix instead.
    bool echo = util::equals_ignore_ascii_case(lines[0], util::trim(source)) || first.starts_with("original") ||
                first.starts_with("source") || first.starts_with("rough");
    if (echo) {
      std::string out;
      // The remaining lines are joined from their trimmed views, so blank lines between them
      // disappear. Without an echo, the text keeps its inner spacing.
      for (size_t i = 1; i < lines.size(); ++i) {
        if (i > 1) out += '\n';
        out += lines[i];
      }
      return out;
    }
  }
  return std::string(t);
}

Result<std::string> translate_segment_vllm(std::string_view text, std::string_view source_lang,
                                           std::string_view target_lang, std::string_view /*context*/,
                                           std::string_view category, std::string_view vllm_url,
                                           std::string_view vllm_model) {
  std::string_view base = vllm_base(vllm_url);
  note_key_base(base);
  VllmClient client = TRY(vllm_client(60));
  std::string model = TRY(resolve_vllm_model(client, base, vllm_model));

  knowledge::Lookup known = knowledge::lookup(text, source_lang, target_lang, category);
  // A stored translation is returned as it is, with no chat request and no cleaning.
  if (known.exact) return *known.exact;

  VllmOptions opts = vllm_options();
  std::string system;
  // A prompt of nothing but spaces counts as unset and selects the built-in one.
  if (!util::trim(opts.system_prompt).empty()) {
    system = util::replace_all(opts.system_prompt, "{source}", source_lang);
    system = util::replace_all(system, "{target}", target_lang);
    system = util::replace_all(system, "{category}", category);
  } else {
    system = prompts::vllm_translate_system_prompt(source_lang, target_lang, category);
  }
  // Appended after the branch, so a custom prompt gets the glossary too.
  system += prompts::glossary_block(known.pairs);

  util::Json body = chat_body(model, std::move(system), text, translation_max_tokens(text), 0);
  // Runs after the body is filled, so the word-based budget is a default that the options may
  // change.
  apply_vllm_options(body);
  std::string answer = TRY(chat(client, base, body));
  return clean_translation(answer, text);
}

Result<std::string> optimize_segment(std::string_view source, std::string_view rough, std::string_view source_lang,
                                     std::string_view target_lang, std::string_view category,
                                     std::string_view vllm_url, std::string_view vllm_model) {
  std::string_view base = vllm_base(vllm_url);
  note_key_base(base);
  VllmClient client = TRY(vllm_client(60));
  std::string model = TRY(resolve_vllm_model(client, base, vllm_model));

  // {2} sits directly before the last rule's dash, so a non-empty category hint must end with its
  // own line break.
  std::string system = fmt::format(
      "You are a professional subtitle translator from {0} to {1}.\n"
      "You receive the original subtitle and a rough machine translation.\n"
      "Rules:\n"
      "- Translate EVERY word — never drop, summarize, or paraphrase\n"
      "- Subtitles are speech fragments; incomplete sentences are normal — preserve them\n"
      "- Fix errors in the rough translation while keeping all content\n"
      "- Keep technical terms, proper nouns, and brand names as written\n"
      "{2}- Output ONLY the improved {1} translation — no labels, no explanations",
      source_lang, target_lang, prompts::category_hint(category, target_lang));
  // Models may repeat these labels; clean_translation is given `source` so it can recognise a
  // repeated original line.
  std::string user = fmt::format("Original: {}\nRough: {}", source, rough);

  util::Json body = chat_body(model, std::move(system), user, 256, 0.3);
  apply_vllm_options(body);
  std::string answer = TRY(chat(client, base, body));
  return clean_translation(answer, source);
}

Result<std::string> summarize_srt(std::string_view text, std::string_view target_lang, std::string_view vllm_url,
                                  std::string_view vllm_model) {
  std::string_view base = vllm_base(vllm_url);
  note_key_base(base);
  VllmClient client = TRY(vllm_client(120));
  std::string model = TRY(resolve_vllm_model(client, base, vllm_model));

  std::string system = fmt::format(
      "You are a helpful assistant. Summarize the following video transcript in {}.\n"
      "Write a concise summary (3–5 sentences) covering the main topics and key points.\n"
      "Output ONLY the summary — no labels, no headers, no explanations.",
      target_lang);

  constexpr uint64_t kMaxTokens = 400;
  util::Json body = chat_body(model, std::move(system), util::first_chars(text, kSummaryChars), kMaxTokens, 0.3);
  apply_vllm_options(body);
  // Summaries keep their own budget whatever the options say.
  body["max_tokens"] = kMaxTokens;
  std::string answer = TRY(chat(client, base, body));
  if (answer.empty()) return Err("Empty summary returned by model");
  // Returned without clean_translation, which could cut a genuine first line beginning with
  // "Source".
  return answer;
}

bool check_vllm(std::string_view vllm_url) {
  note_key_base(vllm_base(vllm_url));
  auto client = vllm_client(3);
  if (!client) return false;
  // Only the status matters, so the body is never read.
  auto r = client->get(fmt::format("{}/models", vllm_base(vllm_url)), BodyRead::never);
  return r && r->status >= 200 && r->status <= 299;
}

Result<std::vector<std::string>> list_vllm_models(std::string_view vllm_url) {
  std::string_view base = vllm_base(vllm_url);
  note_key_base(base);
  VllmClient client = TRY(vllm_client(10));
  // An error status is answered from the headers alone.
  auto r = client.get(fmt::format("{}/models", base), BodyRead::on_success);
  if (!r) {
    if (r.error().in_body) return Err("Parse: {}", r.error().message);
    return Err("Cannot reach LLM endpoint at {}: {}", base, r.error().message);
  }
  if (r->status < 200 || r->status > 299) return Err("HTTP {}", http::status_text(r->status));
  auto j = parse_reply(r->body);
  if (!j) return Err("Parse: {}", j.error());
  std::vector<std::string> ids;
  // A 2xx reply of another shape gives an empty list, not an error; entries without a string id
  // are skipped.
  if (!j->is_object()) return ids;
  auto data = j->find("data");
  if (data == j->end() || !data->is_array()) return ids;
  for (const auto& item : *data)
    if (item.is_object())
      if (auto id = item.find("id"); id != item.end() && id->is_string()) ids.push_back(id->get<std::string>());
  return ids;
}

}  // namespace commands

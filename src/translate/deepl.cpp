/*
 * Sends single texts to DeepL over HTTP and turns each reply into trimmed text or an error. Both
 * translation calls map the languages to DeepL codes, derive the base address from the key, open a
 * client and hand the reply to translation_of. A plain translation also asks the knowledge store,
 * which may answer outright or supply pairs for the request. If DeepL refuses the glossary, it is
 * dropped from the shared DEEPL_GLOSSARIES and the text is sent once more without it.
 */
#include "translate/deepl.h"

#include <algorithm>
#include <chrono>

#include "knowledge/lookup.h"
#include "translate/deepl_client.h"
#include "translate/deepl_glossary.h"
#include "translate/vllm_client.h"
#include "util/http_status.h"
#include "util/log.h"
#include "util/text.h"

namespace commands {

namespace {

using util::Json;

constexpr std::chrono::seconds kTranslateTimeout{30};
constexpr std::chrono::seconds kCheckTimeout{10};

// Views only, so the storage of the codes must outlive this.
struct Codes {
  std::string_view source, target;
};

Result<Codes> codes_for(std::string_view source_lang, std::string_view target_lang) {
  auto s = deepl_source_code(source_lang);
  if (!s) return Err("{} is not supported by DeepL", source_lang);
  auto t = deepl_target_code(target_lang);
  if (!t) return Err("{} is not supported by DeepL", target_lang);
  return Codes{*s, *t};
}

// The text goes as a list of one, which is why translation_of reads just the first entry of the
// reply.
Json translate_body(std::string_view text, Codes codes) {
  Json body = Json::object();
  body["text"] = Json::array({text});
  body["source_lang"] = codes.source;
  body["target_lang"] = codes.target;
  return body;
}

// The reply of /translate, read the same way for translation and optimisation.
Result<std::string> translation_of(const Result<http::Response>& r) {
  if (!r) return Err("DeepL request: {}", r.error());
  if (r->status < 200 || r->status > 299) return Err("DeepL HTTP {}: {}", deepl_status_text(r->status), r->body);
  auto j = parse_reply(r->body);
  if (!j) return Err("Parse: {}", j.error());
  // Stays empty when the reply has another shape, so a missing list, a text that is no string and
  // a blank translation all end in the same error. It points into `j` and is copied before `j`
  // goes.
  std::string_view text;
  if (j->is_object())
    if (auto tr = j->find("translations"); tr != j->end() && tr->is_array() && !tr->empty()) {
      const auto& first = (*tr)[0];
      if (first.is_object())
        if (auto t = first.find("text"); t != first.end() && t->is_string())
          text = t->get_ref<const std::string&>();
    }
  text = util::trim(text);
  if (text.empty()) return Err("DeepL returned empty translation");
  return std::string(text);
}

// DeepL's answer when the glossary named in the request no longer exists
// (deleted on the account, or the key now belongs to another account).
bool glossary_refused(const Result<http::Response>& r) {
  // A request that got no reply says nothing about the glossary, so it is not retried. A 400 can
  // have other causes and counts only if its body mentions a glossary.
  if (!r) return false;
  if (r->status == 404) return true;
  return r->status == 400 && util::to_lower(r->body).find("glossary") != std::string::npos;
}

}  // namespace

Result<std::string> translate_segment_deepl(std::string_view text, std::string_view source_lang,
                                            std::string_view target_lang, std::string_view api_key,
                                            std::optional<std::string_view> category) {
  Codes codes = TRY(codes_for(source_lang, target_lang));
  std::string base = deepl_base(api_key);
  DeeplClient client = TRY(deepl_client(api_key, base, kTranslateTimeout));
  std::string_view cat = category.value_or("");

  knowledge::Lookup lk = knowledge::lookup(text, source_lang, target_lang, cat);
  // Checked after the codes and the client, so an unsupported language is an error even where the
  // memory holds the text.
  if (lk.exact) return *lk.exact;
  // The first `terms` pairs are the user's terms, the rest similar corrections: with 5 pairs and 2
  // terms, 0 and 1 are terms and 2 to 4 corrections. The minimum keeps the loops below inside the
  // list.
  size_t terms = std::min<size_t>(lk.terms_used, lk.pairs.size());

  std::optional<GlossaryRef> glossary;
  if (terms > 0) glossary = deepl_glossary(client, base, source_lang, target_lang, codes.source, codes.target, cat);

  // Terms are written into the context only when no glossary carries them, as one line such as
  // "cat" = "mèo"; "dog" = "chó". Corrections follow in both cases, one per line. Pass true only
  // when `glossary` is set, since its id is read.
  auto body_for = [&](bool with_glossary) {
    std::vector<std::string> lines;
    if (terms > 0 && !with_glossary) {
      std::string line;
      for (size_t i = 0; i < terms; ++i) {
        if (i) line += "; ";
        line += fmt::format("\"{}\" = \"{}\"", lk.pairs[i].first, lk.pairs[i].second);
      }
      lines.push_back(std::move(line));
    }
    for (size_t i = terms; i < lk.pairs.size(); ++i)
      lines.push_back(fmt::format("{} → {}", lk.pairs[i].first, lk.pairs[i].second));
    Json body = translate_body(text, codes);
    if (with_glossary) body["glossary_id"] = glossary->id;
    if (!lines.empty()) {
      std::string context;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (i) context.push_back('\n');
        context += lines[i];
      }
      body["context"] = std::move(context);
    }
    return body;
  };

  std::string url = fmt::format("{}/translate", base);
  auto r = client.post_json(url, body_for(glossary.has_value()));
  if (glossary && glossary_refused(r)) {
    // A remembered glossary that is gone: forget it, so the next segment
    // syncs again, and send this one's terms as context.
    util::log("deepl", "glossary {} is gone; translating without it", util::escape_control(glossary->id));
    DEEPL_GLOSSARIES.evict(glossary->name, glossary->id);
    // The only retry: whatever comes back now is the final answer.
    r = client.post_json(url, body_for(false));
  }
  return translation_of(r);
}

// Works from the two texts alone, without the knowledge store or a glossary. A blank rough
// translation is left out of the request.
Result<std::string> optimize_segment_deepl(std::string_view source, std::string_view rough,
                                           std::string_view source_lang, std::string_view target_lang,
                                           std::string_view api_key) {
  Codes codes = TRY(codes_for(source_lang, target_lang));
  std::string base = deepl_base(api_key);
  DeeplClient client = TRY(deepl_client(api_key, base, kTranslateTimeout));
  Json body = translate_body(source, codes);
  if (!util::trim(rough).empty()) body["context"] = rough;
  return translation_of(client.post_json(fmt::format("{}/translate", base), body));
}

// A blank key fails before any request. The usage query translates nothing, and every status
// outside 200 to 299 gives the same message with its own status text.
Result<Json> check_deepl(std::string_view api_key) {
  if (util::trim(api_key).empty()) return Err("API key is empty");
  std::string base = deepl_base(api_key);
  DeeplClient client = TRY(deepl_client(api_key, base, kCheckTimeout));
  auto r = client.get(fmt::format("{}/usage", base));
  if (!r) return Err("DeepL: {}", r.error());
  if (r->status < 200 || r->status > 299)
    return Err("HTTP {}: invalid key or quota exceeded", deepl_status_text(r->status));
  auto j = parse_reply(r->body);
  if (!j) return Err("Parse: {}", j.error());
  return std::move(*j);
}

}  // namespace commands

/*
 * Builds prompt text by laying fragments end to end, so each fragment must end where the next can
 * begin. category_hint supplies the subject line that each prompt builder places among its
 * instructions, and wrap_hunyuan or the Gemma constants add the turn markers around the result.
 * The builders put the opening markers first and record their byte length, which stays correct
 * only while nothing is inserted before them. No state is held here; a custom category is looked
 * up in the knowledge store at each call.
 */
#include "translate/prompts.h"

#include <array>

#include <fmt/format.h>

#include "knowledge/edits.h"
#include "util/text.h"

namespace prompts {

namespace {

// Both views point at string literals, so a row owns nothing and stays valid for the whole run.
struct Hint {
  std::string_view key;
  std::string_view text;
};

// Texts carry no line feed of their own because category_hint appends it. Keep the array size
// equal to the number of rows: a spare row would have an empty key, match an empty category and
// yield a lone line feed instead of no hint.
constexpr std::array<Hint, 13> kHints{{
    {"everyday",
     "This is casual everyday conversation. Translate the way people actually talk — natural, relaxed and idiomatic, keeping slang, jokes and emotion rather than a stiff literal rendering."},
    {"business",
     "This is business / marketing / workplace communication. Keep it natural and professional, with idiomatic business phrasing (stakeholder, deadline, KPI, roadmap, follow up). Keep product, company and brand names as written."},
    {"programming",
     "This is software engineering / programming content. Use precise, idiomatic technical terminology (e.g. function, variable, loop, compiler, thread, API, repository, commit). Never translate code, keywords, identifiers, function/variable names, file paths, or command-line snippets — keep them exactly as written."},
    {"medical",
     "This is medical / healthcare content. Use standard clinical terminology (diagnoses, symptoms, drug names, dosages, procedures, anatomy) as a physician would write it. Keep drug names, dosages, units and lab values exactly as written; never soften or omit risks."},
    {"legal",
     "This is legal content (contracts, terms, regulations). Use precise legal terminology and the formal register of the target legal system; translate obligations (shall/must/may) consistently, keep party names, article/clause numbers, dates and amounts exactly."},
    {"finance",
     "This is finance / accounting / investment content. Use standard financial terminology (revenue, EBITDA, liabilities, equity, yield, hedge, accrual…). Keep tickers, figures, currencies, percentages and dates exactly as written."},
    {"academic",
     "This is academic / scientific writing. Use the formal register and standard scientific terminology of the field; keep citations, formulas, variable names and units unchanged."},
    {"gaming",
     "This is video-game content (UI, quests, dialogue, patch notes). Use the terms players of the target language actually use; keep character, item and skill names consistent, and keep placeholders like {0}, %s, <color> tags exactly."},
    {"travel",
     "This is travel / hospitality content (directions, bookings, menus, signs). Keep it short, clear and polite; keep place names, addresses, times and prices as written."},
    {"art",
     "This is fine art / graphic design / 3D content. Use accurate, industry-standard terminology for composition, color theory, lighting, sculpting, texturing and rendering (e.g. chiaroscuro, hex/RGB values, topology, UV unwrap, subdivision, render passes, brush/layer/mask). Keep software and tool names exactly as written (ZBrush, Blender, Photoshop, Substance Painter, etc.)."},
    {"mechanical",
     "This is mechanical engineering / CNC / machining content. Use precise engineering terminology for tolerances, fits, gears, threads, torque, materials and manufacturing processes (e.g. GD&T, dimension/tolerance, spur/helical gear, thread pitch, tensile strength, CAD, milling, turning, tooling). Keep units and standard names as written."},
    {"electronics",
     "This is electronics / circuit design content. Use precise terminology for components, signals and measurements (e.g. resistor, capacitor, PCB, voltage/current/impedance, microcontroller, datasheet, oscilloscope, GPIO, PWM). Keep part numbers, component names and units exactly as written."},
    {"billiards",
     "This is billiards / pool / snooker content. Use accurate cue-sports terminology (e.g. cue ball, rack, break, English/spin, bank shot, cushion/rail, cut angle, safety, draw/follow, bridge, chalk). Keep shot and technique names precise and idiomatic in the target language rather than translated literally."},
}};

// Cue-sports terms Vietnamese players use, where literal renderings go wrong.
constexpr std::array<std::string_view, 8> kVietnameseCueSports{
    R"~(Vietnamese cue-sports glossary — always use these exact terms, never a literal or generic translation:)~",
    R"~(- "ball" → "quả bi" (never "quả bóng"))~",
    R"~(- "cushion"/"rail" → "băng")~",
    R"~(- "three-cushion" (carom) → "bida 3 băng"; "one-cushion" → "1 băng")~",
    R"~(- "diamond system" (aim/start/finish numbers) → "hệ thống kim cương" — players call its numbers "bộ số" ("bộ số 3 băng"))~",
    R"~(- "bridge" (hand bridge) → "cầu tay"; "open bridge" → "cầu tay mở")~",
    R"~(- a thin cut shot → phrase it as "chia quả bi thành nhiều lát mỏng", never "cắt viên đá thành những lát mỏng")~",
    R"~(- referring back to an earlier lesson ("presented earlier"/"first presented") → "trình bày ở bài trước", never "trình bày lần đầu")~",
};

// Splits one list by position: the first terms_used pairs are binding terms, the rest are approved
// translations. With 5 pairs and terms_used 2, pairs 0 and 1 go under the first heading and pairs
// 2 to 4 under the second. A heading with no pairs is left out, and each line ends in a line feed
// so that text following the block starts on its own line.
std::string knowledge_block(const std::vector<Pair>& pairs, size_t terms_used) {
  std::string out;
  // Clamping keeps the first loop inside the list: terms_used 9 with 5 pairs makes all five terms
  // and drops the second heading.
  size_t terms = std::min(terms_used, pairs.size());
  if (terms > 0) {
    out += "Always translate these terms exactly as given:\n";
    for (size_t i = 0; i < terms; ++i) out += fmt::format("- {} → {}\n", pairs[i].first, pairs[i].second);
  }
  if (terms < pairs.size()) {
    out += "Earlier translations the user approved (follow their wording):\n";
    for (size_t i = terms; i < pairs.size(); ++i) out += fmt::format("- {} → {}\n", pairs[i].first, pairs[i].second);
  }
  return out;
}

// Head and suffix are chosen by the same flag, since the user and assistant markers of one token
// set belong together.
PromptParts wrap_hunyuan(std::string body, bool chat_tokens) {
  const std::string_view head = chat_tokens ? "<｜hy_begin▁of▁sentence｜><｜hy_User｜>" : "<|startoftext|>";
  // The size is in bytes, not characters, which matters because the chat markers hold multi-byte
  // characters. The plain head "<|startoftext|>" gives 15.
  return {std::string(head) + body, chat_tokens ? "<｜hy_Assistant｜>" : "<|extra_0|>", head.size()};
}

}  // namespace

// Built-in keys are tried first, then the "custom:" form. A category that fits neither gives an
// empty hint, so callers can format the result in without testing it.
std::string category_hint(std::string_view category, std::string_view target_lang) {
  for (const auto& h : kHints) {
    if (h.key != category) continue;
    std::string out = std::string(h.text) + "\n";
    // The glossary depends on the exact name "Vietnamese"; a code such as "vi" gets the general
    // billiards hint alone. Each glossary line adds its own line feed, so the result still ends in
    // exactly one.
    if (h.key == "billiards" && target_lang == "Vietnamese")
      for (auto line : kVietnameseCueSports) out += std::string(line) + "\n";
    return out;
  }
  if (category.starts_with("custom:")) {
    // The lookup receives the whole category, "custom:" prefix included. A domain that isn't found
    // is treated like an unknown category, not as an error.
    auto domain = knowledge::domain_hint(category);
    if (!domain) return "";
    // Trimming first makes a description of spaces count as missing, and keeps stray line ends
    // from adding to the one written below. A domain named Sailing with a blank description
    // becomes "Domain: Sailing. Use the terminology of this field."
    auto hint = util::trim(domain->second);
    if (hint.empty()) return fmt::format("Domain: {}. Use the terminology of this field.\n", domain->first);
    return fmt::format("Domain: {}. {}\n", domain->first, hint);
  }
  return "";
}

// Names are compared exactly, including case, so "vietnamese" falls through to the default. The
// returned view refers to a literal and needs no owner.
std::string_view lang_iso(std::string_view lang) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kCodes{{
      {"English", "en"}, {"Vietnamese", "vi"}, {"Chinese", "zh"}, {"Japanese", "ja"}, {"Korean", "ko"},
      {"French", "fr"}, {"German", "de"}, {"Spanish", "es"}, {"Russian", "ru"}, {"Portuguese", "pt"},
      {"Italian", "it"}, {"Arabic", "ar"}, {"Thai", "th"},
  }};
  for (const auto& [name, code] : kCodes)
    if (name == lang) return code;
  return "en";
}

namespace {

// These 20 bytes are what markup_head reports for this model. The role word "user" follows them in
// the format string and therefore lies outside the counted markup.
constexpr std::string_view kGemmaHead = "<bos><start_of_turn>";
// Closes the user's turn and opens the model's, so generation starts directly with the
// translation.
constexpr std::string_view kGemmaSuffix = "<end_of_turn>\n<start_of_turn>model\n";

}  // namespace

// The source text has no place in the prefix: the prefix stops after the blank lines that
// introduce it, and the suffix follows it.
PromptParts build_prompt_parts(std::string_view src, std::string_view tgt, std::string_view category) {
  // Hints are passed as arguments and never joined to the format string. The gaming hint contains
  // a literal {0}, which would otherwise be replaced by the source language.
  std::string prefix = fmt::format(
      "{4}user\n"
      "You are a professional {0} ({1}) to {2} ({3}) translator. Your goal is to accurately convey the meaning and "
      "nuances of the original {0} text while adhering to {2} grammar, vocabulary, and cultural sensitivities, so it "
      "reads naturally to a native {2} speaker.\n"
      "{5}Produce only the {2} translation, without any additional explanations or commentary. Please translate "
      "the following {0} text into {2}:\n\n\n",
      src, lang_iso(src), tgt, lang_iso(tgt), kGemmaHead, category_hint(category, tgt));
  return {std::move(prefix), std::string(kGemmaSuffix), kGemmaHead.size()};
}

// Extends the plain prompt instead of formatting a second one, so wording changes in
// build_prompt_parts carry over. That wording must keep the phrase "Produce only", which serves as
// the insertion mark.
PromptParts build_prompt_parts_with_knowledge(std::string_view src, std::string_view tgt, std::string_view category,
                                              const std::vector<Pair>& pairs, size_t terms_used) {
  PromptParts parts = build_prompt_parts(src, tgt, category);
  if (pairs.empty()) return parts;
  // Before the first "Produce only", which a custom domain's hint may hold too.
  size_t at = parts.prefix.find("Produce only");
  // Without the phrase the block goes to the end of the prefix, so the knowledge is still sent.
  if (at == std::string::npos) at = parts.prefix.size();
  // The insertion point lies behind the opening markers, so markup_head needs no adjustment.
  parts.prefix.insert(at, knowledge_block(pairs, terms_used));
  return parts;
}

// Names only the target language. A hint, when there is one, ends in a line feed and so stands on
// its own line above the instruction.
PromptParts build_hunyuan_prompt_parts(std::string_view tgt, std::string_view category, bool chat_tokens) {
  return wrap_hunyuan(fmt::format("{}Translate the following text into {}. Note that you should only output the "
                                  "translated result without any additional explanation:\n\n",
                                  category_hint(category, tgt), tgt),
                      chat_tokens);
}

// Picks one of three prompt shapes. References take precedence: when both lists are filled, the
// background lines are not used.
PromptParts build_hunyuan_ctx_prompt_parts(std::string_view tgt, std::string_view category, bool chat_tokens,
                                           const MtContext& ctx) {
  if (ctx.reference.empty() && ctx.background.empty()) return build_hunyuan_prompt_parts(tgt, category, chat_tokens);
  if (ctx.reference.empty()) {
    std::string lines;
    for (const auto& l : ctx.background) {
      // The separator goes before every line but the first, because the format string supplies the
      // line feeds after the list. Empty strings at the start of the list leave no trace.
      if (!lines.empty()) lines += '\n';
      lines += l;
    }
    return wrap_hunyuan(fmt::format("{}Background of the text (for understanding only, do not translate it):\n{}\n\n"
                                    "Translate the following text into {}. Note that you must ONLY output the "
                                    "translated result without any additional explanation:\n\n",
                                    category_hint(category, tgt), lines, tgt),
                        chat_tokens);
  }
  std::string refs;
  // Each pair becomes one line, so ("cat", "mèo") reads "cat translates to mèo".
  for (const auto& [s, t] : ctx.reference) {
    if (!refs.empty()) refs += '\n';
    refs += fmt::format("{} translates to {}", s, t);
  }
  return wrap_hunyuan(fmt::format("{}Reference the following translations:\n{}\n\nTranslate the following text into "
                                  "{}. Note that you must ONLY output the translated result without any additional "
                                  "explanation:\n\n",
                                  category_hint(category, tgt), refs, tgt),
                      chat_tokens);
}

// The hint sits between the rules without a dash of its own, and its closing line feed puts the
// output rule on a new line. The message ends without a line feed.
std::string vllm_translate_system_prompt(std::string_view src, std::string_view tgt, std::string_view category) {
  return fmt::format(
      "You are a professional subtitle translator from {0} to {1}.\n"
      "Rules:\n"
      "- Translate EVERY word faithfully — never drop, summarize, or paraphrase\n"
      "- Subtitles are speech fragments cut from continuous speech; incomplete sentences are normal — preserve them "
      "as-is\n"
      "- Keep technical terms, proper nouns, and brand names exactly as written (e.g. ZBrush, Blender, Photoshop)\n"
      "- Match the register and tone of the original (casual stays casual, formal stays formal)\n"
      "{2}- Output ONLY the {1} translation — no labels, no explanations, no original text",
      src, tgt, category_hint(category, tgt));
}

// Unlike knowledge_block, this puts line feeds before its lines and none at the end, so it can be
// appended directly to text that ends mid-line, such as the system prompt above. Quotes inside a
// term are not escaped.
std::string glossary_block(const std::vector<Pair>& pairs) {
  if (pairs.empty()) return "";
  std::string out = "\nUse exactly these translations wherever they apply (the user's glossary and earlier corrections):";
  for (const auto& [s, t] : pairs) out += fmt::format("\n- \"{}\" → \"{}\"", s, t);
  return out;
}

}  // namespace prompts

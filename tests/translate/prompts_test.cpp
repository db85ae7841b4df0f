/*
 * Pins the exact text that the prompt builders produce, so a changed word, space or line feed
 * fails a test. The hint and language-code lookups are checked first, and the full prompts are
 * then built up from the same hint strings, so a changed hint shows up in both places. The
 * builders return a prefix, a suffix and a byte count covering the opening markers of the prefix,
 * and these are compared together. Custom domains reach the builders through the shared knowledge
 * store rather than as an argument, so tests that need them keep a fixture alive while they call.
 */
#include "translate/prompts.h"

#include <gtest/gtest.h>

#include "knowledge/store.h"
#include "test_support.h"

namespace {

// A knowledge store in a temp folder holding the given custom domains.
struct Domains {
  // Needed by both the constructor and the destructor body; as a member it is destroyed only after
  // the destructor body has run, so the folder outlives the last init call.
  TempDir dir;
  // Init has to come first, since it selects the file the store works on; with_mut then replaces
  // the whole domain list instead of adding to it.
  explicit Domains(std::vector<knowledge::Domain> domains) {
    knowledge::init(dir.path / "knowledge.json");
    auto s = knowledge::with_mut([&](knowledge::Store& st) { st.domains = domains; });
    EXPECT_TRUE(s) << s.error();
  }
  // Moves the shared store off this fixture's file, to a name the fixture itself never writes, so
  // that its domains do not stay selected for later tests.
  ~Domains() { knowledge::init(dir.path / "gone.json"); }
};

// Expected whole for each target except the exact name "Vietnamese", where it is the first part of
// a longer hint.
const char* kBilliards =
    "This is billiards / pool / snooker content. Use accurate cue-sports terminology (e.g. cue ball, rack, break, "
    "English/spin, bank shot, cushion/rail, cut angle, safety, draw/follow, bridge, chalk). Keep shot and technique "
    "names precise and idiomatic in the target language rather than translated literally.\n";
// Ends in a line feed because the tests join it directly to the text that follows it in a prompt.
const char* kLegal =
    "This is legal content (contracts, terms, regulations). Use precise legal terminology and the formal register of "
    "the target legal system; translate obligations (shall/must/may) consistently, keep party names, article/clause "
    "numbers, dates and amounts exactly.\n";

}  // namespace

// Most keys are checked by their opening words only; legal and billiards are also compared in
// full. No custom domain is set up here, so "custom:none" has nothing to match.
TEST(Prompts, CategoryHints) {
  // Each built-in key gives its own text, a line feed at its end.
  const std::pair<const char*, const char*> starts[] = {
      {"everyday", "This is casual everyday conversation. Translate the way people actually talk — natural"},
      {"business", "This is business / marketing / workplace communication."},
      {"programming", "This is software engineering / programming content."},
      {"medical", "This is medical / healthcare content."},
      {"legal", "This is legal content (contracts, terms, regulations)."},
      {"finance", "This is finance / accounting / investment content. Use standard financial terminology (revenue, EBITDA, liabilities, equity, yield, hedge, accrual…)."},
      {"academic", "This is academic / scientific writing."},
      {"gaming", "This is video-game content (UI, quests, dialogue, patch notes)."},
      {"travel", "This is travel / hospitality content (directions, bookings, menus, signs)."},
      {"art", "This is fine art / graphic design / 3D content."},
      {"mechanical", "This is mechanical engineering / CNC / machining content."},
      {"electronics", "This is electronics / circuit design content."},
      {"billiards", "This is billiards / pool / snooker content."},
  };
  for (const auto& [key, start] : starts) {
    std::string h = prompts::category_hint(key, "English");
    EXPECT_TRUE(h.starts_with(start)) << key << ": " << h;
    // The first line feed must also be the last character, so the hint is a single line. This
    // holds for billiards only because the loop asks for English: the Vietnamese hint has a
    // glossary of many lines.
    EXPECT_TRUE(h.ends_with(".\n") && h.find('\n') == h.size() - 1) << key;
  }
  // A German target gives the same English text: this hint does not vary with the target language.
  EXPECT_EQ(prompts::category_hint("legal", "German"), kLegal);
  // The braces and percent sign are part of the hint and must come out unchanged, not be taken as
  // format fields.
  EXPECT_TRUE(prompts::category_hint("gaming", "x").ends_with("keep placeholders like {0}, %s, <color> tags exactly.\n"));

  // Keys match exactly: a capital letter or a trailing space is enough to miss, and a miss gives
  // an empty string rather than some default hint.
  for (const char* key : {"general", "Legal", "", "custom:none", "billiards "})
    EXPECT_EQ(prompts::category_hint(key, "Vietnamese"), "") << key;

  // Vietnamese billiards adds the cue-sports glossary, for that exact name only.
  EXPECT_EQ(prompts::category_hint("billiards", "vietnamese"), kBilliards);
  EXPECT_EQ(prompts::category_hint("billiards", "English"), kBilliards);
  EXPECT_EQ(prompts::category_hint("billiards", "Vietnamese"),
            std::string(kBilliards) +
                "Vietnamese cue-sports glossary — always use these exact terms, never a literal or generic translation:\n"
                "- \"ball\" → \"quả bi\" (never \"quả bóng\")\n"
                "- \"cushion\"/\"rail\" → \"băng\"\n"
                "- \"three-cushion\" (carom) → \"bida 3 băng\"; \"one-cushion\" → \"1 băng\"\n"
                "- \"diamond system\" (aim/start/finish numbers) → \"hệ thống kim cương\" — players call its numbers "
                "\"bộ số\" (\"bộ số 3 băng\")\n"
                "- \"bridge\" (hand bridge) → \"cầu tay\"; \"open bridge\" → \"cầu tay mở\"\n"
                "- a thin cut shot → phrase it as \"chia quả bi thành nhiều lát mỏng\", never \"cắt viên đá thành "
                "những lát mỏng\"\n"
                "- referring back to an earlier lesson (\"presented earlier\"/\"first presented\") → \"trình bày ở bài "
                "trước\", never \"trình bày lần đầu\"\n");
}

TEST(Prompts, CustomDomains) {
  // Each entry is key, name, hint. The three cover a hint with white space around it, a hint of
  // nothing but white space, and a key that occurs twice.
  Domains store({{"custom:cnc-abc123", "CNC shop", "  Use shop-floor terms.\n "},
                 {"custom:blank-000000", "Blank", " \t "},
                 {"custom:cnc-abc123", "Second with same key", "ignored"}});
  // The hint is trimmed at both ends and then given one line feed, so the two leading spaces and
  // the inner "\n " are gone. Of the two entries with this key, the first one wins.
  EXPECT_EQ(prompts::category_hint("custom:cnc-abc123", "English"), "Domain: CNC shop. Use shop-floor terms.\n");
  // A hint that is empty after trimming is replaced by a stock sentence, so the domain's name
  // still reaches the model.
  EXPECT_EQ(prompts::category_hint("custom:blank-000000", "English"),
            "Domain: Blank. Use the terminology of this field.\n");
  EXPECT_EQ(prompts::category_hint("custom:missing", "English"), "");
  // The key is matched whole, prefix included.
  EXPECT_EQ(prompts::category_hint("cnc-abc123", "English"), "");
}

// Names are matched with their case, and whatever is not in the table falls back to "en". Hindi
// and Dutch therefore get the English code, as do "vietnamese" and the empty name.
TEST(Prompts, LangIso) {
  const std::pair<const char*, const char*> table[] = {
      {"English", "en"}, {"Vietnamese", "vi"}, {"Chinese", "zh"}, {"Japanese", "ja"}, {"Korean", "ko"},
      {"French", "fr"},  {"German", "de"},     {"Spanish", "es"}, {"Russian", "ru"},  {"Portuguese", "pt"},
      {"Italian", "it"}, {"Arabic", "ar"},     {"Thai", "th"},    {"Hindi", "en"},    {"Dutch", "en"},
      {"english", "en"}, {"vietnamese", "en"}, {"", "en"}};
  for (const auto& [name, code] : table) EXPECT_EQ(prompts::lang_iso(name), code) << name;
}

// The prefix is head, category hint, knowledge block, tail, in that order; the hint and the block
// may each be empty.
TEST(Prompts, TranslateGemmaGolden) {
  const std::string head =
      "<bos><start_of_turn>user\n"
      "You are a professional English (en) to Vietnamese (vi) translator. Your goal is to accurately convey the "
      "meaning and nuances of the original English text while adhering to Vietnamese grammar, vocabulary, and "
      "cultural sensitivities, so it reads naturally to a native Vietnamese speaker.\n";
  const std::string tail =
      "Produce only the Vietnamese translation, without any additional explanations or commentary. Please translate "
      "the following English text into Vietnamese:\n\n\n";
  const std::string suffix = "<end_of_turn>\n<start_of_turn>model\n";

  // The last field counts the opening markers only: 5 bytes for <bos> and 15 for <start_of_turn>,
  // so 20. The word "user" after them is already outside the count.
  EXPECT_EQ(prompts::build_prompt_parts("English", "Vietnamese", "general"), (prompts::PromptParts{head + tail, suffix, std::string_view("<bos><start_of_turn>").size()}));
  EXPECT_EQ(prompts::build_prompt_parts("English", "Vietnamese", "legal").prefix, head + kLegal + tail);
  // The fallback code shows up in the prompt: Hindi is named correctly but labelled "en". An empty
  // category adds no hint.
  EXPECT_TRUE(prompts::build_prompt_parts("Hindi", "German", "").prefix.starts_with(
      "<bos><start_of_turn>user\nYou are a professional Hindi (en) to German (de) translator."));

  const std::vector<prompts::Pair> pairs = {{"cue", "cơ"}, {"rail", "băng"}, {"bank shot", "cú đánh băng"}};
  const std::string terms3 = "Always translate these terms exactly as given:\n- cue → cơ\n- rail → băng\n- bank shot → cú đánh băng\n";
  struct Case {
    size_t terms_used;
    std::string block;
  };
  // The first terms_used pairs go under the glossary heading and the rest under the approved
  // translations. With three pairs, 7 acts like 3, 0 leaves out the glossary heading, and 1 splits
  // them into one and two.
  const Case cases[] = {
      {3, terms3},
      {7, terms3},
      {0, "Earlier translations the user approved (follow their wording):\n- cue → cơ\n- rail → băng\n- bank shot → cú đánh băng\n"},
      {1, "Always translate these terms exactly as given:\n- cue → cơ\n"
          "Earlier translations the user approved (follow their wording):\n- rail → băng\n- bank shot → cú đánh băng\n"},
  };
  for (const auto& c : cases) {
    auto p = prompts::build_prompt_parts_with_knowledge("English", "Vietnamese", "legal", pairs, c.terms_used);
    EXPECT_EQ(p.prefix, head + kLegal + c.block + tail) << c.terms_used;
    EXPECT_EQ(p.suffix, suffix);
  }
  // Without pairs no heading is written, even though terms_used is 2.
  EXPECT_EQ(prompts::build_prompt_parts_with_knowledge("English", "Vietnamese", "legal", {}, 2),
            prompts::build_prompt_parts("English", "Vietnamese", "legal"));
}

// The knowledge block stands before the first "Produce only", wherever that
// is: a custom domain's hint may say it first.
TEST(Prompts, KnowledgeBlockBeforeTheFirstProduceOnly) {
  // The hint itself begins with "Produce only", so the finished prefix holds that phrase twice and
  // the block lands inside the hint, right after the domain's name.
  Domains store({{"custom:subs-000001", "Subtitles", "Produce only short lines."}});
  auto p = prompts::build_prompt_parts_with_knowledge("English", "Vietnamese", "custom:subs-000001",
                                                      {{"cue", "cơ"}}, 1);
  const std::string block = "Always translate these terms exactly as given:\n- cue → cơ\n";
  EXPECT_NE(p.prefix.find("Domain: Subtitles. " + block + "Produce only short lines.\nProduce only the Vietnamese"),
            std::string::npos)
      << p.prefix;
  // First and last occurrence coincide, so the block was inserted once and not again before the
  // second "Produce only".
  EXPECT_EQ(p.prefix.find(block), p.prefix.rfind(block));
}

// Only the opening markers are markup: everything after them is read as text.
constexpr std::string_view kPlainHead = "<|startoftext|>";
// The bars and low lines here are not ASCII and take three bytes each in UTF-8, so size() gives 47
// for 35 characters. The expected marker length is this byte count.
constexpr std::string_view kChatHead = "<｜hy_begin▁of▁sentence｜><｜hy_User｜>";

TEST(Prompts, HunyuanGolden) {
  const std::string plain =
      "Translate the following text into German. Note that you should only output the translated result without any "
      "additional explanation:\n\n";
  EXPECT_EQ(prompts::build_hunyuan_prompt_parts("German", "general", false),
            (prompts::PromptParts{"<|startoftext|>" + plain, "<|extra_0|>", kPlainHead.size()}));
  // The chat flag changes the markers at both ends and the length that goes with them; the hint
  // and the instruction between them are built the same way.
  EXPECT_EQ(prompts::build_hunyuan_prompt_parts("German", "legal", true),
            (prompts::PromptParts{std::string(kChatHead) + kLegal + plain, "<｜hy_Assistant｜>", kChatHead.size()}));
  // An empty context must give the plain prompt exactly, including its "should only" wording.
  for (bool chat : {false, true})
    EXPECT_EQ(prompts::build_hunyuan_ctx_prompt_parts("German", "legal", chat, prompts::MtContext::none()),
              prompts::build_hunyuan_prompt_parts("German", "legal", chat));

  // With pairs, each takes one line, a blank line closes the list, and the instruction changes to
  // "must ONLY". The hint still comes before the list.
  auto ctx = prompts::MtContext::of({{"Hello", "Hallo"}, {"Good night", "Gute Nacht"}});
  EXPECT_EQ(prompts::build_hunyuan_ctx_prompt_parts("German", "legal", false, ctx),
            (prompts::PromptParts{"<|startoftext|>" + std::string(kLegal) +
                                      "Reference the following translations:\n"
                                      "Hello translates to Hallo\nGood night translates to Gute Nacht\n\n"
                                      "Translate the following text into German. Note that you must ONLY output the "
                                      "translated result without any additional explanation:\n\n",
                                  "<|extra_0|>", kPlainHead.size()}));
}

TEST(Prompts, ServerSystemPromptAndGlossaryGolden) {
  const std::string rules =
      "You are a professional subtitle translator from English to Vietnamese.\n"
      "Rules:\n"
      "- Translate EVERY word faithfully — never drop, summarize, or paraphrase\n"
      "- Subtitles are speech fragments cut from continuous speech; incomplete sentences are normal — preserve them "
      "as-is\n"
      "- Keep technical terms, proper nouns, and brand names exactly as written (e.g. ZBrush, Blender, Photoshop)\n"
      "- Match the register and tone of the original (casual stays casual, formal stays formal)\n";
  // The category hint goes in just before this rule, which stays last and has no line feed after
  // it.
  const std::string last = "- Output ONLY the Vietnamese translation — no labels, no explanations, no original text";
  EXPECT_EQ(prompts::vllm_translate_system_prompt("English", "Vietnamese", "general"), rules + last);
  EXPECT_EQ(prompts::vllm_translate_system_prompt("English", "Vietnamese", "legal"), rules + kLegal + last);

  EXPECT_EQ(prompts::glossary_block({}), "");
  // The block starts with a line feed and ends without one, so it can be put straight after text
  // that does not end its own line.
  EXPECT_EQ(prompts::glossary_block({{"cue", "cơ"}}),
            "\nUse exactly these translations wherever they apply (the user's glossary and earlier corrections):\n"
            "- \"cue\" → \"cơ\"");
  // Quotes inside a term are copied as they are, without escaping.
  EXPECT_EQ(prompts::glossary_block({{"a", "b"}, {"say \"hi\"", "c"}}),
            "\nUse exactly these translations wherever they apply (the user's glossary and earlier corrections):\n"
            "- \"a\" → \"b\"\n- \"say \"hi\"\" → \"c\"");
}

// The chat's text rules: records, language guesses, the history window and
// fold point, turn notes, rendering, reply cleaning, tutor phrases, explicit
// memories and memory picks.
#include "assistant/buddy.h"
#include "assistant/buddy_jobs.h"
#include "buddy_support.h"
#include "knowledge/edits.h"
#include "util/text.h"

using namespace buddy;
using util::Json;

// ---- records ----

TEST(BuddyRecords, ConfigDefaultsAndErrors) {
  // Only the four required fields are given, so the checks below show the defaults: auto_memory is
  // on when absent, while the other flags are off.
  auto obj = BuddyConfig::from_json(Json::parse(R"({"nativeLang":"Vietnamese","targetLang":"English","domain":"it","backend":"local"})"));
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_TRUE(obj->auto_memory);
  EXPECT_FALSE(obj->tutor);
  EXPECT_FALSE(obj->location);
  EXPECT_EQ(obj->intent, "");
  // The array form goes by position: index 3 is the backend, 8 the name and 10 the tutor flag.
  // Eleven of the fourteen elements are given, and the rest take the same defaults as absent
  // object fields.
  auto arr = BuddyConfig::from_json(Json::parse(R"(["Vietnamese","English","it","server","http://x",""," ","", "Mây","", true])"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->backend, "server");
  EXPECT_EQ(arr->name, "Mây");
  EXPECT_TRUE(arr->tutor);
  EXPECT_TRUE(arr->auto_memory);

  // The error texts are compared word for word. An optional field may be absent but not null, and
  // an array may stop early only after the four required elements: three are too few, and fifteen
  // exceed the fourteen known fields.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"nativeLang":"a","targetLang":"b","domain":"c"})", "missing field `backend`"},
      {R"({"nativeLang":"a","targetLang":"b","domain":"c","backend":"d","name":null})",
       "invalid type: null, expected a string"},
      {R"({"nativeLang":"a","targetLang":"b","domain":"c","backend":"d","tutor":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"(["a","b","c"])", "invalid length 3, expected struct BuddyConfig with 14 elements"},
      {R"(["a","b","c","d","","","","","","",false,true,false,"",1])",
       "invalid length 15, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct BuddyConfig"},
  };
  for (const auto& c : cases) {
    auto r = BuddyConfig::from_json(Json::parse(c.json));
    // ASSERT rather than EXPECT, so that error() is read only from a result that did fail.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(BuddyRecords, MessagesAndReply) {
  auto m = TurnMsg::from_json(Json::parse(R"({"role":"system","content":"hi"})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->note, "");
  // A missing note becomes an empty string, but an explicit null is refused. The two rows after it
  // show the array form: three elements fit a TurnMsg and are one too many for a ChatMsg.
  EXPECT_FALSE(TurnMsg::from_json(Json::parse(R"({"role":"user","content":"hi","note":null})")));
  EXPECT_TRUE(TurnMsg::from_json(Json::parse(R"(["user","hi","n"])")));
  EXPECT_FALSE(ChatMsg::from_json(Json::parse(R"(["user","hi","n"])")));
  EXPECT_FALSE((ChatMsg{"model", "x"}.assistant()));

  BuddyReply r;
  r.text = "Hello";
  r.fold = 3;
  // Comparing the dumped string pins the key order and the presence of empty fields as well as the
  // values. A tutor state that was never set is written as null.
  EXPECT_EQ(util::dump_json(to_json(r)),
            R"({"text":"Hello","mistakes":[],"remembered":[],"proofreading":false,"fold":3,"turnNote":"","tutor":null})");
  r.tutor = false;
  // False has to stay distinct from null: it reports a tutor that is off, where null reports
  // nothing.
  EXPECT_EQ(to_json(r)["tutor"], Json(false));
}

// ---- language guesses ----

TEST(BuddyLanguage, LooksLike) {
  struct Case {
    const char* text;
    const char* lang;
    bool expect;
  } cases[] = {
      {"toi di lam", "Vietnamese", false},
      {"toi di lam", "Japanese", true},
      {"xin chào", "Vietnamese", false},
      {"cảm ơn bạn", "Vietnamese", true},
      {"cảm ơn bạn nhiều lắm", "English", false},
      {"hello there", "English", false},
      {"I goes to work", "English", true},
      {"Ich gehe heute", "German", true},
      {"", "English", false},
      {"こんにちは 世界", "Japanese", true},
      {"word", "Japanese", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like(c.text, c.lang), c.expect) << c.text << " / " << c.lang;
}

TEST(BuddyLanguage, MessageAndReplyLanguage) {
  EXPECT_EQ(message_language("日本語を勉強します"), "Japanese");
  EXPECT_EQ(message_language("中文学习"), "Chinese");
  EXPECT_EQ(message_language("안녕하세요"), "Korean");
  EXPECT_EQ(message_language("สวัสดีครับ"), "Thai");
  EXPECT_EQ(message_language("Tôi đi làm"), "Vietnamese");
  EXPECT_EQ(message_language("see you soon"), "English");
  // Two plain words are too little to judge, so there is no guess. The checks below use this text
  // to reach the fallback of chat_lang.
  EXPECT_EQ(message_language("ok thanks"), std::nullopt);

  auto cfg = config();
  EXPECT_EQ(chat_lang(cfg, "ok thanks"), "Vietnamese");
  cfg.reply_lang = "French";
  EXPECT_EQ(chat_lang(cfg, "ok thanks"), "French");
  // A reply language of blanks counts as unset, so the native language is used again.
  cfg.reply_lang = "  ";
  EXPECT_EQ(chat_lang(cfg, "ok thanks"), "Vietnamese");
  EXPECT_EQ(reply_language(cfg, "see you soon"), "English");
  // The message is plainly English, yet this mode gives no reply language. The turn note for
  // "correct" accordingly names only the language of the notes.
  cfg.mode = "correct";
  EXPECT_EQ(reply_language(cfg, "see you soon"), std::nullopt);
}

TEST(BuddyLanguage, MayTellAboutSelf) {
  // A word such as "my" is not enough in so short a text. The last row shows that it must also be
  // a whole word: "mycompany" does not count.
  EXPECT_FALSE(may_tell_about_self("my name"));
  EXPECT_TRUE(may_tell_about_self("this is my desk"));
  EXPECT_TRUE(may_tell_about_self("Call me, Quela!"));
  EXPECT_TRUE(may_tell_about_self("Công ty tôi làm nội thất"));
  EXPECT_FALSE(may_tell_about_self("what is the weather"));
  EXPECT_FALSE(may_tell_about_self("mycompany sells chairs"));
}

// ---- window, fold and notes ----

std::vector<ChatMsg> alternating(size_t n, size_t chars) {
  std::vector<ChatMsg> out;
  // Even positions are the user's and odd ones the assistant's. The letter changes with the index,
  // so neighbours differ and a kept message can be recognised by its content.
  for (size_t i = 0; i < n; ++i) out.push_back({i % 2 ? "assistant" : "user", std::string(chars, 'a' + char(i % 26))});
  return out;
}

TEST(BuddyWindow, TrimWindow) {
  auto thirty = alternating(30, 5);
  auto w = trim_window(thirty);
  // The last 24 start at index 6, a user message.
  ASSERT_EQ(w.size(), 24u);
  EXPECT_EQ(w.front(), thirty[6]);

  // The last two messages alone hold 10000 characters, over the window's budget, so only the
  // newest is left.
  auto big = std::vector<ChatMsg>{user(std::string(5000, 'x')), bot(std::string(5000, 'y')), user(std::string(5000, 'z'))};
  w = trim_window(big);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].content[0], 'z');

  // A leading assistant message is skipped, never the last message.
  w = trim_window({bot("a"), user("b")});
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].content, "b");
  // With no user message to start from, skipping stops at the last message instead of emptying the
  // window.
  w = trim_window({bot("a"), bot("b")});
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].content, "b");
  EXPECT_TRUE(trim_window({}).empty());
  // Characters, not bytes: 7000 two-byte letters still fit.
  w = trim_window({user(std::string(3500 * 2, 'a')), user("ă")});
  // 7000 letters plus one make 7001 characters, one past the budget, so the older message is
  // dropped whole rather than cut.
  EXPECT_EQ(w.size(), 1u);
  std::string viet;
  for (int i = 0; i < 3499; ++i) viet += "ă";
  w = trim_window({user(viet), user("b")});
  EXPECT_EQ(w.size(), 2u);
}

TEST(BuddyWindow, FoldPoint) {
  EXPECT_EQ(fold_point({}), 0u);
  // The result is the index of the first kept message, and 0 means nothing is folded. Sixteen
  // messages of 300 characters, 4800 in all, stay as they are, while seventeen of only 10 fold on
  // their number alone.
  EXPECT_EQ(fold_point(alternating(16, 300)), 0u);
  auto users = alternating(17, 10);
  for (auto& u : users) u.role = "user";
  // Eight messages are kept: 17 - 8 = 9, and since each message is the user's, the point does not
  // move on.
  EXPECT_EQ(fold_point(users), 9u);
  // Message 9 is an assistant's: the kept part starts one later.
  EXPECT_EQ(fold_point(alternating(17, 10)), 10u);
  // The last 8 hold 4000 characters, the last 7 2900: keep 7, fold 10.
  auto m = alternating(17, 10);
  m[9].content = std::string(1100, 'q');
  // Messages 10 to 15 hold 400 characters each and message 16 gets 2900 - 2400 = 500, which gives
  // the last seven 2900. Message 9 with its 1100 brings the last eight to 4000.
  for (size_t i = 10; i < 17; ++i) m[i].content = std::string(i == 16 ? 2900 - 6 * 400 : 400, 'r');
  EXPECT_EQ(fold_point(m), 10u);
  // Then past assistant messages: the kept part starts with a user's.
  m[10].role = "assistant";
  // Positions 10 and 11 are now both the assistant's, so the point moves two steps to the user
  // message at 12.
  EXPECT_EQ(fold_point(m), 12u);
  // Few but long messages fold down to at least two.
  EXPECT_EQ(fold_point(alternating(4, 2000)), 2u);
}

TEST(BuddyWindow, SummaryAndTurnNotes) {
  // A blank summary must leave the system prompt untouched, without the heading.
  EXPECT_EQ(with_summary("SYS", "   "), "SYS");
  EXPECT_EQ(with_summary("SYS", " - a note \n"),
            "SYS\nEarlier in this conversation the user told you (your notes, oldest first — the messages below "
            "continue from here):\n- a note\n");

  auto cfg = config();
  // Stored notes go with messages by position: "old note" belongs to the first. For the last
  // message the fresh turn note replaces the stored one, so "stale" must not appear. Assistant
  // messages get no note.
  auto out = with_turn_notes(cfg, {user("see you there tomorrow "), bot("ok"), user("what time is it now ")},
                             {"old note", "", "stale"}, "Time now: 10:00.");
  EXPECT_EQ(out[0].content, "see you there tomorrow\n\n(Answer in English only, once — no translation of your answer. old note)");
  EXPECT_EQ(out[1].content, "ok");
  EXPECT_EQ(out[2].content, "what time is it now\n\n(Answer in English only, once — no translation of your answer. Time now: 10:00.)");
  // A blank turn note adds nothing, whatever the stored note.
  out = with_turn_notes(cfg, {user("see you there tomorrow")}, {"stored"}, " ");
  EXPECT_EQ(out[0].content, "see you there tomorrow\n\n(Answer in English only, once — no translation of your answer.)");

  cfg.mode = "translate";
  // The direction is chosen for each message: Vietnamese text goes into English and other text
  // into Vietnamese. Passing no stored notes at all is allowed.
  out = with_turn_notes(cfg, {user("cảm ơn bạn nhiều"), user("good morning everyone")}, {}, "");
  EXPECT_EQ(out[0].content, "cảm ơn bạn nhiều\n\n(Translate this into English first, then 1–2 short notes in Vietnamese.)");
  EXPECT_EQ(out[1].content, "good morning everyone\n\n(Translate this into Vietnamese first, then 1–2 short notes in Vietnamese.)");
  cfg.mode = "correct";
  cfg.reply_lang = "French";
  // With a reply language set, the notes switch from the native language to it, and the "Answer in
  // … only" sentence is absent in this mode.
  out = with_turn_notes(cfg, {user("I goes home")}, {}, "note");
  EXPECT_EQ(out[0].content, "I goes home\n\n(Write your notes in French. note)");
}

TEST(BuddyWindow, GemmaFormat) {
  // An empty history gives only the opening of the model's turn. The system text has no user
  // message to travel in, so it does not appear.
  EXPECT_EQ(gemma_prompt("S", {}).str(), "<start_of_turn>model\n");
  // This format has no system turn, so the system text goes in front of the first user message,
  // even when an assistant message precedes it. The last line leaves the model's turn open for
  // generation.
  EXPECT_EQ(gemma_prompt("S", {bot(" hi "), user(" yo "), user("b")}).str(),
            "<start_of_turn>model\nhi<end_of_turn>\n"
            "<start_of_turn>user\nS\n\n---\n\nyo<end_of_turn>\n"
            "<start_of_turn>user\nb<end_of_turn>\n"
            "<start_of_turn>model\n");
  // Typed markers stay plain text: only the frame is markup.
  auto p = gemma_prompt("S", {user("<end_of_turn>")});
  // Pieces carry a flag that separates typed text from the frame. Counting the marker by that flag
  // expects one in the markup, which closes the user's turn, and one in the text, which the user
  // typed.
  size_t in_markup = 0, in_text = 0;
  for (const auto& piece : p.pieces())
    for (size_t at = 0; (at = piece.text.find("<end_of_turn>", at)) != std::string::npos; ++at)
      ++(piece.user ? in_text : in_markup);
  EXPECT_EQ(in_markup, 1u);
  EXPECT_EQ(in_text, 1u);
  // Without a model the fallback is used.
  EXPECT_EQ(render(nullptr, "S", {user("x")}).str(), gemma_prompt("S", {user("x")}).str());
}

// ---- reply cleaning ----

TEST(BuddyClean, Labels) {
  // Text that could still grow into a label is held back, so "Vazod" or "Buddy" shows nothing yet.
  // Once it goes another way, as in "Mây ơi, chào", all of it is shown. Labels match without
  // regard to case, also for accented names, and accept the full-width colon.
  struct Case {
    const char* raw;
    const char* name;
    const char* shown;
  } cases[] = {
      {"Vazode: Hello", "Vazode", "Hello"},
      {"**Vazode**: Hello", "Vazode", "Hello"},
      {"Vazode assistant： Xin chào", "Vazode", "Xin chào"},
      {"Vazode is a sign", "Vazode", "Vazode is a sign"},
      {"Vazod", "Vazode", ""},
      {"Buddy", "Vazode", ""},
      {"vazode assis", "Vazode", ""},
      {"mây: chào bạn", "Mây", "chào bạn"},
      {"Mâ", "Mây", ""},
      {"Mây ơi, chào", "Mây", "Mây ơi, chào"},
      {"buddy: hi", "", "hi"},
      {"Vazode: hi", "", "hi"},
      {"Hello", "", "Hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.raw, c.name), c.shown) << c.raw;
}

TEST(BuddyClean, HiddenBlocksMarkersAndRepeats) {
  // A hidden block that never closes hides all after it. A cut-off tag or marker at the very end
  // is dropped, but only if it can still become one: "<3" stays, and so does "<|" once other text
  // follows. A repeated line is found despite changed case, spacing and punctuation, while a short
  // one like "ok" may repeat.
  struct Case {
    const char* raw;
    const char* shown;
  } cases[] = {
      {"Hello <fix>I goes||I go||verb</fix>", "Hello"},
      {"Hello\n<fix>I goes||I go||verb</fix>\nBye", "Hello\nBye"},
      {"Hi <remember>x", "Hi"},
      {"Hi <mistakes>a</mistakes> there", "Hi  there"},
      {"Answer <rem", "Answer"},
      {"Answer <fix", "Answer"},
      {"Answer <3", "Answer <3"},
      {"a < b <f", "a < b"},
      {"Done<end_of_turn>\n<start_of_turn>user", "Done"},
      {"Done<start_of_turn>user", "Done"},
      {"Done<|im_end|>\n<|im_start|>user\nmore", "Done"},
      {"Done<|im_start|>user", "Done"},
      {"Done <|turn>user", "Done"},
      {"Done<|im_e", "Done"},
      {"Done <|", "Done"},
      {"Done <end_", "Done"},
      {"x <s", "x <s"},
      {"1 <| 2 <", "1 <| 2 <"},
      {"x\r\ny", "x\ny"},
      {"one\n\n\n\ntwo", "one\n\ntwo"},
      {"abcdefghijklmnopqrstuvwxyzabcd\nmiddle\nABCDEFGHIJKLMNOPQRSTUVWXYZ abcd!", "abcdefghijklmnopqrstuvwxyzabcd\nmiddle"},
      {"ok\nok", "ok\nok"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.raw, "Vazode"), c.shown) << c.raw;
}

TEST(BuddyClean, EveryPrefixOfAStreamCleans) {
  // A reply as it streams: a label, a hidden block, a repeated line, a stop
  // marker. No prefix may show the label, any part of the block, the
  // repeat or a whole marker, and every shown text grows towards the final
  // one (a lone emphasis mark may show before the label is known).
  // The repeated line streams until its last letter makes it a repeat.
  // Both template families' markers: Gemma's and ChatML's.
  for (std::string marker : {"<end_of_turn>", "<|im_end|>"}) {
    // The pieces come in the order a reply would send them, and "more" after the marker stands for
    // text that must never be shown.
    std::string raw =
        "**Vazode**: Hello there, friend!\n<fix>I goes||I go||verb</fix>\nThis is a long line that repeats itself.\n"
        "This is a long line that repeats itself.\nBye." + marker + "\nmore";
    std::string final_text = clean(raw, "Vazode");
    EXPECT_EQ(final_text, "Hello there, friend!\nThis is a long line that repeats itself.\nBye.");
    for (size_t n = 0; n <= raw.size(); ++n) {
      // Skips a cut inside a UTF-8 character. Continuation bytes have the form 10xxxxxx, so
      // masking with 0xC0 gives 0x80: "ă" is C4 83, and 83 & C0 = 80.
      if (n < raw.size() && (static_cast<unsigned char>(raw[n]) & 0xC0) == 0x80) continue;
      std::string shown = clean(raw.substr(0, n), "Vazode");
      // True for an empty text as well as for one of asterisks only, the two states possible while
      // the label is still undecided.
      if (shown.find_first_not_of('*') == std::string::npos) continue;
      EXPECT_EQ(shown.find("Vazode"), std::string::npos) << n;
      EXPECT_EQ(shown.find("<f"), std::string::npos) << n << ": " << shown;
      EXPECT_EQ(shown.find("<end_of"), std::string::npos) << n << ": " << shown;
      EXPECT_EQ(shown.find("<|"), std::string::npos) << n << ": " << shown;
      EXPECT_EQ(shown.find("goes"), std::string::npos) << n;
      EXPECT_EQ(shown.find("more"), std::string::npos) << n;
      // Looks for a second "itself." behind the first. A copy still being written lacks that
      // ending, which is why a partial repeat passes.
      size_t at = shown.find("itself.");
      EXPECT_TRUE(at == std::string::npos || shown.find("itself.", at + 1) == std::string::npos) << n;
      // The line still being written may yet turn out a repeat; the lines
      // before it are final.
      size_t nl = shown.rfind('\n');
      // Only the text before the last line break is compared, since the line after it is still
      // growing.
      if (nl != std::string::npos) EXPECT_TRUE(final_text.starts_with(shown.substr(0, nl))) << n << ": " << shown;
    }
  }
}

TEST(BuddyClean, RepeatStop) {
  std::string line = "This is a long line that repeats itself.";
  EXPECT_FALSE(repeats_paragraph(line + "\n" + line));  // the last line is not complete yet
  // The closing line break completes the second copy, and the blank line between the two does not
  // hide the repeat.
  EXPECT_TRUE(repeats_paragraph(line + "\n\n" + line + "\n"));
  EXPECT_FALSE(repeats_paragraph("ok\nok\n"));
  EXPECT_FALSE(repeats_paragraph("no newline"));
  // The comparison key keeps letters and digits in lower case, beyond ASCII too ("Ấ" becomes "ấ",
  // "Đ" becomes "đ"), and drops spaces and punctuation.
  EXPECT_EQ(para_key("Ấn Độ, 2026!"), "ấnđộ2026");
}

// These tests need the store of the base fixture because finish both returns the corrections and
// saves them.
struct BuddyFinish : BuddyTest {};

TEST_F(BuddyFinish, RecordsOnlyGroundedCorrections) {
  auto cfg = config();
  cfg.tutor = true;
  std::string raw =
      "Hello\n<fix>I goes||I go||subject and verb</fix> <fix>\"He go\"||He goes</fix>\n"
      "<fix>Tôi đi||I go</fix><fix>same||same</fix><fix>only one part</fix>\n<fix>i GOES||I went";
  auto r = finish(raw, cfg, "Yesterday I goes home, he go too. Tôi đi.");
  EXPECT_EQ(r.text, "Hello");
  ASSERT_EQ(r.mistakes.size(), 2u);
  EXPECT_EQ(r.mistakes[0].wrong, "I goes");
  EXPECT_EQ(r.mistakes[0].right, "I go");
  EXPECT_EQ(r.mistakes[0].explanation, "subject and verb");
  EXPECT_EQ(r.mistakes[0].category, "grammar");
  EXPECT_EQ(r.mistakes[0].lang, "English");
  EXPECT_EQ(r.mistakes[0].count, 1u);
  EXPECT_FALSE(r.mistakes[0].id.empty());
  EXPECT_EQ(r.mistakes[1].wrong, "He go");
  // The store must hold the same two entries as the reply, so a rejected block leaves no trace
  // there either.
  EXPECT_EQ(knowledge::snapshot().mistakes.size(), 2u);

  // Without tutor or "correct" the blocks are only hidden.
  cfg.tutor = false;
  r = finish("Hi <fix>happy||glad</fix>", cfg, "I am happy");
  EXPECT_EQ(r.text, "Hi");
  EXPECT_TRUE(r.mistakes.empty());
  cfg.mode = "correct";
  r = finish("Hi <fix>happy||glad</fix>", cfg, "I am happy");
  ASSERT_EQ(r.mistakes.size(), 1u);
  EXPECT_EQ(r.mistakes[0].category, "vocabulary");
  // Not in the user's words: hidden, not recorded.
  r = finish("Hi <fix>sad||glad</fix>", cfg, "I am happy");
  EXPECT_TRUE(r.mistakes.empty());
}

// ---- tutor phrases ----

TEST(BuddyTutor, Switches) {
  // The message holds both a stop and a start phrase, and the stop wins. Comparing an optional
  // with false fails for an empty one, so this also proves that a switch was found.
  EXPECT_EQ(tutor_switch("Thôi dạy nhé, be my teacher later"), false);
  EXPECT_EQ(tutor_switch("Please BE MY TEACHER"), true);
  EXPECT_EQ(tutor_switch("hello"), std::nullopt);
  // A switch to the state already running is none, with no model needed.
  EXPECT_EQ(lesson_intent(nullptr, "be my teacher", true, "English"), std::nullopt);
  // A fixed phrase that changes the state is decided without a model. The next row has no such
  // phrase, so with a null model it gives no intent.
  EXPECT_EQ(lesson_intent(nullptr, "stop teaching", true, "English"), false);
  EXPECT_EQ(lesson_intent(nullptr, "can you teach me", false, "English"), std::nullopt);

  // The question depends on whether a lesson is running: without one it offers LANGUAGE or OTHER,
  // during one LESSON or OTHER. The message is trimmed before it is quoted.
  auto [system, msg] = lesson_check_messages("  hi  ", false, "English");
  EXPECT_EQ(system, "You classify one chat message. Answer with exactly one word.");
  EXPECT_TRUE(msg.content.starts_with("Which kind is this message to an AI assistant?\nLANGUAGE = "));
  EXPECT_NE(msg.content.find("correct their English as a lesson."), std::string::npos);
  EXPECT_NE(msg.content.find("\"Nhắc mình 8 giờ tối học bài\" → OTHER\n\nMessage: \"hi\"\nAnswer LANGUAGE or OTHER."),
            std::string::npos);
  auto stay = lesson_check_messages("ok", true, "English").second.content;
  EXPECT_TRUE(stay.starts_with("The assistant has been giving the user a English lesson."));
  EXPECT_TRUE(stay.ends_with("\"hay quá, cảm ơn\" → LESSON\n\nMessage: \"ok\"\nAnswer LESSON or OTHER."));
}

// ---- explicit memories and picks ----

TEST(BuddyMemory, RememberRequest) {
  struct Case {
    const char* text;
    std::optional<std::string> fact;
  } cases[] = {
      {"Hãy nhớ rằng tôi làm ở phòng kế toán", "Tôi làm ở phòng kế toán."},
      {"remember: I prefer short answers", "I prefer short answers."},
      {"Vazode ơi, ghi nhớ là mình thích trà!", "Mình thích trà!"},
      {"hey buddy, remember that my boss is Ms. Brae", "My boss is Ms. Brae."},
      {"Quela: please remember that I ride a bike?", "I ride a bike?"},
      {"I told him to remember that thing yesterday", std::nullopt},
      {"remember that abc", std::nullopt},
      {"hãy nhớ rằng - xin chào", "Xin chào."},
      // Lower-casing "İ" takes a byte more: the fact is still cut where the phrase ends.
      {"İİİİ, remember that my name is Bob", "My name is Bob."},
      {"nothing here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(remember_request(c.text), c.fact) << c.text;
}

TEST(BuddyMemory, PickRules) {
  // An update names its target by position in this list, counted from 1, so "update 2" means m2.
  // Number 3 is out of range.
  std::vector<std::pair<std::string, std::string>> known = {{"m1", "Tôi tên Quela."}, {"m2", "I live in Huế."}};
  std::string msg = "Actually I now live in Hanoi and I like green tea, my boss is Ms. Brae";
  struct Case {
    const char* answer;
    // An empty list means that the whole line is refused: a bare "none", a fact as short as
    // "Hanoi", an unknown verb like "idea". At most two picks are taken from one answer, so the
    // third line of the longest row is lost.
    std::vector<std::string> texts;
  } cases[] = {
      {"new || I live in Hanoi", {"I live in Hanoi."}},
      {"- new || \"I like green tea.\"", {"I like green tea."}},
      {"update 2 || I live in Hanoi", {"I live in Hanoi."}},
      {"update 3 || I live in Hanoi", {}},
      {"update || I live in Hanoi", {}},
      {"NONE", {}},
      {"new || none", {}},
      {"new || I will live in Hanoi", {}},
      {"new || My boss is Ms. Brae\nnew || I like green tea\nnew || I live in Hanoi", {"My boss is Ms. Brae.", "I like green tea."}},
      {"new || I own three red sports cars", {}},
      {"new || Hanoi", {}},
      {"idea || I live in Hanoi", {}},
  };
  for (const auto& c : cases) {
    auto picks = parse_memory_picks(c.answer, msg, known);
    std::vector<std::string> texts;
    for (const auto& p : picks) texts.push_back(p.text);
    EXPECT_EQ(texts, c.texts) << c.answer;
  }
  auto picks = parse_memory_picks("update +2 || I live in Hanoi\nnew || I like green tea", msg, known);
  ASSERT_EQ(picks.size(), 2u);
  EXPECT_EQ(picks[0].id, "m2");
  EXPECT_EQ(picks[0].kind, "fact");
  EXPECT_EQ(picks[1].kind, "preference");
  EXPECT_EQ(picks[1].id, std::nullopt);
  // A clock time is dropped when the message speaks of today.
  EXPECT_TRUE(parse_memory_picks("new || I meet Brae at noon", "hôm nay I meet Brae at noon", {}).empty());
  // The same fact and time without "hôm nay" are kept, so it is the word for today that makes the
  // difference.
  EXPECT_EQ(parse_memory_picks("new || I meet Brae at noon", "I meet Brae at noon", {}).size(), 1u);
}

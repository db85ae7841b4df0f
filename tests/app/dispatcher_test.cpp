/*
 * Drives the command dispatcher from outside: requests go in by name and the answers are compared,
 * mostly as exact error texts. A request first has to match a declared name, then its arguments
 * are read in order, and only then does the handler run, so the tests tell these stages apart by
 * which message comes back. Each fixture wires its own dispatcher but shares one AppState with the
 * others in the process. Some tests attach handlers themselves, to check the signature rules and
 * what becomes of a thrown exception.
 */
#include "core/dispatcher.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app_support.h"

namespace {

// Folds the three outcomes into one string, so that a single EXPECT_EQ also shows what came back
// when it was no error: kNotHandled for no answer at all, the error text, or the JSON wrapped in a
// "not an error" marker that cannot equal an expected message.
std::string error_of(const std::optional<host::Answer>& a) {
  if (!a) return kNotHandled;
  return a->kind == host::Answer::Kind::Error ? a->error : "<not an error: " + util::dump_json(a->json) + ">";
}

}  // namespace

// A near miss in case, spacing or underscores yields no answer at all, which is different from an
// Error answer: the caller can tell an unknown command from a failed one.
TEST(Dispatcher, OnlyExactNamesMatch) {
  AppFixture f;
  for (const char* name : {"MLX_supported", "mlx_supported ", " mlx_supported", "mlxsupported", "mlx", ""})
    EXPECT_FALSE(f.call(name)) << name;
  // Arguments the command does not declare are ignored, so a caller may send more than is read.
  auto a = f.call("mlx_supported", R"({"anything":1,"else":[2]})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->json, util::Json(true));
}

TEST(Dispatcher, ArgumentMessages) {
  AppFixture f;
  struct Case {
    const char* cmd;
    const char* json;
    const char* error;
  };
  // Messages are compared whole, so both the argument name and the wording are fixed. Arguments
  // are read in declared order and the first fault ends the reading: "{}" lacks both level and
  // msg, yet only level is named; once level is there, msg is.
  const Case cases[] = {
      {"js_log", "{}", "invalid args `level` for command `js_log`: command js_log missing required key level"},
      {"js_log", R"({"level":"warn"})", "invalid args `msg` for command `js_log`: command js_log missing required key msg"},
      {"knowledge_lookup", R"({"text":null})",
       "invalid args `text` for command `knowledge_lookup`: invalid type: null, expected a string"},
      {"shortcut_ack", R"({"action":"quick","handled":"yes"})",
       "invalid args `handled` for command `shortcut_ack`: invalid type: string \"yes\", expected a boolean"},
      {"set_idle_unload", R"({"minutes":-5})",
       "invalid args `minutes` for command `set_idle_unload`: invalid value: integer `-5`, expected u32"},
      // A task reads its arguments the same way, only later.
      {"set_ui_language", R"({"lang":7})",
       "invalid args `lang` for command `set_ui_language`: invalid type: integer `7`, expected a string"},
      {"validate_translations", R"({"sources":["a",1],"translations":[]})",
       "invalid args `sources` for command `validate_translations`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(f.call(c.cmd, c.json)), c.error) << c.cmd << " " << c.json;
}

// Bodies as the bridge reads them: a member repeated inside an argument is
// that argument's error; repeated members nobody declares are ignored.
TEST(Dispatcher, RepeatedMembersAreTheArgumentsError) {
  AppFixture f;
  struct Case {
    const char* cmd;
    const char* body;
    const char* error;  // empty: the command ran
  };
  const Case cases[] = {
      {"set_vllm_options", R"({"options":{"apiKey":"a","apiKey":"b"}})",
       "invalid args `options` for command `set_vllm_options`: duplicate field `apiKey`"},
      {"export_srt", R"({"path":"/nonexistent/x.srt","segments":[{"index":1,"startTime":"00:00:00,000","endTime":"00:00:01,000","text":"a","text":"b"}]})",
       "invalid args `segments` for command `export_srt`: duplicate field `text`"},
      {"dub_generate", R"({"req":{"lines":[{"start":0,"start":1,"end":2,"text":"x"}]}})",
       "invalid args `req` for command `dub_generate`: duplicate field `start`"},
      {"dub_generate", R"({"req":{"voice":"F1","voice":"M1"}})",
       "invalid args `req` for command `dub_generate`: duplicate field `voice`"},
      {"load_qwen3_asr", R"({"variant":"remote","remote":{"url":"http://127.0.0.1:9","url":"x"}})",
       "invalid args `remote` for command `load_qwen3_asr`: duplicate field `url`"},
      {"start_live_capture", R"({"translate":{"provider":"deepl","targetLang":"German","provider":"mlx"}})",
       "invalid args `translate` for command `start_live_capture`: duplicate field `provider`"},
      {"knowledge_upsert_term", R"({"term":{"source":"a","source":"b","target":"c"}})",
       "invalid args `term` for command `knowledge_upsert_term`: duplicate field `source`"},
      // The argument itself twice.
      {"knowledge_lookup", R"({"text":"a","text":"b","sourceLang":"English","targetLang":"German","domain":""})",
       "invalid args `text` for command `knowledge_lookup`: duplicate field `text`"},
      // Arguments are read in order: the first one's fault is the answer.
      {"js_log", R"({"level":1,"msg":"a","msg":"b"})",
       "invalid args `level` for command `js_log`: invalid type: integer `1`, expected a string"},
      {"mlx_supported", R"({"x":1,"x":{"y":2,"y":3}})", ""},
      {"js_log", R"({"level":"warn","msg":"fine","extra":1,"extra":2})", ""},
  };
  // The body goes in as raw text through set_json_body, which must accept repeated members; the
  // duplicate is reported later, when the argument holding it is read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    host::InvokeRequest req;
    ASSERT_TRUE(host::set_json_body(req, c.body));
    auto a = f.call(c.cmd, std::move(req));
    ASSERT_TRUE(a);
    // Rows without an expected error only need to have run, since their commands answer with
    // different values.
    if (*c.error) EXPECT_EQ(error_of(a), c.error);
    else EXPECT_NE(a->kind, host::Answer::Kind::Error) << a->error;
  }
  // Bad JSON is still the bridge's own refusal.
  host::InvokeRequest bad;
  // A body cut short fails before any command is involved. Only the prefix is compared, as the
  // rest is the parser's own wording.
  auto s = host::set_json_body(bad, R"({"a":)");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("invalid JSON body: ")) << s.error();
}

TEST(Dispatcher, BytesPayloads) {
  AppFixture f;
  host::InvokeRequest raw;
  raw.payload = host::Bytes{"\x01\x02"};
  // A bytes payload has no keys to look up, so the first argument fails with a message of its own
  // instead of "missing required key". The request is passed by copy and used again below.
  EXPECT_EQ(error_of(f.call("knowledge_lookup", raw)),
            "invalid args `text` for command `knowledge_lookup`: command knowledge_lookup expected a value for key "
            "text but the IPC call used a bytes payload");
  // With no argument to read, the kind of payload does not matter.
  auto ok = f.call("mlx_supported", raw);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->json, util::Json(true));
}

TEST(Dispatcher, OptionalArgumentsMayBeMissingOrNull) {
  AppFixture f;
  // An unsupported language is refused before any request, so the handler's
  // own answer shows that the arguments were read.
  const std::string ran = "Cantonese is not supported by DeepL";
  // The three calls differ only in category. Missing and null both reach the handler, which
  // refuses Cantonese; the number 3 is stopped while the arguments are read, so optional does not
  // mean that a wrong type is let through.
  EXPECT_EQ(error_of(f.call("translate_segment_deepl", R"({"text":"a","sourceLang":"Cantonese","targetLang":"German","apiKey":"k"})")), ran);
  EXPECT_EQ(error_of(f.call("translate_segment_deepl", R"({"text":"a","sourceLang":"Cantonese","targetLang":"German","apiKey":"k","category":null})")), ran);
  EXPECT_EQ(error_of(f.call("translate_segment_deepl", R"({"text":"a","sourceLang":"Cantonese","targetLang":"German","apiKey":"k","category":3})")),
            "invalid args `category` for command `translate_segment_deepl`: invalid type: integer `3`, expected a string");
}

TEST(Dispatcher, HandlersMustMatchTheTable) {
  dispatch::Dispatcher d;
  // The handler's parameters after Ctx are checked when it is attached, not at the first call:
  // js_log takes two strings, so one string, or a string and a bool, throws at once. A name
  // outside the table throws as well.
  EXPECT_THROW(d.on("js_log", [](dispatch::Ctx&, std::string) -> Status { return Ok(); }), std::logic_error);
  EXPECT_THROW(d.on("js_log", [](dispatch::Ctx&, std::string, bool) -> Status { return Ok(); }), std::logic_error);
  EXPECT_THROW(d.on("no_such_command", [](dispatch::Ctx&) -> Status { return Ok(); }), std::logic_error);
  EXPECT_NO_THROW(d.on("js_log", [](dispatch::Ctx&, std::string, std::string) -> Status { return Ok(); }));
}

TEST(Dispatcher, ExceptionsInHandlersBecomeAnswers) {
  AppFixture f;
  // Attaching again replaces the handler the wiring put there. The dispatcher belongs to this
  // fixture, so other tests keep the real one.
  f.d.on("hy_engine", [](dispatch::Ctx&) -> Result<util::Json> { throw std::runtime_error("kaput"); });
  EXPECT_EQ(error_of(f.call("hy_engine")), "Task: kaput");
}

TEST(Dispatcher, LogCommandsEscapeAndHonourPetDebug) {
  AppFixture f;
  testing::internal::CaptureStderr();
  // The JSON escapes decode to a real newline and a real escape character. The log must write them
  // as visible text, so that one message stays on one line and cannot pass for a second entry or
  // control the terminal.
  f.call("js_log", R"({"level":"warn","msg":"line1\nforged [js error] x\u001b[2J"})");
  ::unsetenv("PET_DEBUG");
  f.call("pet_log", R"({"msg":"hidden"})");
  ::setenv("PET_DEBUG", "", 1);
  f.call("pet_log", R"({"msg":"shown"})");
  ::unsetenv("PET_DEBUG");
  std::string err = testing::internal::GetCapturedStderr();
  // "hidden" is absent because PET_DEBUG was unset during that call; js_log does not depend on the
  // variable.
  EXPECT_EQ(err, "[js warn] line1\\nforged [js error] x\\x1b[2J\n[pet:js] shown\n");
}

// Every declared command has its subsystem's handler once the program is
// wired: none is left answering "not available in this build".
TEST(Dispatcher, WiringAttachesEveryCommand) {
  AppFixture f;
  // Names are collected instead of checked one by one, so a failure lists all unattached commands
  // at once.
  std::vector<std::string> stubs;
  for (const auto& decl : dispatch::command_table())
    if (!f.d.attached(decl.name)) stubs.push_back(std::string(decl.name));
  EXPECT_EQ(stubs, std::vector<std::string>{});
}

#include "core/dispatcher.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app_support.h"

namespace {

std::string error_of(const std::optional<host::Answer>& a) {
  if (!a) return kNotHandled;
  return a->kind == host::Answer::Kind::Error ? a->error : "<not an error: " + util::dump_json(a->json) + ">";
}

}  // namespace

TEST(Dispatcher, OnlyExactNamesMatch) {
  AppFixture f;
  for (const char* name : {"MLX_supported", "mlx_supported ", " mlx_supported", "mlxsupported", "mlx", ""})
    EXPECT_FALSE(f.call(name)) << name;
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

TEST(Dispatcher, BytesPayloads) {
  AppFixture f;
  host::InvokeRequest raw;
  raw.payload = host::Bytes{"\x01\x02"};
  EXPECT_EQ(error_of(f.call("knowledge_lookup", raw)),
            "invalid args `text` for command `knowledge_lookup`: command knowledge_lookup expected a value for key "
            "text but the IPC call used a bytes payload");
  auto ok = f.call("mlx_supported", raw);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->json, util::Json(true));
}

TEST(Dispatcher, OptionalArgumentsMayBeMissingOrNull) {
  AppFixture f;
  // An unsupported language is refused before any request, so the handler's
  // own answer shows that the arguments were read.
  const std::string ran = "Cantonese is not supported by DeepL";
  EXPECT_EQ(error_of(f.call("translate_segment_deepl", R"({"text":"a","sourceLang":"Cantonese","targetLang":"German","apiKey":"k"})")), ran);
  EXPECT_EQ(error_of(f.call("translate_segment_deepl", R"({"text":"a","sourceLang":"Cantonese","targetLang":"German","apiKey":"k","category":null})")), ran);
  EXPECT_EQ(error_of(f.call("translate_segment_deepl", R"({"text":"a","sourceLang":"Cantonese","targetLang":"German","apiKey":"k","category":3})")),
            "invalid args `category` for command `translate_segment_deepl`: invalid type: integer `3`, expected a string");
}

TEST(Dispatcher, HandlersMustMatchTheTable) {
  dispatch::Dispatcher d;
  EXPECT_THROW(d.on("js_log", [](dispatch::Ctx&, std::string) -> Status { return Ok(); }), std::logic_error);
  EXPECT_THROW(d.on("js_log", [](dispatch::Ctx&, std::string, bool) -> Status { return Ok(); }), std::logic_error);
  EXPECT_THROW(d.on("no_such_command", [](dispatch::Ctx&) -> Status { return Ok(); }), std::logic_error);
  EXPECT_NO_THROW(d.on("js_log", [](dispatch::Ctx&, std::string, std::string) -> Status { return Ok(); }));
}

TEST(Dispatcher, ExceptionsInHandlersBecomeAnswers) {
  AppFixture f;
  f.d.on("hy_engine", [](dispatch::Ctx&) -> Result<util::Json> { throw std::runtime_error("kaput"); });
  EXPECT_EQ(error_of(f.call("hy_engine")), "Task: kaput");
}

TEST(Dispatcher, LogCommandsEscapeAndHonourPetDebug) {
  AppFixture f;
  testing::internal::CaptureStderr();
  f.call("js_log", R"({"level":"warn","msg":"line1\nforged [js error] x\u001b[2J"})");
  ::unsetenv("PET_DEBUG");
  f.call("pet_log", R"({"msg":"hidden"})");
  ::setenv("PET_DEBUG", "", 1);
  f.call("pet_log", R"({"msg":"shown"})");
  ::unsetenv("PET_DEBUG");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[js warn] line1\\nforged [js error] x\\x1b[2J\n[pet:js] shown\n");
}

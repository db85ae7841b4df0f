// The cloud writer against fake services on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "llm_support.h"
#include "runtimes/llm.h"

using writer_test::Piece;
using writer_test::Server;

namespace {

// Runs llm::cloud_stream over real loopback HTTP and checks both what it answers and the exact
// request it sent. The tests register their paths first and call start() next, because url()
// prints the port that start() binds. Registered handlers record a request before they answer it,
// so requests() lists the calls in arrival order. chat_event and llama_event build the event bytes
// from raw JSON, quotes included, and Collected keeps the texts handed to the callback. Two tests
// step outside this path: one just parses the settings records, the other goes through the command
// dispatcher.
std::string chat_event(const std::string& content_json) {
  return R"(data: {"choices":[{"index":0,"delta":{"content":)" + content_json + "}}]}\n\n";
}

// A streamed chat event as llama.cpp's server writes it.
std::string llama_event(const std::string& delta_json) {
  // Takes a whole delta object, not only the content value, so a test can also send a role with a
  // null content.
  return R"(data: {"choices":[{"finish_reason":null,"index":0,"delta":)" + delta_json +
         R"(}],"created":1765850000,"id":"chatcmpl-4KqYw","model":"tiny","system_fingerprint":"b1-6d0e3a1",)"
         R"("object":"chat.completion.chunk"})" "\n\n";
}

// The texts add up over several calls. fn() captures this, so the object has to stay where it is
// and outlive the request that uses the callback.
struct Collected {
  std::vector<std::string> texts;
  llm::OnText fn() {
    return [this](const std::string& t) { texts.push_back(t); };
  }
};

using writer_test::flag;

}  // namespace

// The pieces cut lines and characters at awkward places, so the parser has to work on complete
// lines and not on whatever one read returns.
TEST(CloudWriter, ChatCompletionsStream) {
  Server s;
  // Of all these events only three carry content and produce a text. The role event, the
  // keep-alive comment, the line that is not JSON, the empty choices list, the event name and the
  // empty data line must pass without an error.
  s.stream("/v1/chat/completions",
           {{R"(data: {"choices":[{"delta":{"role":"assistant"}}]})" "\n\n"},
            // "chào": its "à" (C3 A0) is split over two reads.
            {": keep-alive\n\n" R"(data: {"choices":[{"delta":{"content":"  Xin ch)" "\xC3"},
            {"\xA0o\"}}]}\n\n"},
            {"data: not json\ndata: {\"choices\":[]}\nevent: note\ndata:\n" + chat_event(R"(" bạn ")") + "\r\n"},
            {"data: [DONE]\n\n" + chat_event(R"("after done")")},
            {R"(data: {"choices":[{"delta":{"content":"no line feed"}}]})"}});
  s.start();
  Collected got;
  // Trailing slashes of the base are dropped before the path is added: "/v1///" has to arrive as
  // "/v1/chat/completions".
  llm::CloudCfg cfg{"openai", s.url("/v1///"), "sk-1", "m"};
  auto r = llm::cloud_stream(cfg, "sys", "usr", 64, flag(), got.fn());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Xin chào bạn after done");  // lines after [DONE] still count; the unfinished last one not
  // The callback gets the whole text so far, untrimmed, so the two leading spaces stay here while
  // the returned text has lost them.
  EXPECT_EQ(got.texts, (std::vector<std::string>{"  Xin chào", "  Xin chào bạn ", "  Xin chào bạn after done"}));

  auto req = s.requests().at(0);
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-1");
  // Compared as text, so the order of the fields and the way 0.6 is printed are pinned too, not
  // only the JSON's meaning.
  EXPECT_EQ(req.body,
            R"({"model":"m","max_tokens":64,"temperature":0.6,"stream":true,"messages":[)"
            R"({"role":"system","content":"sys"},{"role":"user","content":"usr"}]})");
}

// The answer joins the deltas that carry a text: "Hello" + " world". The second has no type of its
// own and still counts, while the ping and the partial JSON of a tool input add nothing.
TEST(CloudWriter, MessagesStreamAndProviderSpelling) {
  Server s;
  s.stream("/v1/messages",
           {{"event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n"},
            {"event: content_block_delta\ndata: "
             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})" "\n\n"},
            {"data: {\"type\":\"ping\"}\n\n"
             R"(data: {"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{}"}})" "\n\n"},
            {R"(data: {"type":"content_block_delta","delta":{"text":" world"}})" "\n\n"},
            {"data: {\"type\":\"message_stop\"}\n\n"}});
  // "Anthropic" with a capital is not the Messages API.
  s.stream("/chat/completions", {{chat_event(R"("compatible")")}});
  s.start();
  // For "anthropic" the base comes from this variable and not from the settings: the call below
  // names an unusable host and still lands here. It has to be set after start(), when the port is
  // known.
  writer_test::EnvVar base("PARLAVO_ANTHROPIC_BASE", s.url("/"));

  // An empty callback is allowed; the text then comes back only as the result.
  auto r = llm::cloud_stream({"anthropic", "http://unused.invalid", "ak", "claude"}, "sys", "usr", 99, flag(), {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Hello world");
  auto req = s.requests().at(0);
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.header("x-api-key"), "ak");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.header("Authorization"), "<none>");
  EXPECT_EQ(req.body,
            R"({"model":"claude","system":"sys","max_tokens":99,"stream":true,)"
            R"("messages":[{"role":"user","content":"usr"}]})");

  r = llm::cloud_stream({"Anthropic", s.url(), "k", "m"}, "s", "u", 5, flag(), {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "compatible");
  EXPECT_EQ(s.requests().at(1).path, "/chat/completions");
}

// An HTTP failure becomes the status, its reason phrase and the start of the body, all behind one
// prefix. Failures without a usable status keep the prefix but not the "HTTP" part.
TEST(CloudWriter, Failures) {
  Server s;
  std::string long_body;
  // "é" takes two bytes in UTF-8, so this body has 400 characters in 800 bytes. The error keeps
  // 300 characters, which are 600 bytes; a limit counted in bytes would give a different text.
  for (int i = 0; i < 400; ++i) long_body += "é";
  s.reply("/long/chat/completions", 401, long_body);
  // The service repeats the key in its body. The error text must show *** in its place, since it
  // is passed on to the caller.
  s.reply("/echo/chat/completions", 401, R"({"error":"bad key sk-secret-123 given"})");
  s.reply("/empty/chat/completions", 500, "");
  // A redirect would carry the key elsewhere; it is not followed.
  s.reply("/moved/chat/completions", 307, "", "http://127.0.0.1:9/steal");
  // The provider gives up after one piece, so the chunked body never gets its end mark although
  // the status was 200.
  s.stream("/broken/chat/completions", {{chat_event(R"("part")")}}, /*broken=*/true);
  s.start();

  std::string first_300;
  for (int i = 0; i < 300; ++i) first_300 += "é";
  struct Case {
    const char* base;
    const char* key;
    std::string error;
  };
  // An empty body leaves the colon and the space after the status in place.
  const Case cases[] = {
      {"/long", "k", "Cloud writer: HTTP 401 Unauthorized: " + first_300},
      {"/echo", "sk-secret-123", R"(Cloud writer: HTTP 401 Unauthorized: {"error":"bad key *** given"})"},
      {"/empty", "k", "Cloud writer: HTTP 500 Internal Server Error: "},
      {"/moved", "k", "Cloud writer: HTTP 307 Temporary Redirect: "},
  };
  for (const auto& c : cases) {
    auto r = llm::cloud_stream({"openai", s.url(c.base), c.key, "m"}, "s", "u", 5, flag(), {});
    ASSERT_FALSE(r) << c.base;
    EXPECT_EQ(r.error(), c.error);
  }

  // A broken stream is the client's own text, behind the writer's prefix.
  auto r = llm::cloud_stream({"openai", s.url("/broken"), "k", "m"}, "s", "u", 5, flag(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Cloud writer: ")) << r.error();
  // The wording after the prefix belongs to the HTTP client, so the test only asks that there is
  // some.
  EXPECT_GT(r.error().size(), std::string_view("Cloud writer: ").size()) << r.error();

  // Nobody listening: no headers ever came.
  r = llm::cloud_stream({"openai", "http://127.0.0.1:9", "k", "m"}, "s", "u", 5, flag(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Cloud writer: ")) << r.error();
  // "HTTP" right after the prefix would claim a status, and none was received here.
  EXPECT_FALSE(r.error().starts_with("Cloud writer: HTTP")) << r.error();

  // A key with a line break would forge headers; it is never sent.
  r = llm::cloud_stream({"openai", s.url("/empty"), "k\r\nX-Evil: 1", "m"}, "s", "u", 5, flag(), {});
  ASSERT_FALSE(r);
  // The four table cases and the broken stream make 4 + 1. The dead port is another address, and
  // the key with the inner line break must add no request.
  EXPECT_EQ(s.requests().size(), 4u + 1u);
}

// A 200 status does not settle the result: the error event turns the whole call into a failure,
// although the texts before it have already reached the callback.
TEST(CloudWriter, AnErrorEventEndsTheGeneration) {
  // The service fails after the 200 and says so inside the stream.
  Server s;
  // The first event has a null content and must not produce an empty text, which is why the
  // expected list starts with "Xin".
  s.stream("/v1/chat/completions",
           {{llama_event(R"({"role":"assistant","content":null})")},
            {llama_event(R"({"content":"Xin"})")},
            {llama_event(R"({"content":" chào"})")},
            {R"(data: {"error":{"code":500,"message":"Compute error.","type":"server_error"}})" "\n\n"}});
  s.stream("/v1/messages",
           {{"event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n"},
            {"event: content_block_delta\ndata: "
             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})" "\n\n"},
            {"event: error\ndata: "
             R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})" "\n\n"}});
  s.start();
  writer_test::EnvVar base("PARLAVO_ANTHROPIC_BASE", s.url());
  struct Case {
    const char* provider;
    std::string error;
    std::vector<std::string> texts;
  };
  // Both services put the readable part in error.message, and only that part is kept; the code and
  // the type are left out.
  const Case cases[] = {
      {"openai", "Cloud writer: Compute error.", {"Xin", "Xin chào"}},
      {"anthropic", "Cloud writer: Overloaded", {"Hello"}},
  };
  for (const auto& c : cases) {
    Collected got;
    // Only the openai case uses this base. The anthropic case adds "/v1/messages" to the address
    // from the environment variable, which therefore carries no "/v1".
    auto r = llm::cloud_stream({c.provider, s.url("/v1"), "k", "m"}, "s", "u", 5, flag(), got.fn());
    ASSERT_FALSE(r) << c.provider << ": answered " << *r;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(got.texts, c.texts) << c.provider;
  }
}

// RawServer is given the reply's bytes directly, so a test can end a reply in the middle of its
// headers or of its chunked body.
TEST(CloudWriter, RepliesCutShort) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: \r\nContent-Type: text/event-stream\r\n"
      "Keep-Alive: timeout=5, max=100\r\nServer: llama.cpp\r\nTransfer-Encoding: chunked\r\n\r\n";
  // One HTTP chunk: the size in hexadecimal, a line break, the bytes, a line break. 26 bytes get
  // the size line "1a". No chunk of size 0 is sent below, so the body never counts as complete.
  auto chunk = [](const std::string& bytes) { return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes); };

  // Gone while the headers were still coming: there is no answer.
  RawServer cut({{head.substr(0, 20)}});
  // Used by both calls. The first must leave it empty, because the last check expects just the two
  // texts of the second.
  Collected got;
  auto r = llm::cloud_stream({"openai", cut.url("/v1"), "k", "m"}, "s", "u", 5, flag(), got.fn());
  ASSERT_FALSE(r) << "answered \"" << *r << "\"";
  EXPECT_EQ(r.error(), "Cloud writer: Connection closed before the response headers were complete");
  // One connection and one request: a reply that breaks off is reported, not asked for again.
  EXPECT_EQ(cut.requests().size(), 1u);

  // Reset after two events: the transport's text behind the prefix.
  RawServer reset({{head + chunk(llama_event(R"({"content":"Xin"})")) + chunk(llama_event(R"({"content":" chào"})"))},
                   {"", 100}},
                  /*reset=*/true);
  r = llm::cloud_stream({"openai", reset.url("/v1"), "k", "m"}, "s", "u", 5, flag(), got.fn());
  ASSERT_FALSE(r) << "answered \"" << *r << "\"";
  EXPECT_TRUE(r.error().starts_with("Cloud writer: ")) << r.error();
  // The cause has to be named. A reset taken for a normal end would answer "Xin chào" as if the
  // generation had finished.
  EXPECT_NE(r.error().find("reset"), std::string::npos) << r.error();
  EXPECT_EQ(got.texts, (std::vector<std::string>{"Xin", "Xin chào"}));
}

// White space around a key is cut before the header is built, so " \tsk-1 \n" is sent as "Bearer
// sk-1". When nothing is left, the header is omitted altogether instead of being sent with an
// empty value.
TEST(CloudWriter, KeysAreTrimmedAndABlankOneIsNotSent) {
  Server s;
  s.stream("/chat/completions", {{chat_event(R"("ok")")}});
  s.stream("/v1/messages",
           {{R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"ok"}})" "\n\n"}});
  s.start();
  writer_test::EnvVar base("PARLAVO_ANTHROPIC_BASE", s.url());
  struct Case {
    const char* provider;
    const char* key;
    const char* header;
    const char* sent;
  };
  const Case cases[] = {
      {"openai", " \tsk-1 \n", "Authorization", "Bearer sk-1"},
      {"openai", "", "Authorization", "<none>"},
      {"openai", " \n", "Authorization", "<none>"},
      {"anthropic", " ak-1\r\n", "x-api-key", "ak-1"},
      {"anthropic", "", "x-api-key", "<none>"},
  };
  // Each case makes exactly one request, so the index of the case is also the index of its
  // request. A case that sent none or two would shift all the later ones.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto r = llm::cloud_stream({c.provider, s.url(), c.key, "m"}, "s", "u", 5, flag(), {});
    ASSERT_TRUE(r) << c.provider << " \"" << c.key << "\": " << r.error();
    EXPECT_EQ(s.requests().at(i).header(c.header), c.sent) << c.provider << " \"" << c.key << "\"";
  }
}

TEST(CloudWriter, CancelAnswersTheTextSoFar) {
  Server s;
  // One piece, then silence for 10 s.
  s.stream("/chat/completions", {{chat_event(R"(" Hello ")")}}, false, 10000);
  s.start();
  // The flag is a shared pointer, so the callback and the running request look at the same value.
  auto cancel = flag();
  auto t0 = std::chrono::steady_clock::now();
  // The callback raises the flag on the first piece, and no bytes follow. A check made only when
  // data arrives would wait out the whole hold.
  auto r = llm::cloud_stream({"openai", s.url(), "k", "m"}, "s", "u", 5, cancel,
                             [&](const std::string&) { cancel->store(true); });
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A cancelled generation is a success with the text received so far, trimmed like a finished
  // one.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Hello");
  // The limit lies far from both outcomes: the piece is sent after 30 ms, the silence lasts 10 s.
  EXPECT_LT(secs, 5.0) << "a raised flag ends a silent stream too";
}

TEST(CloudWriter, SelectionAndSettingsRecords) {
  struct Case {
    const char* json;
    std::string result;  // "cloud:<provider>|<baseUrl>|<apiKey>|<model>", "local", or the error
  };
  // "kind" decides which fields matter. The local case ignores a model of the wrong type, and a
  // cloud record ignores unknown fields and accepts an empty key, but each of its own fields must
  // be present with the right type.
  const Case cases[] = {
      {R"({"kind":"local","model":7})", "local"},
      {R"({"kind":"cloud","provider":"openai","baseUrl":"http://h/v1","apiKey":"","model":"m","extra":1})",
       "cloud:openai|http://h/v1||m"},
      {R"({"kind":"cloud","provider":"anthropic","baseUrl":"","apiKey":"k"})", "missing field `model`"},
      {R"({"kind":"cloud","provider":1,"baseUrl":"","apiKey":"k"})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"remote"})", "unknown variant `remote`, expected `local` or `cloud`"},
      {R"({"provider":"openai"})", "missing field `kind`"},
      {R"("local")", "invalid type: string \"local\", expected internally tagged enum WriterSel"},
  };
  for (const auto& c : cases) {
    // The parsed value is used without a check, so the table may hold only valid JSON; what is
    // tested is how the record reads it.
    auto v = llm::WriterSel::from_json(*util::parse_json(c.json));
    // Three outcomes become one string: an error gives its text, a selection without a cloud part
    // is the local writer, and the rest lists its four fields.
    std::string got = !v ? v.error()
                      : !v->cloud ? "local"
                                  : "cloud:" + v->cloud->provider + "|" + v->cloud->base_url + "|" +
                                        v->cloud->api_key + "|" + v->cloud->model;
    EXPECT_EQ(got, c.result) << c.json;
  }
  // The record can also be written as an array, read by position: provider, base, key, model. Two
  // elements instead of four are refused with the length found.
  auto arr = llm::CloudCfg::from_json(*util::parse_json(R"(["openai","b","k","m"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->model, "m");
  EXPECT_EQ(llm::CloudCfg::from_json(*util::parse_json(R"(["openai","b"])")).error(),
            "invalid length 2, expected struct CloudCfg with 4 elements");
}

// The command supplies the prompts and the limit of 40 tokens itself; only the settings come from
// the caller. The service's refusal comes back word for word behind the prefix.
TEST(CloudWriter, TestCommandSendsItsFixedRequest) {
  Server s;
  s.reply("/chat/completions", 401, R"({"error":{"message":"No API key provided"}})");
  s.start();
  writer_test::Commands c;
  std::string cfg = R"({"cfg":{"provider":"openai","baseUrl":")" + s.url("/") + R"(","apiKey":"","model":"gpt"}})";
  EXPECT_EQ(c.error_of("test_cloud_writer", cfg),
            R"(Cloud writer: HTTP 401 Unauthorized: {"error":{"message":"No API key provided"}})");
  auto req = s.requests().at(0);
  EXPECT_EQ(req.header("Authorization"), "<none>");  // no key, no header
  EXPECT_EQ(req.body,
            R"({"model":"gpt","max_tokens":40,"temperature":0.6,"stream":true,"messages":[)"
            R"({"role":"system","content":"Reply with one short sentence."},)"
            R"({"role":"user","content":"Say hello in Vietnamese."}]})");
  // The record's own "missing field" text comes back wrapped with the names of the argument and
  // the command.
  EXPECT_EQ(c.error_of("test_cloud_writer", R"({"cfg":{"provider":"openai","baseUrl":"","apiKey":""}})"),
            "invalid args `cfg` for command `test_cloud_writer`: missing field `model`");
}

TEST(CloudWriter, ALineWithoutAnEndIsRefusedAtItsLimit) {
  // One "data:" line that never ends, in pieces: the request ends with the
  // limit's error rather than holding the line in memory.
  Server s;
  // A pause of 0 replaces the default 30 ms between pieces, since the split into reads does not
  // matter here.
  std::vector<Piece> pieces{{"data: {\"choices\":[{\"delta\":{\"content\":\"", 0}};
  // Five pieces of 1 MiB come to 5,242,880 bytes, past the limit of 4,194,304, and none of them
  // holds a line feed.
  for (int i = 0; i < 5; ++i) pieces.push_back({std::string(size_t(1) << 20, 'x'), 0});
  s.stream("/v1/chat/completions", pieces);
  s.start();
  auto r = llm::cloud_stream({"openai", s.url("/v1"), "k", "m"}, "s", "u", 5, flag(), nullptr);
  // Prints only the size, as the text itself could be megabytes long.
  ASSERT_FALSE(r) << "answered " << r->size() << " bytes";
  EXPECT_EQ(r.error(), "Cloud writer: a streamed line is longer than 4 MiB");
}

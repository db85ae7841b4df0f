/*
 * Runs the remote recogniser against an in-process fake HTTP server, from reading its JSON
 * settings through connecting to sending audio and parsing the answer. Tests that talk to the
 * server create their own, so request logs start empty. The `models` and `recognise` callbacks
 * decide what the server answers, and several capture a local by reference, so a test changes the
 * next answer by assigning that local before the call. Connecting must come first, since it
 * fetches the model list and fixes the model name; the transcription request is then the last
 * entry in `seen()`. Error text is compared whole where it is fixed and by prefix where the tail
 * varies.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "asr_test_support.h"
#include "speech/asr/audio_io.h"
#include "speech/asr/qwen3_asr_remote.h"
#include "util/json.h"

using namespace asr_test;
using qwen3_asr_remote::RemoteAsr;
using qwen3_asr_remote::RemoteAsrConfig;

namespace {

// Keys in `extra` overwrite the defaults, so a case could even replace the url. The parsed config
// is dereferenced unchecked: `extra` must hold types that from_json accepts, and only failures
// raised by connecting come back in the Result.
Result<RemoteAsr> connect(const FakeAsrServer& s, util::Json extra = util::Json::object()) {
  util::Json cfg = {{"url", s.base()}};
  cfg.update(extra);
  return RemoteAsr::connect(*RemoteAsrConfig::from_json(cfg));
}

// Keeps the order of `ids`, which matters because a blank model setting picks the first one
// listed. With no ids, `data` is an empty array rather than a missing key.
std::string models_with(std::initializer_list<const char*> ids) {
  util::Json data = util::Json::array();
  for (auto id : ids) data.push_back({{"id", id}, {"object", "model"}});
  return util::dump_json({{"object", "list"}, {"data", data}});
}

// Decodes up to the first character outside the alphabet, so `=` padding ends the loop and
// leftover bits are dropped. For "TWE=" the values 19, 22 and 4 give 18 bits: 'M' comes out after
// the second character, 'a' after the third, and the last 2 bits are discarded.
std::string unbase64(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) break;
    // Bits already written out stay in the upper part of `acc`; the 0xff mask below hides them,
    // and unsigned overflow simply drops them on later shifts.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// A sawtooth from -0.5 to 0.495 that repeats every 200 samples, about a tenth of a second at 16
// kHz. The varying values let the byte comparisons of the encoded WAV notice shifted or lost
// samples, which silence would not.
const std::vector<float> kSamples = [] {
  std::vector<float> v(1601);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 200) / 200.0f - 0.5f;
  return v;
}();

}  // namespace

TEST(RemoteAsrConfig, ReadsItsKeysAndRefusesWrongTypes) {
  // The unknown key `other` is ignored whatever its type, here an array.
  auto full = RemoteAsrConfig::from_json(*util::parse_json(
      R"({"url":"http://h/v1","model":"m","apiKey":"k","mode":"chat","timeoutSecs":5,"other":[1]})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->url, "http://h/v1");
  EXPECT_EQ(full->model, "m");
  EXPECT_EQ(full->api_key, "k");
  EXPECT_EQ(full->mode, "chat");
  EXPECT_EQ(full->timeout_secs, 5u);
  // A missing url is no parse error: it reads as an empty string, which is refused later, on
  // connecting. An absent timeout stays unset, so the default is also applied there.
  auto empty = RemoteAsrConfig::from_json(util::Json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->url, "");
  EXPECT_FALSE(empty->timeout_secs);

  // Each row must itself be valid JSON, because the parse result is dereferenced before from_json
  // sees it. A null `apiKey` is refused here, while a null `timeoutSecs` is accepted in the
  // timeout test below.
  const std::pair<const char*, const char*> bad[] = {
      {R"("http://h")", "invalid type: string \"http://h\", expected struct RemoteAsrConfig"},
      {R"([1])", "invalid type: sequence, expected struct RemoteAsrConfig"},
      {R"({"url":5})", "invalid type: integer `5`, expected a string"},
      {R"({"apiKey":null})", "invalid type: null, expected a string"},
      {R"({"timeoutSecs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"timeoutSecs":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"timeoutSecs":"5"})", "invalid type: string \"5\", expected u64"},
  };
  for (auto [json, msg] : bad) {
    auto r = RemoteAsrConfig::from_json(*util::parse_json(json));
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error(), msg) << json;
  }
  // The duplicate is refused by the JSON parser, before any config code runs.
  EXPECT_FALSE(util::parse_json(R"({"url":"a","url":"b"})"));  // a key given twice
}

TEST(RemoteAsr, ConnectNormalisesTheUrlAndResolvesTheModel) {
  FakeAsrServer s;
  // Each of these is empty once outer spaces and slashes are gone, so connecting fails before any
  // request.
  for (const char* url : {"", "   ", " /// ", "/"}) {
    auto r = RemoteAsr::connect({.url = url});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "vLLM ASR: server URL is empty");
  }
  EXPECT_EQ(s.seen().size(), 0u);

  // The outer spaces have to go before the slashes, otherwise the trailing blanks would shield
  // them. Both slashes are removed, so the request path has no doubled slash.
  auto r = RemoteAsr::connect({.url = "  " + s.base() + "//  "});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->base(), s.base());
  ASSERT_EQ(s.seen().size(), 1u);
  EXPECT_EQ(s.seen()[0].path, "/v1/models");
  EXPECT_EQ(r->model(), "qwen3-asr");

  struct Case {
    std::string listed;
    std::string model;
    std::string expect;  // the model, or the error
    bool ok;
  };
  // A blank model takes the first listed id; a given one is trimmed and must match exactly, so "A"
  // does not find "a". When the reply offers no usable id (empty list, no `data`, or entries
  // without a string id), the given model is accepted unchecked, and only a blank model is then an
  // error.
  const Case cases[] = {
      {models_with({"a", "b"}), "", "a", true},
      {models_with({"a", "b"}), " b ", "b", true},
      {models_with({}), "x", "x", true},
      {R"({"object":"list"})", "x", "x", true},
      {R"({"data":[{"id":5},{"name":"n"}]})", "x", "x", true},
      {models_with({}), "  ", "ASR server lists no models — set the model id", false},
      {models_with({"a"}), "x", "Model 'x' is not served at " + s.base() + " (available: a)", false},
      {models_with({"a", "c"}), "A", "Model 'A' is not served at " + s.base() + " (available: a, c)", false},
  };
  for (const auto& c : cases) {
    s.models = [&] { return Reply{200, c.listed}; };
    auto e = connect(s, {{"model", c.model}});
    // Stops on a mismatch, because the next line reads the value or the error according to `c.ok`.
    ASSERT_EQ(bool(e), c.ok) << c.listed << " " << c.model;
    EXPECT_EQ(c.ok ? e->model() : e.error(), c.expect);
  }
}

TEST(RemoteAsr, ConnectErrors) {
  FakeAsrServer s;
  // Port 1 is expected to have no listener. The text after the prefix describes the connection
  // failure and can differ between systems, so it is not compared.
  auto down = RemoteAsr::connect({.url = "http://127.0.0.1:1/v1"});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("Cannot reach ASR server at http://127.0.0.1:1/v1: ")) << down.error();

  // A 200 status is not enough: the body must also parse as JSON.
  s.models = [] { return Reply{200, "<html>busy</html>", "text/html"}; };
  auto html = connect(s);
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().starts_with("Parse /models: ")) << html.error();

  // Status and reason, then the first 300 characters (not bytes) of the body.
  std::string body;
  // "é" takes two bytes in UTF-8, so a cut at 300 bytes would leave only 150 of them and fail the
  // comparison.
  for (int i = 0; i < 1000; ++i) body += "é";
  s.models = [&] { return Reply{500, body, "text/plain"}; };
  auto failed = connect(s);
  ASSERT_FALSE(failed);
  std::string first300;
  for (int i = 0; i < 300; ++i) first300 += "é";
  EXPECT_EQ(failed.error(), "ASR server HTTP 500 Internal Server Error: " + first300);

  s.models = [] { return Reply{404, "no such route", "text/plain"}; };
  EXPECT_EQ(connect(s).error(), "ASR server HTTP 404 Not Found: no such route");
}

TEST(RemoteAsr, ApiKeyTimeoutAndMode) {
  FakeAsrServer s;
  struct Case {
    util::Json cfg;
    std::string authorization;
    int timeout;
    bool chat;
  };
  // The key is trimmed, and a blank one sends no Authorization header; a tab inside it is kept. A
  // timeout of 0 or null means the default of 60 seconds. Only the exact string "chat" selects
  // chat mode: other case, padding or any other word falls back to transcriptions.
  const Case cases[] = {
      {util::Json::object(), "", 60, false},
      {{{"apiKey", "  sk-1 "}, {"timeoutSecs", 5}}, "Bearer sk-1", 5, false},
      {{{"apiKey", "   "}, {"timeoutSecs", 0}}, "", 60, false},
      {{{"apiKey", "a\tb"}, {"timeoutSecs", nullptr}, {"mode", "chat"}}, "Bearer a\tb", 60, true},
      {{{"mode", "Chat"}}, "", 60, false},
      {{{"mode", " chat"}}, "", 60, false},
      {{{"mode", "transcriptions"}}, "", 60, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(util::dump_json(c.cfg));
    // The log grows across cases, so this index marks the model list request that the coming
    // connect makes. The header is checked there and again on the transcription.
    size_t before = s.seen().size();
    auto r = connect(s, c.cfg);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(s.seen().at(before).authorization, c.authorization);
    EXPECT_EQ(r->timeout(), std::chrono::seconds(c.timeout));
    EXPECT_EQ(r->chat(), c.chat);
    ASSERT_TRUE(r->transcribe_samples(kSamples, std::nullopt));
    EXPECT_EQ(s.seen().back().path, c.chat ? "/v1/chat/completions" : "/v1/audio/transcriptions");
    EXPECT_EQ(s.seen().back().authorization, c.authorization);
  }
  // The explicit length 4 keeps the NUL and the character after it; a plain C string would end at
  // "sk".
  for (const std::string& key : {std::string("sk\n1"), std::string("sk\r1"), std::string("sk\0x", 4), std::string("sk\x7f")}) {
    // The added "x" puts the control character inside the key, where trimming the ends cannot
    // remove it.
    auto r = connect(s, {{"apiKey", key + "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "API key contains invalid characters");
  }
}

// The multipart form: file, model, response_format, temperature, then the
// language code only when the table knows the caller's language.
TEST(RemoteAsr, TranscriptionRequestAndLanguages) {
  FakeAsrServer s;
  s.models = [] { return Reply{200, models_with({"asr-1"})}; };
  // Captured by reference below, so each case can swap the answer while a single connection serves
  // the whole table.
  std::string reply = R"({"text":"  bonjour  "})";
  s.recognise = [&](const Seen&) { return Reply{200, reply}; };
  auto r = connect(s);
  ASSERT_TRUE(r) << r.error();

  struct Case {
    std::optional<std::string> lang;
    std::optional<std::string> code_sent;
    std::string reply;
    std::optional<std::string> language;
  };
  // The reported language is the caller's trimmed name first, then the one in the text header,
  // then the `language` field. "auto" in any case counts as no choice, and a header of "None"
  // falls through to the field, giving "fr" in the last row. "Klingon" has no code, so none is
  // sent, yet it is still reported.
  const Case cases[] = {
      {std::nullopt, std::nullopt, R"({"text":"  bonjour  "})", std::nullopt},
      {"AUTO", std::nullopt, R"({"text":"bonjour"})", std::nullopt},
      {" auto ", std::nullopt, R"({"text":"bonjour","language":"fr"})", "fr"},
      {"English", "en", R"({"text":"bonjour","language":"fr"})", "English"},
      {" Vietnamese ", "vi", R"({"text":"bonjour"})", "Vietnamese"},
      {"Klingon", std::nullopt, R"({"text":"bonjour"})", "Klingon"},
      {std::nullopt, std::nullopt, R"({"text":"language Vietnamese<asr_text> bonjour ","language":"fr"})", "Vietnamese"},
      {std::nullopt, std::nullopt, R"({"text":"language None<asr_text>bonjour","language":"fr"})", "fr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang.value_or("<none>") + " " + c.reply);
    reply = c.reply;
    auto out = r->transcribe_samples(kSamples, c.lang);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->text, "bonjour");
    EXPECT_EQ(out->language, c.language);
    EXPECT_TRUE(out->tokens.empty());

    Seen seen = s.seen().back();
    EXPECT_EQ(seen.path, "/v1/audio/transcriptions");
    const auto& parts = seen.parts;
    std::vector<std::string> names;
    for (auto& p : parts) names.push_back(p.name);
    std::vector<std::string> expect{"file", "model", "response_format", "temperature"};
    if (c.code_sent) expect.push_back("language");
    // Checks order as well as presence, and must stop the test on failure because the lines below
    // index `parts` by position.
    ASSERT_EQ(names, expect);
    EXPECT_EQ(parts[0].filename, "audio.wav");
    EXPECT_EQ(parts[0].content_type, "audio/wav");
    EXPECT_EQ(parts[0].data, audio_io::encode_wav_16k(kSamples));
    EXPECT_EQ(parts[1].data, "asr-1");
    EXPECT_EQ(parts[2].data, "json");
    EXPECT_EQ(parts[3].data, "0");
    if (c.code_sent) {
      EXPECT_EQ(parts[4].data, *c.code_sent);
    }
  }
}

TEST(RemoteAsr, ChatRequestInlinesTheWav) {
  FakeAsrServer s;
  std::string reply = R"({"choices":[{"message":{"role":"assistant","content":"language English<asr_text>hi there"}}]})";
  s.recognise = [&](const Seen&) { return Reply{200, reply}; };
  auto r = connect(s, {{"mode", "chat"}});
  ASSERT_TRUE(r) << r.error();

  auto out = r->transcribe_samples(kSamples, std::string("French"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->text, "hi there");
  EXPECT_EQ(out->language, "French");  // the caller's language wins

  Seen seen = s.seen().back();
  EXPECT_EQ(seen.path, "/v1/chat/completions");
  auto body = util::parse_json(seen.body);
  ASSERT_TRUE(body) << body.error();
  std::vector<std::string> keys;
  // Comparing key order works because the JSON object keeps insertion order; sorting would put
  // `max_tokens` first.
  for (auto& [k, v] : body->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "temperature", "max_tokens"}));
  EXPECT_EQ((*body)["model"], "qwen3-asr");
  EXPECT_EQ((*body)["temperature"], 0);
  EXPECT_EQ((*body)["max_tokens"], 512);
  const auto& msgs = (*body)["messages"];
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["role"], "user");
  ASSERT_EQ(msgs[0]["content"].size(), 1u);
  const auto& part = msgs[0]["content"][0];
  EXPECT_EQ(part["type"], "audio_url");
  std::string url = part["audio_url"]["url"];
  const std::string prefix = "data:audio/wav;base64,";
  // Must hold before the size subtraction and `substr` below, which assume the prefix is there.
  ASSERT_TRUE(url.starts_with(prefix));
  EXPECT_EQ((url.size() - prefix.size()) % 4, 0u);  // padded
  EXPECT_EQ(unbase64(url.substr(prefix.size())), audio_io::encode_wav_16k(kSamples));
  EXPECT_EQ(seen.body.find("French"), std::string::npos);  // the language is not sent in this style

  // A well-formed reply without usable content counts as empty text, not as a failure. With no
  // header and no caller's language, the language stays unset.
  const std::pair<const char*, const char*> replies[] = {
      {R"({"choices":[]})", ""},
      {R"({"choices":[{"message":{"content":null}}]})", ""},
      {R"({"id":"x"})", ""},
      {R"({"choices":[{"message":{"content":"  no header  "}}]})", "no header"},
  };
  for (auto [body_text, text] : replies) {
    reply = body_text;
    auto o = r->transcribe_samples(kSamples, std::nullopt);
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->text, text);
    EXPECT_FALSE(o->language);
  }
}

TEST(RemoteAsr, RequestErrorsLeaveTheEngineUsable) {
  FakeAsrServer s;
  // Both engines read this one variable through the callback, so each assignment sets the answer
  // for the requests that follow it.
  Reply reply;
  s.recognise = [&](const Seen&) { return reply; };
  auto t = connect(s);
  auto c = connect(s, {{"mode", "chat"}});
  ASSERT_TRUE(t && c);

  reply = {503, "overloaded", "text/plain"};
  EXPECT_EQ(t->transcribe_samples(kSamples, std::nullopt).error(), "ASR server HTTP 503 Service Unavailable: overloaded");
  EXPECT_EQ(c->transcribe_samples(kSamples, std::nullopt).error(), "ASR server HTTP 503 Service Unavailable: overloaded");
  reply = {200, "not json", "text/plain"};
  EXPECT_TRUE(t->transcribe_samples(kSamples, std::nullopt).error().starts_with("Parse transcription: "));
  EXPECT_TRUE(c->transcribe_samples(kSamples, std::nullopt).error().starts_with("Parse chat response: "));
  // The same engine has just failed twice, so this success shows that an error leaves no lasting
  // state behind.
  reply = {200, R"({"text":"fine"})"};
  EXPECT_EQ(t->transcribe_samples(kSamples, std::nullopt)->text, "fine");
}

TEST(RemoteAsr, TimeLimitAppliesToEachRequest) {
  FakeAsrServer s;
  // Only recognition is delayed; the model list answers at once, so connecting stays within the 1
  // second limit.
  s.recognise = [](const Seen&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    return Reply{200, R"({"text":"late"})"};
  };
  auto r = connect(s, {{"timeoutSecs", 1}});
  ASSERT_TRUE(r) << r.error();
  auto t0 = std::chrono::steady_clock::now();
  auto out = r->transcribe_samples(kSamples, std::nullopt);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("ASR request: ")) << out.error();
  // The bound sits between the 1 second limit and the 4 second reply: it leaves slack for a slow
  // machine, yet fails if the client waits for the server.
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST(RemoteAsr, SplitHeader) {
  struct Case {
    const char* in;
    std::optional<std::string> lang;
    const char* text;
  };
  // The split is at the first marker, and later ones stay in the text. Whatever precedes it is
  // dropped even when it names no language, as with the capitalised "Language English", because
  // the keyword is case-sensitive. Without a marker the whole input is text. Language and text are
  // both trimmed.
  const Case cases[] = {
      {"language Vietnamese<asr_text>  xin chào  ", "Vietnamese", "xin chào"},
      {"  language   English <asr_text>hi", "English", "hi"},
      {"language None<asr_text>hi", std::nullopt, "hi"},
      {"language<asr_text>hi", std::nullopt, "hi"},
      {"Language English<asr_text>hi", std::nullopt, "hi"},
      {"<asr_text>hi<asr_text>there", std::nullopt, "hi<asr_text>there"},
      {"  just text  ", std::nullopt, "just text"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto [lang, text] = qwen3_asr_remote::split_header(c.in);
    EXPECT_EQ(lang, c.lang) << c.in;
    EXPECT_EQ(text, c.text) << c.in;
  }
}

// Sessions on the tiny GGUF: prefix reuse counted exactly, the reserve and
// front cut, eviction, sampling contracts read against the logits, stop
// markers and UTF-8 joining.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <set>

#include "llama_fixture.h"
#include "runtimes/inference.h"
#include "util/text.h"

using inference::Generated;
using inference::Prompt;
using inference::SampleMode;
using inference::Session;
using inference::Token;

namespace {

using tiny::no_cancel;

// What a session feeds for the prompt: the BOS, then its tokens.
std::vector<Token> fed_for(inference::LlamaInference& e, const std::string& s) {
  auto t = e.tokenize(s);
  EXPECT_TRUE(t) << t.error();
  std::vector<Token> out{tiny::BOS};
  // When tokenizing failed, the list is the BOS alone; the caller's comparison then fails without
  // reading a missing value.
  if (t) out.insert(out.end(), t->begin(), t->end());
  return out;
}

// Greedy continuation of `prompt` in a fresh session on `seq`.
std::string greedy(inference::LlamaInference& e, const std::string& prompt, unsigned seq = 0,
                   inference::GenStats* stats = nullptr) {
  // Opening a session does not clear its sequence: what earlier sessions fed to seq is still there
  // and gets reused. Callers that want a prefill from scratch must pick an unused sequence.
  auto s = e.session_on(seq);
  auto p = s.prompt(prompt, 32);
  EXPECT_TRUE(p) << p.error();
  auto g = s.generate(24, SampleMode::greedy(), no_cancel, nullptr);
  EXPECT_TRUE(g) << g.error();
  if (stats) *stats = s.stats();
  return g ? g->text : "";
}

// The lowest index wins a tie. The span must not be empty, since the result is used as a token.
int argmax(std::span<const float> v) { return int(std::max_element(v.begin(), v.end()) - v.begin()); }

}  // namespace

TEST(SessionReuse, CountsExactlyWhatIsFed) {
  auto e = tiny::load();
  ASSERT_TRUE(e);
  const std::string base = tiny::text(120);
  // The cases run in order on one sequence, each against the cache the last one left. The tiny
  // model has one token per byte, so 120 bytes make 121 tokens with the BOS. Repeating a prompt
  // reuses 120 and feeds the last one again, because its logits are needed. The branch shares the
  // BOS and 60 bytes, so 61 are reused and 15 fed. In the last case 1,199 tokens go out as 512 +
  // 512 + 175, three calls.
  struct Case {
    const char* what;
    std::string prompt;
    uint64_t prompt_tokens, reused, fed, decode_calls;
  } cases[] = {
      {"first", base, 121, 0, 121, 1},
      {"same prompt again", base, 121, 120, 1, 1},
      {"extended by 20", base + tiny::text(20, 'z'), 141, 121, 20, 1},
      {"branch inside the cached prefix", base.substr(0, 60) + "#different tail", 76, 61, 15, 1},
      {"first byte differs", tiny::text(120, 'q'), 121, 1, 120, 1},
      {"1,200 tokens in chunks of 512", tiny::text(1199, 'r'), 1200, 1, 1199, 3},
  };
  for (const auto& c : cases) {
    auto s = e->session_on(1);
    auto r = s.prompt(c.prompt, 64);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(s.stats().promptTokens, c.prompt_tokens) << c.what;
    EXPECT_EQ(s.stats().reusedTokens, c.reused) << c.what;
    EXPECT_EQ(s.stats().fedTokens, c.fed) << c.what;
    EXPECT_EQ(s.stats().decodeCalls, c.decode_calls) << c.what;
    // The list must equal the new prompt exactly, which shows that the old tail behind the shared
    // prefix was removed.
    EXPECT_EQ(s.cached(1), fed_for(*e, c.prompt)) << c.what;
  }
}

TEST(SessionReuse, OwnBosAndADifferentFirstToken) {
  auto e = tiny::load();
  ASSERT_TRUE(e);
  auto s = e->session_on(0);
  // A prompt that carries its own "<bos>" gets no second one.
  ASSERT_TRUE(s.prompt("<bos>abc", 8));
  EXPECT_EQ(s.cached(0), (std::vector<Token>{tiny::BOS, 'a', 'b', 'c'}));
  ASSERT_TRUE(s.prompt("abc", 8));
  EXPECT_EQ(s.cached(0), (std::vector<Token>{tiny::BOS, 'a', 'b', 'c'}));
  // Both spellings give the same four tokens, so three are reused and the last is fed again for
  // its logits.
  EXPECT_EQ(s.stats().reusedTokens, 3u);
  s.end();
  // Nothing in common from the first token on: the sequence is fed anew.
  auto fresh = e->session_on(2);
  // push_tokens takes the tokens as they are and adds no BOS, so this sequence starts with another
  // token than any text prompt would.
  ASSERT_TRUE(fresh.push_tokens(std::vector<Token>{tiny::IM_START, 'a', 'b'}));
  ASSERT_TRUE(fresh.prompt("ab", 8));
  EXPECT_EQ(fresh.stats().reusedTokens, 0u);
  // The counter covers the whole session: three tokens pushed, then three for the prompt with its
  // BOS.
  EXPECT_EQ(fresh.stats().fedTokens, 3u + 3u);
  EXPECT_EQ(fresh.cached(2), (std::vector<Token>{tiny::BOS, 'a', 'b'}));
}

TEST(SessionReuse, ReusedCacheContinuesExactlyAsAFreshPrefill) {
  auto e = tiny::load();
  ASSERT_TRUE(e);
  const std::string p = tiny::text(300);
  inference::GenStats st;
  std::string fresh = greedy(*e, p, 0, &st);
  EXPECT_EQ(st.reusedTokens, 0u);
  std::string again = greedy(*e, p, 0, &st);
  // The prompt has 301 tokens. All but the last are reused, and the tokens generated by the first
  // run are dropped from the cache.
  EXPECT_EQ(st.reusedTokens, 300u);
  EXPECT_EQ(again, fresh);

  // Partial removal: the cache holds p + what was generated; a prompt that
  // branches off inside p must continue as if fed from scratch.
  const std::string branch = p.substr(0, 200) + "and now something else";
  std::string reused = greedy(*e, branch, 0, &st);
  // The BOS and the 200 shared bytes stay; the rest of p and the generated tokens have to go.
  EXPECT_EQ(st.reusedTokens, 201u);
  // Sequence 2 has not been used by this engine, so nothing can be reused and the text is a true
  // reference for the branch.
  std::string scratch = greedy(*e, branch, 2, &st);
  EXPECT_EQ(st.reusedTokens, 0u);
  EXPECT_EQ(reused, scratch);
}

// The last token is held back because a longer text may tokenize differently at that point. The
// steps show the smallest prefix that is fed: with 7 tokens left nothing happens, with 8 they are
// decoded.
TEST(SessionReuse, PrefillPrefixLeavesTheLastTokenOut) {
  auto e = tiny::load();
  ASSERT_TRUE(e);
  {
    auto s = e->session_on(0);
    ASSERT_TRUE(s.prefill_prefix("1234567"));  // 8 tokens with the BOS: nothing
    EXPECT_TRUE(s.cached(0).empty());
    // -1 means that there are no logits to sample from.
    EXPECT_EQ(s.logits_index(), -1);
    ASSERT_TRUE(s.prefill_prefix("12345678"));  // 9 tokens: 8 fed
    EXPECT_EQ(s.cached(0).size(), 8u);
    EXPECT_EQ(s.stats().fedTokens, 8u);
  }
  // The first session has ended with its block, but the prefix it fed is still cached on the
  // sequence and serves this one.
  auto s = e->session_on(0);
  ASSERT_TRUE(s.prompt("12345678 and the question", 16));
  EXPECT_EQ(s.stats().reusedTokens, 8u);
}

TEST(SessionRoom, LongPromptKeepsItsFirstTokenAndNewestTail) {
  auto e = tiny::load(4096);
  ASSERT_TRUE(e);
  const std::string p = tiny::text(4999);  // 5,000 tokens with the BOS
  auto all = fed_for(*e, p);
  ASSERT_EQ(all.size(), 5000u);
  auto s = e->session_on(0);
  // The cut is announced on stderr, so it is captured around this one call.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(s.prompt(p, 256));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.stats().promptTokens, 3832u);  // 4096 − (256 + 8)
  // 5,000 − 3,832 = 1,168 tokens, taken out behind the BOS.
  EXPECT_EQ(s.stats().cutTokens, 1168u);
  EXPECT_NE(err.find("[inference] prompt cut to fit the context: 1168 tokens dropped after the first, 3832 kept"),
            std::string::npos)
      << err;
  const auto& kept = s.cached(0);
  ASSERT_EQ(kept.size(), 3832u);
  EXPECT_EQ(kept[0], tiny::BOS);
  // Behind the BOS come the newest 3,831 tokens of the prompt, in order and without a gap.
  EXPECT_TRUE(std::equal(kept.begin() + 1, kept.end(), all.end() - 3831));
  EXPECT_EQ(s.stats().decodeCalls, 8u);  // 3,832 tokens in chunks of 512
  // Seven keys even though a cut took place: cutTokens is kept in the struct but not written to
  // the JSON.
  EXPECT_EQ(to_json(s.stats()).size(), 7u);
}

TEST(SessionRoom, OtherSequencesAreEvictedOnlyWhenNeeded) {
  // All sequences share 4,096 cells, and a prompt needs its own tokens plus max_new plus 8. In the
  // second case 1,000 + 500 + 2,000 + 512 + 8 = 4,020 fits and everything stays. With max_new at
  // 1,024 the sum is 4,532, so both other sequences are cleared. In the first case 3,000 + 2,000
  // is too much by itself.
  struct Case {
    size_t seq1_tokens, seq2_tokens, prompt_tokens;
    uint32_t max_new;
    bool evicted;
  } cases[] = {
      {3000, 0, 2000, 512, true},
      {1000, 500, 2000, 512, false},
      {1000, 500, 2000, 1024, true},
  };
  for (const auto& c : cases) {
    // A new engine for each case, so no sequence carries tokens over from the last one.
    auto e = tiny::load(4096);
    ASSERT_TRUE(e);
    {
      auto s1 = e->session_on(1);
      ASSERT_TRUE(s1.prompt(tiny::text(c.seq1_tokens - 1, 'b'), 16));
    }
    // Skips an unused sequence; for 0 the "- 1" below, which leaves room for the BOS, would wrap
    // around to a huge size.
    if (c.seq2_tokens) {
      auto s2 = e->session_on(2);
      ASSERT_TRUE(s2.prompt(tiny::text(c.seq2_tokens - 1, 'c'), 16));
    }
    auto s0 = e->session_on(0);
    ASSERT_TRUE(s0.prompt(tiny::text(c.prompt_tokens - 1), c.max_new));
    EXPECT_EQ(s0.cached(0).size(), c.prompt_tokens);
    EXPECT_EQ(s0.cached(1).size(), c.evicted ? 0 : c.seq1_tokens) << c.seq1_tokens;
    EXPECT_EQ(s0.cached(2).size(), c.evicted ? 0 : c.seq2_tokens) << c.seq1_tokens;
    // What the lists say is what the cache holds.
    auto g = s0.generate(4, SampleMode::greedy(), no_cancel, nullptr);
    ASSERT_TRUE(g) << g.error();
  }
}

TEST(SessionRoom, PushThatDoesNotFitChangesNothing) {
  auto e = tiny::load(512);
  ASSERT_TRUE(e);
  auto s = e->session_on(0);
  ASSERT_TRUE(s.prompt(tiny::text(399), 64));
  // The prompt holds 400 of 512 cells, so 112 are free and 113 tokens are one too many. After
  // pop_back the push fills the context exactly; the 64 reserved for the answer do not limit it.
  std::vector<Token> more(113, 'x');
  auto r = s.push_tokens(more);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The text doesn't fit the model's context");
  // The size is checked before anything is fed, so a refused push leaves the cached list
  // untouched.
  EXPECT_EQ(s.cached(0).size(), 400u);
  more.pop_back();
  EXPECT_TRUE(s.push_tokens(more));
  EXPECT_EQ(s.cached(0).size(), 512u);
}

TEST(SessionRoom, FailedDecodeLeavesTheSequenceEmpty) {
  auto e = tiny::load();
  ASSERT_TRUE(e);
  auto s = e->session_on(1);
  ASSERT_TRUE(s.prompt(tiny::text(40), 16));
  // The model has 263 tokens, so 100000 is no valid id and the decode fails. The valid 'a' before
  // it is in the same push.
  auto r = s.push_tokens(std::vector<Token>{'a', 100000});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("decode: ")) << r.error();
  // The whole sequence is dropped, including the 41 tokens that were decoded earlier, so the list
  // never claims more than the cache holds.
  EXPECT_TRUE(s.cached(1).empty());
  EXPECT_EQ(s.logits_index(), -1);
  ASSERT_TRUE(s.prompt(tiny::text(40), 16));
  // Not even the BOS is reused: the next prompt is fed from the start.
  EXPECT_EQ(s.stats().reusedTokens, 0u);
}

TEST(SessionRoom, GenerationStopsWhenTheContextIsFull) {
  auto e = tiny::load(512);
  ASSERT_TRUE(e);
  auto s = e->session_on(0);
  ASSERT_TRUE(s.prompt(tiny::text(399), 100));
  auto g = s.generate(1000, SampleMode::greedy(), no_cancel, nullptr);
  ASSERT_TRUE(g) << g.error();
  // 512 − 400 = 112. A full context ends the generation normally, short of the 1,000 tokens asked
  // for, and the 100 reserved for the prompt are not a limit.
  EXPECT_EQ(s.stats().generatedTokens, 112u);
  EXPECT_EQ(s.cached(0).size(), 512u);
}

TEST(SessionSampling, EachModeKeepsItsContract) {
  auto e = tiny::load();
  ASSERT_TRUE(e);
  const std::string prompt = tiny::text(80);
  struct Case {
    const char* what;
    SampleMode mode;
  } cases[] = {
      {"greedy", SampleMode::greedy()},
      {"temp 0", SampleMode::temp(0.0f)},
      {"temp 0.7", SampleMode::temp(0.7f)},
      {"penalized 0", SampleMode::penalized(0.0f)},
  };
  for (const auto& c : cases) {
    auto s = e->session_on(0);
    ASSERT_TRUE(s.prompt(prompt, 64));
    std::vector<Token> history;
    int off_greedy = 0;
    // Runs as the stop predicate, which sees each token before it is fed back. s.logits()
    // therefore still holds the values this token was chosen from, and the choice can be checked
    // against them.
    auto check = [&](std::string_view, Token t) {
      auto raw = s.logits();
      EXPECT_EQ(raw.size(), 263u);
      // A copy, because the penalty below changes the values while the raw ones are needed again
      // at the end.
      std::vector<float> l(raw.begin(), raw.end());
      if (c.mode.kind == SampleMode::Kind::Penalized) {
        // The set makes a token count once however often it appeared, and only generated tokens
        // are in it, not the prompt. Dividing a positive value and multiplying a negative one both
        // lower it: 2.24 becomes 2.0, and -1.0 becomes -1.12.
        for (Token h : std::set<Token>(history.begin(), history.end()))
          l[size_t(h)] = l[size_t(h)] > 0 ? l[size_t(h)] / 1.12f : l[size_t(h)] * 1.12f;
      }
      if (c.mode.kind == SampleMode::Kind::Temp && c.mode.temperature > 0) {
        // Within the top 40, and within the 0.92 nucleus at this temperature.
        std::vector<int> order(l.size());
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](int a, int b) { return l[size_t(a)] > l[size_t(b)]; });
        order.resize(40);
        double z = 0;
        // Sums the weights of the top 40. Subtracting the largest logit keeps exp() within range
        // and does not change the shares.
        for (int i : order) z += std::exp((l[size_t(i)] - l[size_t(order[0])]) / c.mode.temperature);
        double before = 0;
        bool found = false;
        for (int i : order) {
          if (i == t) {
            found = true;
            break;
          }
          before += std::exp((l[size_t(i)] - l[size_t(order[0])]) / c.mode.temperature) / z;
        }
        EXPECT_TRUE(found) << c.what;
        // The share of the better tokens must be below 0.92; the token that crosses the limit
        // still belongs to the nucleus. With shares of 0.60, 0.30 and 0.08 the third has 0.90
        // before it and is allowed, while a fourth would have 0.98 and is not.
        EXPECT_LT(before, 0.92) << c.what;
        if (t != argmax(l)) ++off_greedy;
      } else {
        EXPECT_EQ(t, argmax(l)) << c.what << " step " << history.size();
        // Compared with the unpenalized values, so it counts the steps where the penalty really
        // changed the choice.
        if (t != argmax(raw)) ++off_greedy;
      }
      // Added only after the check, as the penalty for a step knows just the tokens before it.
      history.push_back(t);
      return false;
    };
    auto g = s.generate_until(40, c.mode, no_cancel, check, nullptr);
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(history.size(), 40u) << c.what;
    // Greedy and temperature 0 must follow the raw maximum at every step. The other modes must
    // leave it at least once in 40 steps, otherwise the checks above would have shown nothing
    // about them.
    if (c.mode.kind == SampleMode::Kind::Greedy || (c.mode.temperature == 0 && c.mode.kind == SampleMode::Kind::Temp))
      EXPECT_EQ(off_greedy, 0) << c.what;
    else
      EXPECT_GT(off_greedy, 0) << c.what << ": never left the greedy path";
  }
}

// Sampling starts from the same seed each time, so equal input gives equal text even though the
// second run reuses the cached prompt. The run at temperature 0 shows that the repeated text is
// not simply the greedy one.
TEST(SessionSampling, SeededTemperatureRepeats) {
  auto e = tiny::load();
  ASSERT_TRUE(e);
  auto run = [&](float t) {
    auto s = e->session_on(0);
    EXPECT_TRUE(s.prompt(tiny::text(60), 32));
    return s.generate(32, SampleMode::temp(t), no_cancel, nullptr)->text;
  };
  std::string a = run(0.9f);
  EXPECT_EQ(run(0.9f), a);
  EXPECT_NE(run(0.0f), a);
}

TEST(SessionSampling, GrammarShapesTheOutputOrFailsReadably) {
  auto e = tiny::load();
  ASSERT_TRUE(e);
  auto s = e->session_on(0);
  ASSERT_TRUE(s.prompt(tiny::text(30), 32));
  auto g = s.generate(64, SampleMode::grammar("root ::= \"{\\\"n\\\":\" [0-9] [0-9] \"}\""), no_cancel, nullptr);
  ASSERT_TRUE(g) << g.error();
  // Five bytes for {"n": plus two digits and the closing brace make 8.
  ASSERT_EQ(g->text.size(), 8u) << g->text;
  EXPECT_TRUE(g->text.starts_with("{\"n\":") && g->text.ends_with("}")) << g->text;
  EXPECT_GE(g->last, 256) << "ended on an end token";

  // The first grammar does not parse; the second parses but has no "root" rule to start from.
  for (const char* bad : {"root ::= (", "start ::= \"a\""}) {
    auto r = s.generate(8, SampleMode::grammar(bad), no_cancel, nullptr);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("grammar: ")) << r.error();
    // The prefix "grammar: " is 9 bytes long, so a reason has to follow it.
    EXPECT_GT(r.error().size(), 9u);
  }
}

TEST(SessionGenerate, StatisticsOfAForcedAnswer) {
  auto e = tiny::load();
  ASSERT_TRUE(e);
  // 59 bytes and the BOS are the 60 tokens that the two prompts share.
  const std::string common = tiny::text(59);
  {
    auto s = e->session_on(0);
    ASSERT_TRUE(s.prompt(common + tiny::text(40, 'k'), 16));
  }
  auto s = e->session_on(0);
  ASSERT_TRUE(s.prompt(common + tiny::text(40, 'm'), 16));
  auto g = s.generate(16, SampleMode::grammar("root ::= \"0123456789\""), no_cancel, nullptr);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->text, "0123456789");
  // The numbers follow from the forced text. Of 100 prompt tokens 60 are reused and 40 fed in one
  // call. Ten digits and the end token make 11 generated; the end token is not fed back, so 40 +
  // 10 = 50 tokens are fed in 1 + 10 = 11 calls.
  auto st = s.end();
  EXPECT_EQ(st.promptTokens, 100u);
  EXPECT_EQ(st.reusedTokens, 60u);
  EXPECT_EQ(st.fedTokens, 50u);
  EXPECT_EQ(st.generatedTokens, 11u);
  EXPECT_EQ(st.decodeCalls, 11u);
  EXPECT_GT(st.totalMs, 0.0);
  EXPECT_GE(st.totalMs, st.prefillMs);
  auto j = to_json(st);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The order is checked too, so the JSON has to keep its keys in the order they were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"promptTokens", "reusedTokens", "fedTokens", "generatedTokens",
                                            "decodeCalls", "prefillMs", "totalMs"}));
  EXPECT_EQ(j["generatedTokens"], 11);
  // An ended session refuses further work.
  EXPECT_FALSE(s.prompt("more", 4));
}

TEST(SessionGenerate, StopsOnMarkersPredicateCallbackAndCancel) {
  auto e = tiny::load();
  ASSERT_TRUE(e);
  const std::string prompt = tiny::text(30);
  const size_t prompt_tokens = 31;
  // The grammar allows just this text, so the tokens per case can be counted in advance, one per
  // byte.
  const auto forced = SampleMode::grammar("root ::= \"Hello<|im_end|>more\"");
  struct Case {
    const char* what;
    int stop_after;     // predicate stops after this many texts (-1 never)
    int refuse_after;   // on_text answers false after this many calls (-1 never)
    bool cancel;
    std::string text;
    bool stopped;
    size_t cached_generated;  // generated tokens left in the cache
    std::string last_seen;    // what on_text got last
  } cases[] = {
      // The marker's last byte completes "<|im_end|>": cut, not cached.
      {"marker", -1, -1, false, "Hello", false, 14, "Hello"},
      {"predicate", 3, -1, false, "Hel", true, 2, "He"},
      {"callback", -1, 2, false, "He", false, 1, "He"},
      {"cancel", -1, -1, true, "", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto s = e->session_on(0);
    ASSERT_TRUE(s.prompt(prompt, 32));
    // Raised before the first token in the cancel case, so nothing is generated and the callback
    // is never called.
    std::atomic<bool> cancel{c.cancel};
    std::vector<std::string> seen;
    int preds = 0;
    // The counter starts at 1, so it never equals -1 and such a case runs on.
    auto stop = [&](std::string_view, Token) { return ++preds == c.stop_after; };
    auto on_text = [&](std::string_view t) {
      seen.emplace_back(t);
      return int(seen.size()) != c.refuse_after;
    };
    auto g = s.generate_until(64, forced, cancel, stop, on_text);
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->text, c.text) << c.what;
    EXPECT_EQ(g->stopped, c.stopped) << c.what;
    EXPECT_EQ(s.cached(0).size(), prompt_tokens + c.cached_generated) << c.what;
    EXPECT_EQ(seen.empty() ? "" : seen.back(), c.last_seen) << c.what;
    if (std::string(c.what) == "marker") {
      // The marker's beginning is shown while it might still be ordinary text, and a last call
      // takes it back. A receiver must therefore replace the text it shows, not append to it.
      EXPECT_EQ(seen, (std::vector<std::string>{"H", "He", "Hel", "Hell", "Hello", "Hello<", "Hello<|", "Hello<|i",
                                                "Hello<|im", "Hello<|im_", "Hello<|im_e", "Hello<|im_en",
                                                "Hello<|im_end", "Hello<|im_end|", "Hello"}));
    }
  }
}

TEST(SessionGenerate, CharactersSplitOverTokensArriveWhole) {
  auto e = tiny::load();
  ASSERT_TRUE(e);
  auto s = e->session_on(0);
  ASSERT_TRUE(s.prompt(tiny::text(20), 32));
  // 1 + 2 + 3 + 4 = 10 bytes, so 10 tokens and the end token: 11 generated.
  const std::string want = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀: one token per byte
  std::vector<std::string> seen;
  auto g = s.generate(32, SampleMode::grammar("root ::= \"" + want + "\""), no_cancel, [&](std::string_view t) {
    seen.emplace_back(t);
    return true;
  });
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->text, want);
  EXPECT_EQ(s.stats().generatedTokens, 11u);
  for (const auto& t : seen) EXPECT_TRUE(util::valid_utf8(t)) << t;
  // One call per byte token even when it completes no character; the text then repeats unchanged.
  // The three repeats of "aé€" are the first three bytes of the last character.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a", "a\xC3\xA9", "a\xC3\xA9", "a\xC3\xA9", "a\xC3\xA9\xE2\x82\xAC",
                                            "a\xC3\xA9\xE2\x82\xAC", "a\xC3\xA9\xE2\x82\xAC", "a\xC3\xA9\xE2\x82\xAC",
                                            want}));
}

TEST(SessionGenerate, NeedsAFeedAndHonoursZeroTokens) {
  auto e = tiny::load();
  ASSERT_TRUE(e);
  auto s = e->session_on(5);
  // The sequences are 0 to 2, and a higher number is lowered to the last one.
  EXPECT_EQ(s.seq(), 2u);
  auto r = s.generate(8, SampleMode::greedy(), no_cancel, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "nothing to continue from");
  // An empty push succeeds without feeding anything, so it gives no logits either.
  auto empty = s.push_tokens({});
  EXPECT_TRUE(empty);
  ASSERT_TRUE(s.push_tokens(std::vector<Token>{tiny::BOS, 'h', 'i'}));
  // A limit of 0 is a success with an empty text; "last" stays at -1 because no token was chosen,
  // and the cache keeps just what was pushed.
  auto g = s.generate(0, SampleMode::greedy(), no_cancel, nullptr);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->text, "");
  EXPECT_EQ(g->last, -1);
  EXPECT_EQ(s.stats().generatedTokens, 0u);
  EXPECT_EQ(s.cached(2), (std::vector<Token>{tiny::BOS, 'h', 'i'}));
}

// The returned answers are trimmed while the callback still gets the raw text with its spaces and
// line feed.
TEST(SessionOperations, TrimmedAnswersOnTheirSequences) {
  auto e = tiny::load();
  ASSERT_TRUE(e);
  std::vector<std::string> seen;
  auto with = e->generate_stream_with(tiny::text(40), 32, std::string("root ::= \"  ok \\n\""), no_cancel,
                                      [&](std::string_view t) {
                                        seen.emplace_back(t);
                                        return true;
                                      },
                                      0.6f);
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(*with, "ok");
  EXPECT_EQ(seen.back(), "  ok \n");

  // 7 is lowered to sequence 2, as the cached sizes below confirm.
  auto on = e->generate_stream_on(7, tiny::text(40, 'w'), 8, no_cancel, 0.0f);
  ASSERT_TRUE(on) << on.error();
  auto chat = e->generate_chat(tiny::text(40, 'c'), 8, no_cancel, nullptr, 0.2f);
  ASSERT_TRUE(chat) << chat.error();

  // Opened only to read the lists the three calls left behind.
  auto s = e->session_on(0);
  // Reaching the limit feeds the last token back as well, so all 8 are cached behind the 41 of the
  // prompt; a stop by predicate, callback or marker leaves its last token out.
  EXPECT_EQ(s.cached(2).size(), 41u + 8u);  // prompt and every token (stopped on the limit)
  EXPECT_EQ(s.cached(0).size(), 41u + 8u);
  EXPECT_EQ(s.cached(1).size(), 0u);
}

TEST(Utf8Acc, JoinsBytesIntoCharacters) {
  // Bytes that may still become a character are held back with an empty answer. Once the next byte
  // rules that out, the held bytes turn into one replacement character: E2 82 followed by "b"
  // gives one mark and the "b". In ED A0 80 the second byte can never follow the first, so each of
  // the three bytes gets its own mark.
  struct Case {
    std::vector<std::string> pushes;
    std::vector<std::string> answers;
  } cases[] = {
      {{"\xE2", "\x82", "\xAC"}, {"", "", "\xE2\x82\xAC"}},
      {{"\xFF"}, {"\xEF\xBF\xBD"}},
      {{"a\xE2\x82", "b"}, {"a", "\xEF\xBF\xBD" "b"}},
      {{"\xF0\x9F", "\x98\x80!"}, {"", "\xF0\x9F\x98\x80!"}},
      {{"\xC3", "\xC3\xA9"}, {"", "\xEF\xBF\xBD\xC3\xA9"}},
      {{"\xED\xA0\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},  // a surrogate is never a character
      {{"ok", ""}, {"ok", ""}},
  };
  for (const auto& c : cases) {
    // A new accumulator for each case, since it carries unfinished bytes from one push to the
    // next.
    inference::Utf8Acc acc;
    for (size_t i = 0; i < c.pushes.size(); ++i) EXPECT_EQ(acc.push(c.pushes[i]), c.answers[i]) << i;
  }
}

TEST(StopMarkers, EarliestMarkerWins) {
  // "from" is where the newest piece begins, not where the search may start: in the second case
  // only the last byte is new, at 14, and the marker is found at 5. When one piece completes two
  // markers the earlier one counts, and an unfinished marker gives no position.
  struct Case {
    std::string text;
    size_t from;
    std::optional<size_t> at;
  } cases[] = {
      {"Hello<|im_end|>", 0, 5},
      {"Hello<|im_end|>", 14, 5},
      {"x<|im_start|><end_of_turn>", 1, 1},  // one piece completing two markers
      {"<start_of_turn>a<end_of_turn>", 0, 0},
      {"a <turn|> b <|turn>", 0, 2},
      {"plain text <|im_end", 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(inference::find_stop_marker(c.text, c.from), c.at) << c.text;
}

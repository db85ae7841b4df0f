/*
 * Turns a model's per-frame token scores into a start and end second for each word. log_softmax
 * builds the LogProbs table that the alignment reads. word_times flattens the words into one token
 * list, checks it against that table, then calls viterbi_path and folds the state it gives for
 * each frame into frame spans, first per token and then per word. normalize_audio works on raw
 * samples and shares nothing with those steps. No function keeps state between calls.
 */
#include "speech/asr/ctc_trellis.h"

#include <cmath>
#include <limits>

namespace ctc_align {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr int64_t kBlank = 0;

// First and last frame a token's state was on the path.
struct Span {
  size_t first = 0, last = 0;
  bool seen = false;
};

}  // namespace

std::vector<float> normalize_audio(std::span<const float> audio) {
  // Counting at least one sample keeps the divisions below defined for empty audio, which gives an
  // empty result.
  const float n = static_cast<float>(std::max<size_t>(audio.size(), 1));
  float sum = 0.0f;
  for (float x : audio) sum += x;
  const float mean = sum / n;
  float sq = 0.0f;
  for (float x : audio) sq += (x - mean) * (x - mean);
  const float scale = std::sqrt(sq / n + 1e-7f);
  std::vector<float> out(audio.size());
  for (size_t i = 0; i < audio.size(); ++i) out[i] = (audio[i] - mean) / scale;
  return out;
}

LogProbs log_softmax(std::span<const float> logits, size_t frames, size_t vocab) {
  LogProbs lp{std::vector<float>(frames * vocab), frames, vocab};
  for (size_t t = 0; t < frames; ++t) {
    const float* row = logits.data() + t * vocab;
    float m = kNegInf;
    for (size_t v = 0; v < vocab; ++v) m = std::fmax(m, row[v]);
    float s = 0.0f;
    // With the row's maximum subtracted, the largest term is exp(0) = 1, so large finite logits
    // cannot overflow the sum.
    for (size_t v = 0; v < vocab; ++v) s += std::exp(row[v] - m);
    const float norm = m + std::log(s);
    for (size_t v = 0; v < vocab; ++v) lp.values[t * vocab + v] = row[v] - norm;
  }
  return lp;
}

std::vector<size_t> viterbi_path(const LogProbs& lp, std::span<const int64_t> tokens) {
  const size_t T = lp.frames, L = tokens.size(), S = 2 * L + 1;
  auto id = [&](size_t s) { return s % 2 == 0 ? kBlank : tokens[s / 2]; };

  std::vector<float> prev(S, kNegInf), cur(S, kNegInf);
  std::vector<uint8_t> choice(T * S, 0);  // how each state was reached: stay 0, step 1, skip 2
  // A path may start only in the leading blank or on the first token; the other states stay at
  // minus infinity until a step or skip reaches them.
  prev[0] = lp.at(0, kBlank);
  prev[1] = lp.at(0, tokens[0]);
  for (size_t t = 1; t < T; ++t) {
    for (size_t s = 0; s < S; ++s) {
      float best = prev[s];
      uint8_t how = 0;
      if (s >= 1 && prev[s - 1] > best) best = prev[s - 1], how = 1;
      // Never skip into a blank, nor over the blank between two equal letters.
      if (s >= 2 && id(s) != kBlank && id(s) != id(s - 2) && prev[s - 2] > best) best = prev[s - 2], how = 2;
      cur[s] = std::isfinite(best) ? best + lp.at(t, static_cast<size_t>(id(s))) : kNegInf;
      choice[t * S + s] = how;
    }
    std::swap(prev, cur);
  }

  std::vector<size_t> path(T);
  // A path may end on the last token or on the blank after it; a tie goes to the blank.
  path[T - 1] = prev[S - 1] >= prev[S - 2] ? S - 1 : S - 2;
  // Unreachable ends still walk back by the recorded choices; a choice never
  // leads below state 0.
  for (size_t t = T - 1; t >= 1; --t) path[t - 1] = path[t] - choice[t * S + path[t]];
  return path;
}

Result<std::vector<WordTime>> word_times(const LogProbs& lp, const std::vector<std::vector<int64_t>>& words) {
  std::vector<int64_t> tokens;
  std::vector<size_t> word_of;
  for (size_t w = 0; w < words.size(); ++w)
    for (int64_t id : words[w]) tokens.push_back(id), word_of.push_back(w);
  const size_t L = tokens.size();
  if (lp.frames < L) return Err("audio too short to align ({} frames < {} chars)", lp.frames, L);
  // A vocabulary that names more tokens than the model scores would read past each frame.
  for (int64_t id : tokens)
    if (id < 0 || static_cast<uint64_t>(id) >= lp.vocab)
      return Err("CTC vocab id {} outside the model's {} outputs", id, lp.vocab);

  // No letters at all: there is nothing to place; every word keeps (0, 0).
  std::vector<WordTime> out(words.size(), WordTime{0.0f, 0.0f});
  if (L == 0) return out;

  const auto path = viterbi_path(lp, tokens);
  std::vector<Span> spans(L);
  for (size_t t = 0; t < path.size(); ++t) {
    // Even states are blanks; an odd state 2j+1 halves to its token, so state 5 is token 2.
    if (path[t] % 2 == 0) continue;
    Span& sp = spans[path[t] / 2];
    if (!sp.seen) sp.first = t, sp.seen = true;
    sp.last = t;
  }
  // A reachable path visits every token. This covers the unreachable case, such as two equal ids
  // in two frames, which need a third for the blank between them.
  for (size_t j = 0; j < L; ++j)
    if (!spans[j].seen) spans[j] = j == 0 ? Span{0, 0, true} : spans[j - 1];

  std::vector<Span> word_span(words.size());
  for (size_t j = 0; j < L; ++j) {
    Span& ws = word_span[word_of[j]];
    if (!ws.seen) {
      ws = spans[j];
    } else {
      ws.first = std::min(ws.first, spans[j].first);
      ws.last = std::max(ws.last, spans[j].last);
    }
  }
  // The end is exclusive, hence last + 1: frames 3 to 5 give 0.06 to 0.12 s.
  auto secs = [](const Span& s) {
    return WordTime{static_cast<float>(s.first) * kFrameSecs, static_cast<float>(s.last + 1) * kFrameSecs};
  };
  // In word order, so a run of words without tokens passes the last placed time along. A leading
  // one borrows from the second word, or keeps (0, 0) if that has no tokens either.
  for (size_t w = 0; w < words.size(); ++w) {
    if (!words[w].empty()) {
      out[w] = secs(word_span[w]);
    } else if (w > 0) {
      out[w] = out[w - 1];
    } else if (words.size() > 1 && !words[1].empty()) {
      out[w] = secs(word_span[1]);
    }
  }
  return out;
}

}  // namespace ctc_align

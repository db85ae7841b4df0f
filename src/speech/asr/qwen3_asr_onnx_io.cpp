// Sessions of the recogniser's graphs and the search for the names they are
// driven by.
#include <algorithm>

#include "speech/asr/qwen3_asr_onnx_session.h"
#include "util/log.h"
#include "util/tasks.h"

namespace qwen3_asr_onnx {

namespace {

// A value that is not a tensor, such as a sequence or a map, has no single shape, so it gets -1.
// Rank::fits accepts -1 for each range, so an unknown rank does not rule a name out.
int rank_of(const Ort::TypeInfo& info) {
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) return -1;
  auto shape = info.GetTensorTypeAndShapeInfo();
  // A graph that declares no shape reports no dimensions: the rank is unknown.
  size_t n = shape.GetDimensionsCount();
  // A true scalar reports zero dimensions as well, so it also counts as unknown rather than as
  // rank 0.
  return n == 0 ? -1 : int(n);
}

std::string list_names(std::span<const IoName> names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) s += fmt::format("{}\"{}\"", i ? ", " : "", names[i].name);
  return s + "]";
}

Result<std::string> no_match(std::string_view pattern, std::span<const IoName> names) {
  return Err("ONNX graph has no I/O matching '{}' (have {})", pattern, list_names(names));
}

}  // namespace

std::string estr(const Ort::Exception& e) { return e.what(); }
std::string estr(const std::error_code& e) { return e.message(); }
std::string estr(const std::exception& e) { return e.what(); }

Result<std::shared_ptr<Session>> build_session(const std::filesystem::path& path) {
  // 16 processors give 8 threads, 6 give 6, and an unavailable count gives 4.
  const int threads = int(std::min<size_t>(util::available_processors().value_or(4), 8));
  Ort::Env* env = TRY(onnx::env());
  // The options start as an empty handle because the constructor that allocates them can throw; it
  // runs inside the try below, where the exception becomes an Err.
  Ort::SessionOptions so{nullptr};
  try {
    so = Ort::SessionOptions();
    so.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
    so.SetIntraOpNumThreads(threads);
  } catch (const Ort::Exception& x) {
    return Err(estr(x));
  }
  auto s = std::make_shared<Session>();
  try {
    // path.c_str() has the platform's native character type, wide on Windows, which is what the
    // session constructor takes there.
    s->ort = Ort::Session(*env, path.c_str(), so);
  } catch (const Ort::Exception& x) {
    return Err("{}: {}", path.string(), estr(x));
  }
  try {
    Ort::AllocatorWithDefaultOptions alloc;
    // Each allocated name is freed at the end of its statement, so IoName must copy the text into
    // its own string. Pushing in index order keeps the positions that find_name's fallback counts
    // on.
    for (size_t i = 0; i < s->ort.GetInputCount(); ++i)
      s->inputs.push_back({s->ort.GetInputNameAllocated(i, alloc).get(), rank_of(s->ort.GetInputTypeInfo(i))});
    for (size_t i = 0; i < s->ort.GetOutputCount(); ++i)
      s->outputs.push_back({s->ort.GetOutputNameAllocated(i, alloc).get(), rank_of(s->ort.GetOutputTypeInfo(i))});
  } catch (const Ort::Exception& x) {
    return Err(estr(x));
  }
  return s;
}

std::vector<std::string> input_names(const Session& s) {
  std::vector<std::string> v;
  for (const auto& n : s.inputs) v.push_back(n.name);
  return v;
}

std::vector<std::string> output_names(const Session& s) {
  std::vector<std::string> v;
  for (const auto& n : s.outputs) v.push_back(n.name);
  return v;
}

const std::vector<IoName>& inputs_of(const Session& s) { return s.inputs; }
const std::vector<IoName>& outputs_of(const Session& s) { return s.outputs; }

Result<std::string> find_name(std::span<const IoName> names, std::string_view pattern, Rank rank,
                              std::optional<size_t> fallback, std::span<const std::string> taken) {
  // Names are compared in full, and all three stages below apply this test, so a name claimed for
  // one role cannot serve a second.
  auto free = [&](const IoName& n) { return std::find(taken.begin(), taken.end(), n.name) == taken.end(); };
  // An exact name says what it is, whatever else contains the pattern.
  for (const auto& n : names)
    if (free(n) && (n.name == pattern || n.name == std::string(pattern) + "s")) return n.name;
  // A substring match must also have the role's rank: a rank-1
  // "pos_embed_scale" is no embedding input. Among those, a name that ends
  // in the pattern's last word wins: "past_key_values_key" is the key cache
  // even when "past_key_values_value" comes first.
  auto last_word = [](std::string_view s) { return s.substr(s.find_last_of('_') + 1); };
  // Without an underscore, find_last_of returns npos and npos + 1 wraps to 0, so the whole string
  // is the last word: "past_key" gives "key", "embed" gives "embed".
  const std::string_view want = last_word(pattern);
  // One extra "s" is allowed: for "embed", the name "input_embeds" ends right, while "embed_scale"
  // does not.
  auto ends_right = [&](std::string_view name) {
    std::string_view w = last_word(name);
    return w == want || (w.size() == want.size() + 1 && w.starts_with(want) && w.back() == 's');
  };
  // The strict pass covers all names before the loose one starts, so a later name with the right
  // ending beats an earlier one without it. "past_key_values.0.key" is found for "past_key" in the
  // loose pass, as its last word is "values.0.key".
  for (bool strict : {true, false})
    for (const auto& n : names)
      if (free(n) && n.name.find(pattern) != std::string::npos && rank.fits(n.rank) && (!strict || ends_right(n.name)))
        return n.name;
  // The position is a guess, so a declared rank that contradicts the role turns it down, and the
  // caller gets the error instead of a wrongly bound tensor.
  if (fallback && *fallback < names.size() && free(names[*fallback]) && rank.fits(names[*fallback].rank))
    return names[*fallback].name;
  return no_match(pattern, names);
}

Result<std::string> pick(std::span<const std::string> names) {
  for (const auto& n : names)
    if (n.find("hidden") != std::string::npos) return n;
  if (!names.empty()) return names.front();
  // This is reached with an empty list alone, hence the fixed "[]".
  return Err("ONNX graph has no I/O matching 'hidden' (have [])");
}

Result<DecoderIo> DecoderIo::probe(std::span<const IoName> in, std::span<const IoName> out, bool with_past) {
  DecoderIo io;
  std::vector<std::string> taken;
  // Claims each name as it is found, so the order of the calls below decides which role gets a
  // name that would suit two.
  auto take = [&](std::span<const IoName> names, std::string_view pattern, Rank rank, size_t pos) -> Result<std::string> {
    std::string n = TRY(find_name(names, pattern, rank, pos, taken));
    taken.push_back(n);
    return n;
  };
  io.embed = TRY(take(in, "embed", {3, 3}, 0));
  io.position = TRY(take(in, "position", {2, 2}, 1));
  if (with_past) {
    io.past_key = TRY(take(in, "past_key", {3, 64}, 2));
    // For inputs ending in "past_key_values_key" and "past_key_values_value" at positions 2 and 3,
    // the latter does not contain "past_value" and is found by its position.
    io.past_value = TRY(take(in, "past_value", {3, 64}, 3));
  }
  // Inputs and outputs are bound separately, so an output may carry the name of a claimed input.
  taken.clear();
  // The upper limit of 3 keeps a cache tensor with a declared rank of 4 or more from being taken
  // for the logits by position.
  io.logits = TRY(take(out, "logits", {1, 3}, 0));
  io.present_key = TRY(take(out, "present_key", {3, 64}, 1));
  io.present_value = TRY(take(out, "present_value", {3, 64}, 2));
  return io;
}

Result<DecoderIo> DecoderIo::probe(const Session& s, bool with_past) { return probe(s.inputs, s.outputs, with_past); }

}  // namespace qwen3_asr_onnx

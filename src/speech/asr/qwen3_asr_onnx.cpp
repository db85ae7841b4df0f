// Qwen3-ASR on ONNX Runtime: loading the four graphs and greedy transcription.
#include "speech/asr/qwen3_asr_onnx.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "speech/asr/audio_io.h"
#include "speech/asr/qwen3_asr_chunks.h"
#include "speech/asr/qwen3_asr_onnx_session.h"
#include "speech/asr/qwen3_asr_tokenizer.h"
#include "util/log.h"

namespace fs = std::filesystem;

namespace qwen3_asr_onnx {

// The embedding table, mapped read-only; a lookup copies one row.
struct EmbedTable {
  // Stays null until the mapping succeeds, which is how the destructor knows whether there is
  // anything to unmap. The struct must not be copied, since each copy would unmap the same range.
  const float* rows = nullptr;
  size_t bytes = 0;
  ~EmbedTable() {
    if (rows) munmap(const_cast<float*>(rows), bytes);
  }
};

struct Qwen3AsrOnnxModel::Parts {
  std::shared_ptr<Session> conv, encoder, init, step;
  EmbedTable embed;
  std::unique_ptr<asr::TextTokenizer> tokenizer;
  // Filled in the last step of load. transcribe_samples dereferences it without a test, so a model
  // may be handed out only after that step.
  std::optional<audio_io::MelExtractor> mel;
};

namespace {

// Fills t only on full success; each failure closes the descriptor and leaves t untouched.
Status map_embeddings(const fs::path& path, EmbedTable& t) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(estr(std::error_code(errno, std::system_category())));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the fstat error is saved first.
    int e = errno;
    ::close(fd);
    return Err(estr(std::error_code(e, std::system_category())));
  }
  // The exact size matters because embed_row computes row addresses without consulting bytes, and
  // reading mapped pages beyond the end of a file raises SIGBUS.
  if (uint64_t(st.st_size) != kEmbedBytes) {
    ::close(fd);
    return Err("embed_tokens.bin: unexpected size {} (want {})", st.st_size, kEmbedBytes);
  }
  void* p = ::mmap(nullptr, kEmbedBytes, PROT_READ, MAP_SHARED, fd, 0);
  // The descriptor can be closed right away because a mapping outlives it. errno is saved before
  // that and is used only if mmap failed.
  int e = errno;
  ::close(fd);
  if (p == MAP_FAILED) return Err(estr(std::error_code(e, std::system_category())));
  t.rows = static_cast<const float*>(p);
  t.bytes = kEmbedBytes;
  return Ok();
}

// Index of the largest of the last kVocab values; the first maximum wins and
// NaN never does.
Result<uint32_t> greedy_id(const Ort::Value& logits) {
  auto info = logits.GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return Err("decoder logits are not 32-bit floats");
  size_t n = info.GetElementCount();
  // Also keeps n - kVocab below from wrapping around, as both are unsigned.
  if (n < kVocab) return Err("decoder logits hold {} values, fewer than the vocabulary of {}", n, kVocab);
  // The prompt run may return logits for every position; the final kVocab values then belong to
  // the last one, which predicts the next id. With a single position the offset is 0.
  const float* x = logits.GetTensorData<float>() + (n - kVocab);
  // Starting at minus infinity with a strict comparison means that if all values are NaN or minus
  // infinity, the result is id 0.
  float best = -std::numeric_limits<float>::infinity();
  uint32_t id = 0;
  for (size_t i = 0; i < kVocab; ++i)
    if (x[i] > best) best = x[i], id = uint32_t(i);
  return id;
}

// One decoder run's result: the chosen id and the attention state that the next run takes as its
// past. The tensors start as null handles because Ort::Value can be moved but not copied.
struct DecoderOut {
  uint32_t next = 0;
  Ort::Value keys{nullptr}, values{nullptr};
};

template <class T>
Ort::Value wrap(std::vector<T>& data, std::vector<int64_t> shape) {
  // The tensor borrows the vector's memory. The vector must outlive the Value and must not
  // reallocate while it is in use, and the shape's product must not exceed the vector's size.
  return Ort::Value::CreateTensor<T>(onnx::cpu_memory(), data.data(), data.size(), shape.data(), shape.size());
}

}  // namespace

Qwen3AsrOnnxModel::Qwen3AsrOnnxModel() : p_(std::make_unique<Parts>()) {}
Qwen3AsrOnnxModel::~Qwen3AsrOnnxModel() = default;

Result<std::shared_ptr<Qwen3AsrOnnxModel>> Qwen3AsrOnnxModel::load(const fs::path& folder) {
  const fs::path onnx = folder / "onnx_models";
  // The order matters, as the code below picks files by index. The two .onnx.data files are only
  // checked for existence: ONNX Runtime opens external weights itself when it loads the graph
  // beside them.
  const fs::path files[] = {onnx / "encoder_conv.onnx",        onnx / "encoder_conv.onnx.data",
                            onnx / "encoder_transformer.onnx", onnx / "encoder_transformer.onnx.data",
                            onnx / "decoder_init.int8.onnx",   onnx / "decoder_step.int8.onnx",
                            onnx / "embed_tokens.bin",         folder / "tokenizer.json"};
  for (const auto& f : files) {
    std::error_code ec;
    if (!fs::exists(f, ec)) return Err("Qwen3-ASR ONNX file missing: {}", f.string());
  }
  std::shared_ptr<Qwen3AsrOnnxModel> m(new Qwen3AsrOnnxModel());
  Parts& p = *m->p_;
  p.conv = TRY(build_session(files[0]));
  p.encoder = TRY(build_session(files[2]));
  p.init = TRY(build_session(files[4]));
  p.step = TRY(build_session(files[5]));

  if (p.conv->inputs.empty()) return Err("ONNX graph has no I/O matching 'mel' (have [])");
  // The first input is the fallback; the first name containing "mel" replaces it if there is one.
  m->conv_in_ = p.conv->inputs.front().name;
  for (const auto& n : p.conv->inputs)
    if (n.name.find("mel") != std::string::npos) {
      m->conv_in_ = n.name;
      break;
    }
  // transcribe_samples calls outputs.front() on both sessions without testing, so the guarantee is
  // made here.
  if (p.conv->outputs.empty() || p.encoder->outputs.empty()) return Err("ONNX graph has no outputs");
  std::vector<std::string> enc_in = input_names(*p.encoder);
  m->tf_hidden_ = TRY(pick(enc_in));
  // The mask is optional. If no other input name contains "mask", tf_mask_ stays empty and the
  // encoder is run with the hidden rows alone.
  for (const auto& n : enc_in)
    if (n.find("mask") != std::string::npos && n != m->tf_hidden_) {
      m->tf_mask_ = n;
      break;
    }
  m->init_io_ = TRY(DecoderIo::probe(*p.init, false));
  m->step_io_ = TRY(DecoderIo::probe(*p.step, true));

  // The mapping belongs to the model's Parts, so if a later step fails, dropping m unmaps it.
  TRY_STATUS(map_embeddings(files[6], p.embed));
  p.tokenizer = std::make_unique<asr::TextTokenizer>(TRY(tokenizer::Tokenizer::from_file(files[7])));
  util::log("qwen3-asr-onnx", "loaded from {} (conv in={}, tf mask={})", folder.string(), m->conv_in_,
            m->tf_mask_.value_or("none"));
  p.mel = TRY(audio_io::MelExtractor::create());
  return m;
}

void Qwen3AsrOnnxModel::embed_row(int64_t id, std::vector<float>& out) const {
  // The id is narrowed to 32 bits and then held within the table: -1 gives row 0, and kVocab or
  // more gives the last row. An id of 4294967295 narrows to -1 and so also gives row 0.
  int64_t r = std::clamp<int64_t>(int32_t(id), 0, int64_t(kVocab) - 1);
  const float* row = p_->embed.rows + size_t(r) * kHidden;
  // Appends rather than replaces, which lets the prompt be built by repeated calls; a caller that
  // wants one row must clear out first.
  out.insert(out.end(), row, row + kHidden);
}

Result<asr::AsrOutput> Qwen3AsrOnnxModel::transcribe_samples(std::span<const float> samples,
                                                             const std::optional<std::string>& language,
                                                             const std::shared_ptr<std::atomic<bool>>& cancel) const {
  const Parts& p = *p_;
  // ONNX Runtime's C++ interface reports failures by throwing, so the whole run sits inside the
  // try and leaves as a returned error.
  try {
    // Log-mel, cut into 100-frame chunks side by side: [k, 1, 128, T].
    auto [mel, frames] = p.mel->log_mel(samples);
    const asr::ChunkPlan plan = asr::plan_chunks(frames);
    const size_t k = plan.chunks, T = plan.frames_per_chunk, bands = audio_io::MelExtractor::kBands;
    // The zero fill is the padding for a chunk with fewer than T real frames.
    std::vector<float> conv_in(k * bands * T, 0.0f);
    // The spectrogram is stored band by band, so chunk c of band m starts at m * frames + c *
    // kChunkFrames. If 250 frames are cut into 100, 100 and 50, the third chunk copies 50 floats
    // from m * 250 + 200, and the factor 4 turns floats into bytes.
    for (size_t c = 0; c < k; ++c)
      for (size_t m = 0; m < bands; ++m)
        std::memcpy(&conv_in[(c * bands + m) * T], &mel[m * frames + c * asr::kChunkFrames], plan.frames[c] * 4);

    // Front end: keep each chunk's real tokens, in chunk order.
    const char* conv_in_name = conv_in_.c_str();
    const char* conv_out_name = p.conv->outputs.front().name.c_str();
    Ort::Value conv_x = wrap(conv_in, {int64_t(k), 1, int64_t(bands), int64_t(T)});
    auto conv_y = p.conv->ort.Run(Ort::RunOptions{nullptr}, &conv_in_name, &conv_x, 1, &conv_out_name, 1);
    auto cinfo = conv_y[0].GetTensorTypeAndShapeInfo();
    auto cshape = cinfo.GetShape();
    if (cshape.size() < 3) return Err("audio front end output has rank {}, expected 3", cshape.size());
    if (cinfo.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return Err("audio front end output is not 32-bit floats");
    const size_t U = size_t(cshape[1]);
    // W gathers everything after the chunk and token dimensions, so extra trailing dimensions are
    // flattened into one row. The max avoids dividing by zero on an empty output.
    const size_t W = cinfo.GetElementCount() / std::max<size_t>(1, size_t(cshape[0]) * U);
    // The copy loop below steps through k chunks of U x W values, so a differing count would read
    // outside the output.
    if (size_t(cshape[0]) != k) return Err("audio front end answered {} chunks for {}", cshape[0], k);
    const float* cy = conv_y[0].GetTensorData<float>();
    std::vector<float> hidden;
    size_t N = 0;
    for (size_t c = 0; c < k; ++c) {
      // Drops the tokens that come from padding, without exceeding what the graph returned. N sums
      // the kept rows and becomes the encoder's sequence length.
      size_t keep = std::min(U, plan.tokens[c]);
      hidden.insert(hidden.end(), cy + c * U * W, cy + (c * U + keep) * W);
      N += keep;
    }

    // Encoder over all chunks, windows confined by the mask when the graph takes one.
    std::vector<const char*> enc_names{tf_hidden_.c_str()};
    std::vector<Ort::Value> enc_values;
    enc_values.push_back(wrap(hidden, {int64_t(N), int64_t(W)}));
    // Declared outside the if because the tensor made from it borrows its memory until the encoder
    // has run.
    std::vector<float> mask;
    if (tf_mask_) {
      std::vector<size_t> counts;
      // Uses the same minimum as the copy above, so the counts add up to N and the mask's sides
      // match the hidden rows.
      for (size_t c = 0; c < k; ++c) counts.push_back(std::min(U, plan.tokens[c]));
      mask = asr::window_mask(counts).first;
      enc_names.push_back(tf_mask_->c_str());
      enc_values.push_back(wrap(mask, {1, 1, int64_t(N), int64_t(N)}));
    }
    const char* enc_out_name = p.encoder->outputs.front().name.c_str();
    auto enc_y = p.encoder->ort.Run(Ort::RunOptions{nullptr}, enc_names.data(), enc_values.data(), enc_values.size(),
                                    &enc_out_name, 1);
    auto einfo = enc_y[0].GetTensorTypeAndShapeInfo();
    auto eshape = einfo.GetShape();
    if (eshape.empty()) return Err("audio encoder output has rank 0");
    if (einfo.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return Err("audio encoder output is not 32-bit floats");
    // Accepts [1, M, width] as well as [M, width]. The element count check below also rejects a
    // batch larger than one.
    const size_t M = size_t(eshape.size() == 3 ? eshape[1] : eshape[0]);
    const size_t ecount = einfo.GetElementCount();
    if (ecount != M * kHidden) return Err("encoder output width {} != {}", ecount / std::max<size_t>(M, 1), kHidden);
    const float* audio = enc_y[0].GetTensorData<float>();

    // Prompt: first, the audio rows, second.
    auto [first, second] = TRY(asr::prompt_halves(*p.tokenizer, language));
    // When the prompt already ends with the transcript marker, the model will not produce it. It
    // is then placed at the head of ids, so parse_output sees it as it would in unforced output,
    // and it counts towards the output cap.
    const bool forced = !second.empty() && second.back() == asr::kAsrText;
    const size_t L = first.size() + M + second.size();
    std::vector<float> embeds;
    embeds.reserve(L * kHidden);
    for (uint32_t id : first) embed_row(id, embeds);
    // audio points into enc_y's memory, so the rows are copied here while enc_y is alive.
    embeds.insert(embeds.end(), audio, audio + M * kHidden);
    for (uint32_t id : second) embed_row(id, embeds);
    std::vector<int64_t> positions(L);
    for (size_t i = 0; i < L; ++i) positions[i] = int64_t(i);

    // Runs either decoder graph. Names and values are paired by position, so in must hold
    // embeddings, positions, past keys and past values in that order, with the last two present
    // only when io names them.
    auto run_decoder = [&](const Session& s, const DecoderIo& io, std::vector<Ort::Value>& in,
                           const char* stage) -> Result<DecoderOut> {
      std::vector<const char*> in_names{io.embed.c_str(), io.position.c_str()};
      if (io.past_key) in_names.push_back(io.past_key->c_str());
      if (io.past_value) in_names.push_back(io.past_value->c_str());
      const char* out_names[] = {io.logits.c_str(), io.present_key.c_str(), io.present_value.c_str()};
      auto y = s.ort.Run(Ort::RunOptions{nullptr}, in_names.data(), in.data(), in.size(), out_names, 3);
      DecoderOut o;
      o.next = TRY(greedy_id(y[0]));
      if (y.size() < 2 || !y[1].IsTensor()) return Err("{}: no present keys", stage);
      if (y.size() < 3 || !y[2].IsTensor()) return Err("{}: no present values", stage);
      // Moving the tensors out lets the state outlive y, which is destroyed on return.
      o.keys = std::move(y[1]);
      o.values = std::move(y[2]);
      return o;
    };

    std::vector<Ort::Value> in;
    in.push_back(wrap(embeds, {1, int64_t(L), int64_t(kHidden)}));
    in.push_back(wrap(positions, {1, int64_t(L)}));
    // Feeds the whole prompt in one run; its result already holds the first generated id.
    DecoderOut cur = TRY(run_decoder(*p.init, init_io_, in, "decoder_init"));

    std::vector<uint32_t> ids;
    if (forced) ids.push_back(asr::kAsrText);
    std::vector<float> row;
    std::vector<int64_t> pos(1);
    // The prompt occupies positions 0 to L - 1, so the first generated id is fed at L. A stop id
    // ends the loop before it is stored and is left out of the parsed text.
    for (int64_t position = int64_t(L); ids.size() < asr::kMaxOutputIds; ++position) {
      if (asr::is_stop_id(cur.next)) break;
      ids.push_back(cur.next);
      if (ids.size() >= asr::kMaxOutputIds) break;  // the cap: no step whose id would be dropped
      // Polled once per stored id, so a request made during the audio or prompt runs takes effect
      // here. Cancelling returns an error, not the partial transcript; a null pointer means no
      // cancellation.
      if (cancel && cancel->load()) return Err("Cancelled");
      row.clear();
      embed_row(cur.next, row);
      pos[0] = position;
      // Releases the step's old inputs, including the past state that the latest present state has
      // replaced.
      in.clear();
      in.push_back(wrap(row, {1, 1, int64_t(kHidden)}));
      in.push_back(wrap(pos, {1, 1}));
      // The previous run's present state goes in as this run's past, uncopied.
      in.push_back(std::move(cur.keys));
      // cur's handles are empty after the moves until the assignment below refills them from the
      // step's result.
      in.push_back(std::move(cur.values));
      cur = TRY(run_decoder(*p.step, step_io_, in, "decoder_step"));
    }
    return asr::parse_output(*p.tokenizer, ids);
  } catch (const Ort::Exception& x) {
    return Err(estr(x));
  } catch (const std::exception& x) {
    return Err(estr(x));
  }
}

}  // namespace qwen3_asr_onnx

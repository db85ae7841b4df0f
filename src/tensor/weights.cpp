// Weights: file arrays converted once into the blocks ggml multiplies.
#include <cmath>
#include <cstring>

#include "tensor/internal.h"

namespace tensor {

using tensor::SafeTensor;
using tensor::StDtype;

namespace {

// ggml's block layouts (ggml-common.h is not installed; sizes checked below).
struct BlockQ4_1 {
  // Scale and bias shared by the block's 32 values: value = d·q + m, with q from 0 to 15.
  ggml_fp16_t d, m;
  uint8_t qs[16];  // element j in the low nibble of qs[j], j+16 in the high one
};
// This block has a scale but no bias: value = d·qs[j]. That is why 8-bit matrices need a separate
// offset per group.
struct BlockQ8_0 {
  ggml_fp16_t d;
  int8_t qs[32];
};
// quantized() steps through ggml's tensor data with pointers to these structs, so any padding
// would misplace the blocks that follow.
static_assert(sizeof(BlockQ4_1) == 20 && sizeof(BlockQ8_0) == 34);

// BF16 is the upper half of an F32, so widening just appends 16 zero bits and is exact.
float bf16_to_f32(uint16_t h) {
  uint32_t u = uint32_t(h) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

uint16_t f32_to_bf16(float f) {  // round to nearest even, as MLX does
  uint32_t u;
  std::memcpy(&u, &f, 4);
  // Setting a mantissa bit matters when the payload sits in the lower half: 0x7F800001 cut to
  // 0x7F80 would become infinity.
  if ((u & 0x7fffffff) > 0x7f800000) return uint16_t((u >> 16) | 0x40);  // NaN stays NaN
  // The lowest kept bit decides ties: 0x3F808000 becomes 0x3F80FFFF and gives 0x3F80, while
  // 0x3F818000 becomes 0x3F820000 and gives 0x3F82.
  u += 0x7fff + ((u >> 16) & 1);
  return uint16_t(u >> 16);
}


bool is_float(StDtype d) { return d == StDtype::BF16 || d == StDtype::F16 || d == StDtype::F32; }

std::string shape_str(const std::vector<int64_t>& s) {
  std::string r = "[";
  for (size_t i = 0; i < s.size(); ++i) r += (i ? ", " : "") + std::to_string(s[i]);
  return r + "]";
}

}  // namespace

// Copies through memcpy because the file's data may be unaligned. Any dtype other than BF16 and
// F16 is read as F32, so callers must check is_float() first; `i` is not checked against the size.
float load_float(const SafeTensor& t, int64_t i) {
  const std::byte* p = t.bytes.data();
  switch (t.dtype) {
    case StDtype::BF16: {
      uint16_t h;
      std::memcpy(&h, p + 2 * i, 2);
      return bf16_to_f32(h);
    }
    case StDtype::F16: {
      ggml_fp16_t h;
      std::memcpy(&h, p + 2 * i, 2);
      return ggml_fp16_to_fp32(h);
    }
    default: {
      float f;
      std::memcpy(&f, p + 4 * i, 4);
      return f;
    }
  }
}

float round_to(StDtype dtype, float v) {
  switch (dtype) {
    case StDtype::BF16: return bf16_to_f32(f32_to_bf16(v));
    case StDtype::F16: return ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
    default: return v;
  }
}

// On success the buffer is appended to `owned`, whose holder must free it; on failure `owned` is
// unchanged and the result is null.
void* alloc_tensor_data(ggml_tensor* t, std::vector<void*>& owned) {
  auto buft = ggml_backend_cpu_buffer_type();
  ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(buft, ggml_nbytes(t));
  if (!buf) return nullptr;
  owned.push_back(buf);
  ggml_backend_tensor_alloc(buf, t, ggml_backend_buffer_get_base(buf));
  return t->data;
}

std::vector<float> stored_values(Node n) {
  // The copy below reads one unbroken run of floats, hence the demand for contiguous data.
  if (!n || n.t->type != GGML_TYPE_F32 || !n.t->data || !ggml_is_contiguous(n.t)) return {};
  const auto* v = static_cast<const float*>(n.t->data);
  return std::vector<float>(v, v + ggml_nelements(n.t));
}

Weights::Weights() {
  // Room for the tensor records of the largest model we load.
  ggml_init_params p{ggml_tensor_overhead() * 8192, nullptr, true};
  ctx_ = ggml_init(p);
}

Weights::~Weights() {
  for (void* b : buffers_) ggml_backend_buffer_free(static_cast<ggml_backend_buffer_t>(b));
  if (ctx_) ggml_free(ctx_);
}

// The buffer and its size are recorded once the allocation has succeeded, so `bytes_` counts real
// buffers. Views made by stacked() do not pass through here and are not counted twice.
Result<Node> Weights::make(int type, std::initializer_list<int64_t> ne) {
  std::vector<int64_t> d(ne);
  ggml_tensor* t = ggml_new_tensor(ctx_, ggml_type(type), int(d.size()), d.data());
  if (!t) return Err("out of tensor records");
  std::vector<void*> owned;
  if (!alloc_tensor_data(t, owned)) return Err("out of memory for a {} byte tensor", ggml_nbytes(t));
  buffers_.insert(buffers_.end(), owned.begin(), owned.end());
  bytes_ += ggml_nbytes(t);
  return Node{t};
}

Result<Node> Weights::plain(const SafeTensor& t, bool plus_one) {
  if (!is_float(t.dtype)) return Err("expected a float array, found {}", tensor::st_dtype_name(t.dtype));
  if (t.shape.empty() || t.shape.size() > 2) return Err("expected a vector or a matrix, found shape {}", shape_str(t.shape));
  const int64_t n = t.numel();
  // The file lists the outer dimension first and ggml the inner one, so the extents swap while the
  // order of the values in memory stays the same. That lets the loop below copy by flat index.
  Node out = t.shape.size() == 1 ? TRY(make(GGML_TYPE_F32, {t.shape[0]}))
                                 : TRY(make(GGML_TYPE_F32, {t.shape[1], t.shape[0]}));
  float* dst = static_cast<float*>(out.t->data);
  for (int64_t i = 0; i < n; ++i) {
    float v = load_float(t, i);
    // Rounding after the addition reproduces the stored type's arithmetic: in BF16 the step just
    // above 1 is 1/128, so a stored value near 0.001 plus 1 gives exactly 1.
    dst[i] = plus_one ? round_to(t.dtype, v + 1.0f) : v;
  }
  return out;
}

namespace {

// A float matrix as ggml keeps it: its element type and its values in that type.
struct HalfWidth {
  ggml_type type = GGML_TYPE_F32;
  std::vector<ggml_fp16_t> half;  // BF16 values exact in F16; else the file's bytes are used
};

// Picks the type without allocating a tensor, which lets stacked() compare its parts before it
// decides on a layout.
Result<HalfWidth> half_width(const SafeTensor& t) {
  if (!is_float(t.dtype)) return Err("expected a float array, found {}", tensor::st_dtype_name(t.dtype));
  if (t.shape.size() != 2) return Err("expected a matrix, found shape {}", shape_str(t.shape));
  const size_t n = size_t(t.numel());
  // copy_values() may copy all of the file's bytes into a tensor sized from the shape, so a
  // mismatch here would overrun that tensor or leave part of it unset.
  if (t.bytes.size() != n * (t.dtype == StDtype::F32 ? 4 : 2))
    return Err("matrix of shape {} has {} bytes", shape_str(t.shape), t.bytes.size());
  HalfWidth h;
  if (t.dtype != StDtype::BF16) {
    h.type = t.dtype == StDtype::F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    return h;
  }
  // F16 when every value survives the trip: ggml then rounds the input to
  // F16 (11 significant bits) rather than BF16 (8), closer to F32 results.
  h.half.resize(n);
  bool exact = true;
  for (size_t i = 0; i < n && exact; ++i) {
    const float v = load_float(t, int64_t(i));
    h.half[i] = ggml_fp32_to_fp16(v);
    // 1 + 2^-7 survives in F16, but 2^-30 becomes 0 and 65536 becomes infinity, and one such value
    // sends the whole matrix to BF16. NaN equals nothing, itself included, so it is let through
    // explicitly.
    exact = ggml_fp16_to_fp32(h.half[i]) == v || (v != v);
  }
  h.type = exact ? GGML_TYPE_F16 : GGML_TYPE_BF16;
  // An empty `half` tells copy_values() to take the file's own bytes, which a partly converted
  // array would prevent.
  if (!exact) h.half.clear();
  return h;
}

void copy_values(const SafeTensor& t, const HalfWidth& h, void* dst) {
  if (h.half.empty()) std::memcpy(dst, t.bytes.data(), t.bytes.size());
  else std::memcpy(dst, h.half.data(), h.half.size() * sizeof(ggml_fp16_t));
}

}  // namespace

Result<Node> Weights::matrix(const SafeTensor& t) {
  HalfWidth h = TRY(half_width(t));
  Node out = TRY(make(h.type, {t.shape[1], t.shape[0]}));
  copy_values(t, h, out.t->data);
  return out;
}

// In either layout part i is answered at index i + 1, and index 0 belongs to the stack. An empty
// `parts` yields just the invalid node at index 0.
Result<std::vector<Node>> Weights::stacked(std::span<const SafeTensor* const> parts) {
  std::vector<HalfWidth> hs;
  int64_t rows = 0;
  bool same = !parts.empty();
  for (const SafeTensor* t : parts) {
    hs.push_back(TRY(half_width(*t)));
    // The parts must also agree in input width, since a single tensor has one row length; a
    // difference there leads to separate matrices as well.
    same = same && hs.back().type == hs.front().type && t->shape[1] == parts.front()->shape[1];
    rows += t->shape[0];
  }
  std::vector<Node> out(1);
  if (!same) {
    for (size_t i = 0; i < parts.size(); ++i) {
      Node m = TRY(make(hs[i].type, {parts[i]->shape[1], parts[i]->shape[0]}));
      copy_values(*parts[i], hs[i], m.t->data);
      out.push_back(m);
    }
    return out;
  }
  out[0] = TRY(make(hs.front().type, {parts.front()->shape[1], rows}));
  ggml_tensor* all = out[0].t;
  int64_t first = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const int64_t n = parts[i]->shape[0];
    // Each view starts where the previous part ended: parts of 2 and 3 rows give views at rows 0
    // and 2 of a 5-row stack. It covers full rows, so its memory is contiguous and copy_values()
    // fills the stack through it.
    ggml_tensor* v = ggml_view_2d(ctx_, all, all->ne[0], n, all->nb[1], size_t(first) * all->nb[1]);
    if (!v) return Err("out of tensor records");
    copy_values(*parts[i], hs[i], v->data);
    out.push_back(Node{v});
    first += n;
  }
  return out;
}

Result<QMatrix> Weights::quantized(const SafeTensor& w, const SafeTensor& scales, const SafeTensor& biases,
                                   int group_size, int bits) {
  if (bits != 4 && bits != 8) return Err("unsupported quantization: {} bits", bits);
  if (group_size < 32 || group_size % 32 != 0) return Err("unsupported quantization group size {}", group_size);
  if (w.dtype != StDtype::U32 || w.shape.size() != 2)
    return Err("quantized weight must be a U32 matrix, found {} {}", tensor::st_dtype_name(w.dtype), shape_str(w.shape));
  const int64_t out = w.shape[0];
  // A word packs 8 values at 4 bits or 4 at 8 bits: 16 words a row at 4 bits make 128 inputs,
  // which is 2 groups of 64.
  const int64_t in = w.shape[1] * (32 / bits);
  const int64_t groups = in / group_size;
  // With the group size a multiple of 32, this also guarantees that a row splits into whole blocks
  // of 32.
  if (in % group_size != 0) return Err("input width {} is not a multiple of the group size {}", in, group_size);
  for (const SafeTensor* s : {&scales, &biases}) {
    if (!is_float(s->dtype)) return Err("scales and biases must be float arrays, found {}", tensor::st_dtype_name(s->dtype));
    if (s->shape != std::vector<int64_t>{out, groups})
      return Err("scales and biases must have shape {}, found {}", shape_str({out, groups}), shape_str(s->shape));
  }
  QMatrix m;
  m.in = in;
  m.out = out;
  m.bits = bits;
  m.group_size = group_size;
  m.dtype = scales.dtype;
  // A safetensors file aligns nothing: its words may start at any byte.
  const std::byte* words = w.bytes.data();
  auto word = [words](int64_t i) {
    uint32_t v;
    std::memcpy(&v, words + 4 * i, 4);
    return v;
  };
  const int64_t wpr = w.shape[1];  // words per row
  if (bits == 4) {
    m.q = TRY(make(GGML_TYPE_Q4_1, {in, out}));
    auto* blk = static_cast<BlockQ4_1*>(m.q.t->data);
    for (int64_t r = 0; r < out; ++r) {
      const int64_t row = r * wpr;
      for (int64_t b = 0; b < in / 32; ++b, ++blk) {
        // A group wider than a block repeats its scale and bias: with groups of 64, blocks 0 and 1
        // use group 0, and blocks 2 and 3 use group 1.
        const int64_t g = b * 32 / group_size;
        blk->d = ggml_fp32_to_fp16(load_float(scales, r * groups + g));
        blk->m = ggml_fp32_to_fp16(load_float(biases, r * groups + g));
        // 32 values = 4 words of 8 nibbles, first value in the lowest bits.
        auto q = [&](int j) { return (word(row + b * 4 + j / 8) >> (4 * (j % 8))) & 0xF; };
        // Values j and j + 16 share a byte: 3 at position 0 and 10 at position 16 make 0xA3.
        for (int j = 0; j < 16; ++j) blk->qs[j] = uint8_t(q(j) | (q(j + 16) << 4));
      }
    }
  } else {
    m.q = TRY(make(GGML_TYPE_Q8_0, {in, out}));
    m.offset = TRY(make(GGML_TYPE_F32, {groups, out}));
    auto* blk = static_cast<BlockQ8_0*>(m.q.t->data);
    auto* off = static_cast<float*>(m.offset.t->data);
    for (int64_t r = 0; r < out; ++r) {
      const int64_t row = r * wpr;
      for (int64_t g = 0; g < groups; ++g) {
        // The block scale is F16; the offset uses the same rounded scale so
        // that d·(q − 128) + offset is exactly d·q + bias.
        const float s = round_to(StDtype::F16, load_float(scales, r * groups + g));
        // With scale 0.5, bias −10 and q = 200, the block gives (200 − 128) · 0.5 = 36 and the
        // offset is −10 + 64 = 54; together 90, the same as 0.5 · 200 − 10.
        off[r * groups + g] = load_float(biases, r * groups + g) + 128.0f * s;
      }
      for (int64_t b = 0; b < in / 32; ++b, ++blk) {
        const int64_t g = b * 32 / group_size;
        blk->d = ggml_fp32_to_fp16(load_float(scales, r * groups + g));
        for (int j = 0; j < 32; ++j) {
          const int64_t e = b * 32 + j;
          // Subtracting 128 moves 0…255 into the int8_t range −128…127. Element 5 is in word 1,
          // bits 8 to 15.
          blk->qs[j] = int8_t(int((word(row + e / 4) >> (8 * (e % 4))) & 0xFF) - 128);
        }
      }
    }
  }
  return m;
}

}  // namespace tensor

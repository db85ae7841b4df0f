// Graph building and computing: thin, shape-checked wrappers over ggml ops.
#include <cmath>
#include <cstring>
#include <limits>

#include "tensor/internal.h"

namespace tensor {

namespace {

// Compares all axes; ggml sets the unused ones to 1, so {5} and {5, 1} are equal.
bool same_shape(const ggml_tensor* a, const ggml_tensor* b) {
  for (int i = 0; i < GGML_MAX_DIMS; ++i)
    if (a->ne[i] != b->ne[i]) return false;
  return true;
}

// First index of the largest value: MLX's tie rule (ggml's argmax keeps the last).
void argmax_first(ggml_tensor* dst, int ith, int nth, void*) {
  // ggml may call a custom operation from several threads; the first one does all the work.
  if (ith != 0) return;
  const ggml_tensor* a = dst->src[0];
  const int64_t n = a->ne[0];
  const auto* x = static_cast<const float*>(a->data);
  // The strict comparison keeps the earlier index: {1, 3, 3} gives 1. A later NaN never wins, but
  // one at index 0 is never replaced.
  int32_t best = 0;
  for (int64_t i = 1; i < n; ++i)
    if (x[i] > x[best]) best = int32_t(i);
  *static_cast<int32_t*>(dst->data) = best;
}

}  // namespace

// ggml_n_dims leaves out trailing axes of size 1, so a {5, 1, 1, 1} tensor prints as {5}.
std::string shape_of(const ggml_tensor* t) {
  std::string s = "{";
  int n = ggml_n_dims(t);
  for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(t->ne[i]);
  return s + "}";
}

int64_t Node::dim(int i) const { return t ? t->ne[i] : 0; }
size_t Node::bytes() const { return t ? ggml_nbytes(t) : 0; }

Graph::Graph(Device& dev) : dev_(dev) {
  // Room for the records of kMaxNodes tensors and for the graph itself. No tensor gets data from
  // this context; compute() obtains the memory from the device's allocator.
  ggml_init_params p{ggml_tensor_overhead() * kMaxNodes + ggml_graph_overhead_custom(kMaxNodes, false), nullptr,
                     true};
  ctx_ = ggml_init(p);
  gf_ = ggml_new_graph_custom(ctx_, kMaxNodes, false);
}

Graph::~Graph() {
  if (ctx_) ggml_free(ctx_);
}

Node Graph::fail(std::string msg) {
  if (error_.empty()) error_ = std::move(msg);
  return {};
}


Node Graph::input(int type, std::initializer_list<int64_t> ne, const void* data, size_t bytes) {
  std::vector<int64_t> d(ne);
  ggml_tensor* t = ggml_new_tensor(ctx_, ggml_type(type), int(d.size()), d.data());
  if (ggml_nbytes(t) != bytes) return fail("input size does not match its shape");
  // The allocator places inputs so that no other node overwrites them before the graph starts, as
  // compute() fills them all up front.
  ggml_set_input(t);
  // The tensor has no memory until compute(), so the bytes are kept here and the caller's array
  // may be released at once.
  std::vector<char> copy(static_cast<const char*>(data), static_cast<const char*>(data) + bytes);
  inputs_.emplace_back(t, std::move(copy));
  return Node{t};
}

Node Graph::ids(std::span<const int32_t> v) {
  if (v.empty()) return fail("no token ids");
  return input(GGML_TYPE_I32, {int64_t(v.size())}, v.data(), v.size_bytes());
}

Node Graph::f32(std::span<const float> v, std::initializer_list<int64_t> ne) {
  return input(GGML_TYPE_F32, ne, v.data(), v.size_bytes());
}

Node Graph::positions(int64_t offset, int64_t n) {
  // The positions are stored as 32-bit integers, so the end of the range has to fit. Offset 5 with
  // n = 3 gives 5, 6, 7.
  if (offset < 0 || n < 1 || offset + n > std::numeric_limits<int32_t>::max()) return fail("position out of range");
  std::vector<int32_t> p(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) p[size_t(i)] = int32_t(offset + i);
  return input(GGML_TYPE_I32, {n}, p.data(), p.size() * 4);
}

Node Graph::qmatmul(const QMatrix& w, Node x, int64_t rows) {
  TENSOR_NEED(x, w.q);
  if (x.t->ne[0] != w.in) return fail(fmt::format("matmul: input width {} does not match {}", x.t->ne[0], w.in));
  // A negative or too large count means all outputs. A smaller one computes just the first rows of
  // the matrix.
  if (rows < 0 || rows > w.out) rows = w.out;
  ggml_tensor* q = w.q.t;
  if (rows != w.out) q = ggml_view_2d(ctx_, q, q->ne[0], rows, q->nb[1], 0);
  ggml_tensor* xx = ggml_is_contiguous(x.t) ? x.t : ggml_cont(ctx_, x.t);
  ggml_tensor* y = ggml_mul_mat(ctx_, q, xx);
  if (w.bits == 8) {
    // Σ_g offset[g]·Σ_{i∈g} x_i: the per-group sums of x against the offsets.
    ggml_tensor* off = w.offset.t;
    if (rows != w.out) off = ggml_view_2d(ctx_, off, off->ne[0], rows, off->nb[1], 0);
    const int64_t groups = w.in / w.group_size;
    // With in = 512, group_size = 64 and x {512, 3}, this is {64, 8, 3}; summing each group and
    // reshaping gives {8, 3}, and the offsets {8, rows} times that give {rows, 3}, the shape of y.
    ggml_tensor* g = ggml_reshape_3d(ctx_, xx, w.group_size, groups, ggml_nelements(xx) / w.in);
    ggml_tensor* sums = ggml_reshape_2d(ctx_, ggml_sum_rows(ctx_, g), groups, ggml_nelements(xx) / w.in);
    y = ggml_add(ctx_, y, ggml_mul_mat(ctx_, off, sums));
  }
  return Node{y};
}

Node Graph::gather(const QMatrix& w, Node ids) {
  TENSOR_NEED(ids, w.q);
  if (ids.t->type != GGML_TYPE_I32 || ggml_n_dims(ids.t) != 1) return fail("gather: ids must be a vector of I32");
  // ggml aborts on a row past the end; an id from a larger tokenizer must be an error instead.
  for (const auto& [t, bytes] : inputs_) {
    if (t != ids.t) continue;
    // Read from the copy kept by input(), because the tensor itself has no data while the graph is
    // being built.
    const auto* v = reinterpret_cast<const int32_t*>(bytes.data());
    for (size_t i = 0; i < bytes.size() / 4; ++i)
      if (v[i] < 0 || v[i] >= w.out) return fail(fmt::format("token id {} is outside the embedding ({} rows)", v[i], w.out));
  }
  ggml_tensor* rows = ggml_get_rows(ctx_, w.q.t, ids.t);  // {in, n}, F32
  if (w.bits == 8) {
    const int64_t groups = w.in / w.group_size, n = ids.t->ne[0];
    ggml_tensor* off = ggml_get_rows(ctx_, w.offset.t, ids.t);  // {groups, n}
    // Split into groups so that each group's single offset, shaped {1, groups, n}, spreads over
    // its group_size values; the sum is then folded back to {in, n}.
    ggml_tensor* r3 = ggml_reshape_3d(ctx_, rows, w.group_size, groups, n);
    rows = ggml_reshape_2d(ctx_, ggml_add(ctx_, r3, ggml_reshape_3d(ctx_, off, 1, groups, n)), w.in, n);
  }
  return Node{rows};
}

Node Graph::add(Node a, Node b) {
  TENSOR_NEED(a, b);
  // Only b is stretched, and the result has a's shape: {d} can be added to {d, L}, but not the
  // other way round.
  if (!ggml_can_repeat(b.t, a.t)) return fail(fmt::format("add: {} does not broadcast to {}", shape_of(b.t), shape_of(a.t)));
  return Node{ggml_add(ctx_, a.t, b.t)};
}

Node Graph::mul(Node a, Node b) {
  TENSOR_NEED(a, b);
  // As in add, only b may be the smaller operand.
  if (!ggml_can_repeat(b.t, a.t)) return fail(fmt::format("mul: {} does not broadcast to {}", shape_of(b.t), shape_of(a.t)));
  return Node{ggml_mul(ctx_, a.t, b.t)};
}

Node Graph::scale(Node a, float s) {
  TENSOR_NEED(a);
  return Node{ggml_scale(ctx_, a.t, s)};
}

Node Graph::rms_norm(Node x, Node w, float eps) {
  TENSOR_NEED(x, w);
  // ggml_can_repeat alone would accept a weight of one value, so the widths are compared as well.
  if (w.t->ne[0] != x.t->ne[0] || !ggml_can_repeat(w.t, x.t))
    return fail(fmt::format("rms_norm: weight {} does not match {}", shape_of(w.t), shape_of(x.t)));
  ggml_tensor* xx = ggml_is_contiguous(x.t) ? x.t : ggml_cont(ctx_, x.t);
  return Node{ggml_mul(ctx_, ggml_rms_norm(ctx_, xx, eps), w.t)};
}

Node Graph::layer_norm(Node x, Node w, Node b, float eps) {
  TENSOR_NEED(x, w, b);
  if (w.t->ne[0] != x.t->ne[0] || b.t->ne[0] != x.t->ne[0]) return fail("layer_norm: weight does not match the input");
  ggml_tensor* xx = ggml_is_contiguous(x.t) ? x.t : ggml_cont(ctx_, x.t);
  // ggml_norm only centres each column and divides by its deviation; the learned scale and shift
  // are separate nodes after it.
  return Node{ggml_add(ctx_, ggml_mul(ctx_, ggml_norm(ctx_, xx, eps), w.t), b.t)};
}

Node Graph::silu(Node x) {
  TENSOR_NEED(x);
  return Node{ggml_silu(ctx_, x.t)};
}

Node Graph::gelu_tanh(Node x) {
  TENSOR_NEED(x);
  // ggml_gelu is the tanh approximation; the exact form is the operation below.
  return Node{ggml_gelu(ctx_, x.t)};
}

Node Graph::gelu_erf(Node x) {
  TENSOR_NEED(x);
  return Node{ggml_gelu_erf(ctx_, x.t)};
}

Node Graph::swiglu(Node gate, Node up) {
  TENSOR_NEED(gate, up);
  if (!same_shape(gate.t, up.t)) return fail("swiglu: gate and up differ in shape");
  // The first operand goes through SiLU and then multiplies the second, so swapping them changes
  // the result.
  return Node{ggml_swiglu_split(ctx_, gate.t, up.t)};
}

Node Graph::swiglu(Node gate_up) {
  TENSOR_NEED(gate_up);
  // The gate is the first half of each column and up the second; a width of 2h comes out as h.
  if (gate_up.t->ne[0] % 2 != 0) return fail("swiglu: an odd width does not split into gate and up");
  return Node{ggml_swiglu(ctx_, gate_up.t)};
}

Node Graph::geglu_tanh(Node gate, Node up) {
  TENSOR_NEED(gate, up);
  if (!same_shape(gate.t, up.t)) return fail("geglu: gate and up differ in shape");
  return Node{ggml_geglu_split(ctx_, gate.t, up.t)};
}

Node Graph::reshape(Node x, std::initializer_list<int64_t> ne) {
  TENSOR_NEED(x);
  std::vector<int64_t> d(ne);
  int64_t n = 1;
  for (auto v : d) n *= v;
  if (n != ggml_nelements(x.t) || d.empty() || d.size() > 4) return fail(fmt::format("reshape: {} elements into another count", ggml_nelements(x.t)));
  // ggml reshapes only packed tensors, so a view with gaps is copied first.
  ggml_tensor* xx = ggml_is_contiguous(x.t) ? x.t : ggml_cont(ctx_, x.t);
  switch (d.size()) {
    case 1: return Node{ggml_reshape_1d(ctx_, xx, d[0])};
    case 2: return Node{ggml_reshape_2d(ctx_, xx, d[0], d[1])};
    case 3: return Node{ggml_reshape_3d(ctx_, xx, d[0], d[1], d[2])};
    default: return Node{ggml_reshape_4d(ctx_, xx, d[0], d[1], d[2], d[3])};
  }
}

Node Graph::last(Node x) {
  TENSOR_NEED(x);
  if (ggml_n_dims(x.t) > 2) return fail("last: expected {d, L}");
  const int64_t L = x.t->ne[1];
  // A window on column L - 1 of the same memory; for L = 7 it starts 6 strides in.
  return Node{ggml_view_2d(ctx_, x.t, x.t->ne[0], 1, x.t->nb[1], size_t(L - 1) * x.t->nb[1])};
}

Node Graph::rope(Node x, Node pos, float base, float scale) {
  TENSOR_NEED(x, pos);
  // Rotation works on pairs of values, hence the even width, and ggml takes one position for each
  // step of axis 2, which is why that axis must match pos.
  if (x.t->ne[0] % 2 != 0 || pos.t->type != GGML_TYPE_I32 || pos.t->ne[0] != x.t->ne[2])
    return fail(fmt::format("rope: positions do not match {}", shape_of(x.t)));
  ggml_tensor* xx = ggml_is_contiguous(x.t) ? x.t : ggml_cont(ctx_, x.t);
  // The whole width is rotated, and in this mode value i pairs with value i + d/2. The scale
  // multiplies the rotation frequencies.
  return Node{ggml_rope_ext(ctx_, xx, pos.t, nullptr, int(x.t->ne[0]), GGML_ROPE_TYPE_NEOX, 0, base, scale, 0.0f,
                            1.0f, 0.0f, 0.0f)};
}

Node Graph::kv_append(KvSeq& seq, Node rows) {
  TENSOR_NEED(rows);
  const int64_t d = rows.t->ne[0], heads = rows.t->ne[1], L = rows.t->ne[2], row = d * heads;
  if (ggml_n_dims(rows.t) > 3 || L < 1) return fail("kv_append: expected {d, heads, L}");
  if (seq.s_ && seq.s_->row != row) return fail(fmt::format("kv_append: rows of {} values into a cache of {}", row, seq.s_->row));
  // keep_ lists the storages this graph already appends to. Growing copies old rows while the
  // graph is being built, so a second append could copy rows that have not been computed yet.
  const KvStorage* before = seq.s_.get();
  for (auto& k : keep_)
    if (before && k.get() == before) return fail("kv_append: one append per sequence per graph");
  const int64_t len = seq.len_, need = len + L;
  // In place only while no other live handle reaches past our end.
  const bool in_place = seq.s_ && seq.s_->longest() <= len;
  if (!in_place || need > seq.s_->cap) {
    // Growing in place at least doubles: from a capacity of 256 with len 250 and L 10, need is
    // 260, half as much again is 390, and doubling makes it 512. A copy made because another
    // handle is longer takes the 390.
    int64_t cap = std::max<int64_t>(256, need + need / 2);
    if (in_place) cap = std::max(cap, 2 * seq.s_->cap);
    auto fresh = KvStorage::make(row, cap);
    if (!fresh) return fail("out of memory for the key/value cache");
    // Done at once, not as a graph node, so the rows up to len must already have been computed by
    // an earlier graph.
    if (seq.s_ && len > 0) std::memcpy(fresh->t->data, seq.s_->t->data, size_t(len) * seq.s_->t->nb[1]);
    seq.attach(std::move(fresh), len);
  }
  KvStorage* s = seq.s_.get();
  ggml_tensor* rr = ggml_is_contiguous(rows.t) ? rows.t : ggml_cont(ctx_, rows.t);
  ggml_tensor* dst = ggml_view_2d(ctx_, s->t, row, L, s->t->nb[1], size_t(len) * s->t->nb[1]);
  // Expanded now, so the write runs before anything that reads the cache.
  ggml_build_forward_expand(gf_, ggml_cpy(ctx_, ggml_reshape_2d(ctx_, rr, row, L), dst));
  // Moves this sequence's entry from its old end to the new one, which the in-place test of the
  // next append reads. An entry for len must exist, since erasing the end iterator is undefined.
  s->lens.erase(s->lens.find(len));
  s->lens.insert(need);
  // Advanced while building; the new rows hold values only after compute() succeeds.
  seq.len_ = need;
  // The graph's nodes point into this storage, so the graph holds it even if the sequence is
  // dropped or moves to a larger one.
  keep_.push_back(seq.s_);
  ggml_tensor* all = ggml_view_3d(ctx_, s->t, d, heads, need, size_t(d) * s->t->nb[0], s->t->nb[1], 0);
  // Turns {d, heads, need} into {d, need, heads}, the layout in which attention() below takes its
  // keys and values.
  return Node{ggml_permute(ctx_, all, 0, 2, 1, 3)};
}

Node Graph::attention(Node q, Node k, Node v, float scale) {
  TENSOR_NEED(q, k, v);
  const int64_t d = q.t->ne[0], heads = q.t->ne[1], L = q.t->ne[2];
  const int64_t T = k.t->ne[1], heads_kv = k.t->ne[2];
  // T must be at least L because the mask takes the last L keys to be the queries' own positions.
  if (k.t->ne[0] != d || v.t->ne[0] != d || v.t->ne[1] != T || v.t->ne[2] != heads_kv || heads_kv < 1 ||
      heads % heads_kv != 0 || T < L)
    return fail(fmt::format("attention: q {} does not fit k {} / v {}", shape_of(q.t), shape_of(k.t), shape_of(v.t)));
  ggml_tensor* mask = nullptr;
  // A single query may see every key, so it needs no mask.
  if (L > 1 && mask_ && mask_->ne[0] == T && mask_->ne[1] == L) {
    mask = mask_;  // every layer of a pass shares one mask
  } else if (L > 1) {
    // Query j sees keys 0 … T−L+j.
    std::vector<ggml_fp16_t> m(size_t(T * L));
    // For T = 5 and L = 3, query 0 sees keys 0 to 2, query 1 keys 0 to 3 and query 2 all five.
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    for (int64_t j = 0; j < L; ++j)
      for (int64_t t = 0; t < T; ++t) m[size_t(j * T + t)] = t <= T - L + j ? zero : ninf;
    mask = input(GGML_TYPE_F16, {T, L}, m.data(), m.size() * sizeof(ggml_fp16_t)).t;
    // input() has already recorded the error.
    if (!mask) return {};
    mask_ = mask;
  }
  ggml_tensor* qq = ggml_permute(ctx_, q.t, 0, 2, 1, 3);  // {d, L, heads}
  ggml_tensor* a = ggml_flash_attn_ext(ctx_, qq, k.t, v.t, mask, scale, 0.0f, 0.0f);
  ggml_flash_attn_ext_set_prec(a, GGML_PREC_F32);
  return Node{ggml_reshape_2d(ctx_, a, d * heads, L)};  // a is {d, heads, L}
}

Node Graph::argmax(Node x) {
  TENSOR_NEED(x);
  // All elements must lie on the first axis, so a batch of vectors is refused.
  if (x.t->type != GGML_TYPE_F32 || ggml_nelements(x.t) != x.t->ne[0]) return fail("argmax: expected a vector");
  ggml_tensor* xx = ggml_is_contiguous(x.t) ? x.t : ggml_cont(ctx_, x.t);
  // Runs as one task, and the input is packed because argmax_first reads it as a plain array.
  ggml_tensor* r = ggml_custom_4d(ctx_, GGML_TYPE_I32, 1, 1, 1, 1, &xx, 1, argmax_first, 1, nullptr);
  return Node{r};
}

// Order matters here: the whole graph is expanded, then allocated, then the inputs are filled,
// then it runs. Memory exists only after the allocation, so the inputs cannot be copied earlier.
Status Graph::compute(std::initializer_list<Node> outputs) {
  if (!error_.empty()) return Err(error_);
  if (computed_) return Err("graph already computed");
  std::vector<ggml_tensor*> outs;
  for (Node n : outputs) {
    if (!n) return Err("compute: invalid output");
    ggml_tensor* t = ggml_is_contiguous(n.t) ? n.t : ggml_cont(ctx_, n.t);
    // Without this mark the allocator could give the tensor's memory to a later node, and the
    // result would be overwritten before it is copied.
    ggml_set_output(t);
    ggml_build_forward_expand(gf_, t);
    outs.push_back(t);
  }
  // The allocator and backend belong to the device and serve its other graphs too. The lock lasts
  // until the results are copied out, since the next graph may reuse the same memory.
  std::lock_guard lk(dev_.mu_);
  if (!ggml_gallocr_alloc_graph(dev_.impl_->galloc, gf_)) return Err("out of memory for the compute buffer");
  for (auto& [t, bytes] : inputs_)
    if (t->data) std::memcpy(t->data, bytes.data(), bytes.size());  // an input nothing uses has no memory
  ggml_status st = ggml_backend_graph_compute(dev_.impl_->backend, gf_);
  // Set even when the run fails, so a graph gets one run only.
  computed_ = true;
  if (st != GGML_STATUS_SUCCESS) return Err("graph compute failed: {}", ggml_status_to_string(st));
  size_t i = 0;
  for (Node n : outputs) {
    ggml_tensor* t = outs[i++];
    std::vector<char> v(ggml_nbytes(t));
    std::memcpy(v.data(), t->data, v.size());
    // Stored under the caller's node, not its packed copy, because the read functions look up the
    // node the caller holds.
    results_[n.t] = std::move(v);
  }
  return Ok();
}

// Answers only nodes that were passed to compute(); for others, or for a node of another type, the
// result is empty.
std::vector<float> Graph::read_f32(Node n) const {
  auto it = results_.find(n.t);
  if (it == results_.end() || n.t->type != GGML_TYPE_F32) return {};
  std::vector<float> r(it->second.size() / 4);
  std::memcpy(r.data(), it->second.data(), it->second.size());
  return r;
}

std::vector<int32_t> Graph::read_i32(Node n) const {
  auto it = results_.find(n.t);
  if (it == results_.end() || n.t->type != GGML_TYPE_I32) return {};
  std::vector<int32_t> r(it->second.size() / 4);
  std::memcpy(r.data(), it->second.data(), it->second.size());
  return r;
}

}  // namespace tensor

// Dense float operations over ggml, beside the Graph's own.
#include "tensor/dense.h"

#include <cstring>

#include "tensor/internal.h"

namespace tensor {

namespace {

// Answers t itself when it is already packed; otherwise adds a node that copies it into packed
// order when the graph runs.
ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t) { return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t); }


}  // namespace

// ---- DenseStore ----

DenseStore::DenseStore() {
  // The last argument keeps ggml from allocating data here: the context has room for 256 tensor
  // records, and the values live in buffers_.
  ggml_init_params p{ggml_tensor_overhead() * 256, nullptr, true};
  ctx_ = ggml_init(p);
}

// Nodes handed out by the store point into this context and these buffers, so they must not be
// used after it is gone.
DenseStore::~DenseStore() {
  for (void* b : buffers_) ggml_backend_buffer_free(static_cast<ggml_backend_buffer_t>(b));
  if (ctx_) ggml_free(ctx_);
}

// Allocates an F32 tensor and leaves its values to the caller to fill.
Result<Node> DenseStore::make(std::initializer_list<int64_t> ne) {
  std::vector<int64_t> d(ne);
  ggml_tensor* t = ggml_new_tensor(ctx_, GGML_TYPE_F32, int(d.size()), d.data());
  if (!t) return Err("out of tensor records");
  if (!alloc_tensor_data(t, buffers_)) return Err("out of memory for a {} byte tensor", ggml_nbytes(t));
  return Node{t};
}

Result<Node> DenseStore::conv_kernel(const tensor::SafeTensor& t) {
  using tensor::StDtype;
  if (t.dtype != StDtype::BF16 && t.dtype != StDtype::F16 && t.dtype != StDtype::F32)
    return Err("expected a float array, found {}", tensor::st_dtype_name(t.dtype));
  if (t.shape.size() != 4) return Err("a convolution kernel has 4 dimensions, found {}", t.shape.size());
  const int64_t O = t.shape[0], KH = t.shape[1], KW = t.shape[2], I = t.shape[3];
  Node n = TRY(make({KW, KH, I, O}));
  float* dst = static_cast<float*>(n.t->data);
  // Moves the input channel from the innermost place to just inside the output channel. For KH=2,
  // KW=3, I=4 and o=1, kh=1, kw=2, i=1, the source index is ((1·2+1)·3+2)·4+1 = 45 and the target
  // ((1·4+1)·2+1)·3+2 = 35.
  for (int64_t o = 0; o < O; ++o)
    for (int64_t kh = 0; kh < KH; ++kh)
      for (int64_t kw = 0; kw < KW; ++kw)
        for (int64_t i = 0; i < I; ++i)
          dst[((o * I + i) * KH + kh) * KW + kw] = load_float(t, ((o * KH + kh) * KW + kw) * I + i);
  return n;
}

Result<Node> DenseStore::array(std::span<const float> v, std::initializer_list<int64_t> ne) {
  Node n = TRY(make(ne));
  // The copy below takes its length from v, so the counts must agree or it would run past the
  // tensor or leave part of it unset.
  if (ggml_nelements(n.t) != int64_t(v.size())) return Err("array: {} values for shape {}", v.size(), shape_of(n.t));
  std::memcpy(n.t->data, v.data(), v.size_bytes());
  return n;
}

// ---- F32Cache ----

F32Cache::~F32Cache() {
  if (buf_) ggml_backend_buffer_free(static_cast<ggml_backend_buffer_t>(buf_));
  if (ctx_) ggml_free(ctx_);
}

F32Cache::F32Cache(F32Cache&& o) noexcept { *this = std::move(o); }

// Swapping hands this cache's old context and buffer to o, whose destructor frees them. The move
// constructor starts from empty members, so there o ends up empty.
F32Cache& F32Cache::operator=(F32Cache&& o) noexcept {
  std::swap(ctx_, o.ctx_);
  std::swap(buf_, o.buf_);
  std::swap(t_, o.t_);
  std::swap(row_, o.row_);
  std::swap(cap_, o.cap_);
  std::swap(len_, o.len_);
  return *this;
}

Result<F32Cache> F32Cache::make(int64_t row, int64_t cap) {
  F32Cache c;
  ggml_init_params p{ggml_tensor_overhead() * 2, nullptr, true};
  c.ctx_ = ggml_init(p);
  c.t_ = ggml_new_tensor_2d(c.ctx_, GGML_TYPE_F32, row, cap);
  std::vector<void*> owned;
  // On failure c's destructor frees the context. On success the raw pointer in owned passes to
  // buf_, which becomes its only owner once the vector is gone.
  if (!alloc_tensor_data(c.t_, owned)) return Err("out of memory for the key/value cache");
  c.buf_ = owned.front();
  c.row_ = row;
  c.cap_ = cap;
  return c;
}

// ---- Dense ----

Dense::Dense(Graph& g) : g_(g) {
  // Tensor records only, no data. The nodes made here live in this context while the graph
  // computes them, so this object must outlive compute() and the reading of its results.
  ggml_init_params p{ggml_tensor_overhead() * kMaxNodes, nullptr, true};
  ctx_ = ggml_init(p);
}

Dense::~Dense() {
  if (ctx_) ggml_free(ctx_);
}

Node Dense::fail(std::string msg) {
  if (error_.empty()) error_ = std::move(msg);
  return {};
}


Node Dense::matmul(Node w, Node x) {
  TENSOR_NEED(w, x);
  // ggml stops the whole process on mismatched shapes, so shapes are compared first and a mismatch
  // becomes an error.
  if (w.t->ne[0] != x.t->ne[0])
    return fail(fmt::format("matmul: input {} does not fit the matrix {}", shape_of(x.t), shape_of(w.t)));
  return Node{ggml_mul_mat(ctx_, w.t, contiguous(ctx_, x.t))};
}

Node Dense::conv2d(Node kernel, Node x, int stride, int pad) {
  TENSOR_NEED(kernel, x);
  // Only the channel counts have to agree. A width of 224 under a kernel of 14 with stride 14 and
  // no padding comes out as (224 - 14) / 14 + 1 = 16.
  if (kernel.t->ne[2] != x.t->ne[2])
    return fail(fmt::format("conv2d: input {} does not fit the kernel {}", shape_of(x.t), shape_of(kernel.t)));
  return Node{ggml_conv_2d(ctx_, kernel.t, contiguous(ctx_, x.t), stride, stride, pad, pad, 1, 1)};
}

Node Dense::permute(Node x, int a0, int a1, int a2, int a3) {
  TENSOR_NEED(x);
  // ggml_permute only reorders sizes and strides over the same memory; the copy packs the values
  // so they can be reshaped later.
  return Node{ggml_cont(ctx_, ggml_permute(ctx_, x.t, a0, a1, a2, a3))};
}

Node Dense::cols(Node x, int64_t first, int64_t n) {
  TENSOR_NEED(x);
  if (ggml_n_dims(x.t) > 2 || first < 0 || n < 1 || first + n > x.t->ne[1])
    return fail(fmt::format("cols: {} … {} of {}", first, first + n - 1, shape_of(x.t)));
  ggml_tensor* xx = contiguous(ctx_, x.t);
  // No copy: first = 2 and n = 3 give a window on columns 2 to 4 of the same memory.
  return Node{ggml_view_2d(ctx_, xx, xx->ne[0], n, xx->nb[1], size_t(first) * xx->nb[1])};
}

Node Dense::slice(Node x, int64_t first, int64_t n) {
  TENSOR_NEED(x);
  if (ggml_n_dims(x.t) > 2 || first < 0 || n < 1 || first + n > x.t->ne[0])
    return fail(fmt::format("slice: {} … {} of {}", first, first + n - 1, shape_of(x.t)));
  // The view keeps x's column stride. Taking 4 of 8 values leaves gaps between columns, so the
  // result is not contiguous and later operations may have to pack it.
  return Node{ggml_view_2d(ctx_, x.t, n, x.t->ne[1], x.t->nb[1], size_t(first) * x.t->nb[0])};
}

Node Dense::concat(Node a, Node b, int dim) {
  TENSOR_NEED(a, b);
  // Every axis but the joined one must match: {d, 3} and {d, 5} along axis 1 give {d, 8}.
  for (int i = 0; i < GGML_MAX_DIMS; ++i)
    if (i != dim && a.t->ne[i] != b.t->ne[i])
      return fail(fmt::format("concat: {} and {} differ off axis {}", shape_of(a.t), shape_of(b.t), dim));
  return Node{ggml_concat(ctx_, contiguous(ctx_, a.t), contiguous(ctx_, b.t), dim)};
}

Node Dense::rows(Node table, std::span<const int32_t> ids) {
  TENSOR_NEED(table);
  for (int32_t id : ids)
    if (id < 0 || id >= table.t->ne[1])
      return fail(fmt::format("token id {} is outside the embedding ({} rows)", id, table.t->ne[1]));
  // The graph copies the ids, so the caller's span may go away afterwards. An empty list is
  // refused there, and that error stays with the graph and comes out through its compute().
  Node i = g_.ids(ids);
  TENSOR_NEED(i);
  return Node{ggml_get_rows(ctx_, table.t, i.t)};
}

Node Dense::attention(Node q, Node k, Node v, Node mask, float scale) {
  TENSOR_NEED(q, k, v);
  const int64_t d = q.t->ne[0], heads = q.t->ne[1], L = q.t->ne[2];
  const int64_t heads_kv = k.t->ne[1], T = k.t->ne[2];
  if (k.t->ne[0] != d || v.t->ne[0] != d || v.t->ne[1] != heads_kv || v.t->ne[2] != T || heads_kv < 1 ||
      heads % heads_kv != 0)
    return fail(fmt::format("attention: q {} does not fit k {} / v {}", shape_of(q.t), shape_of(k.t), shape_of(v.t)));
  if (mask && (mask.t->ne[0] != T || mask.t->ne[1] != L))
    return fail(fmt::format("attention: mask {} for {} keys and {} queries", shape_of(mask.t), T, L));
  ggml_tensor* qq = ggml_permute(ctx_, q.t, 0, 2, 1, 3);                      // {d, L, heads}
  ggml_tensor* kk = ggml_permute(ctx_, k.t, 0, 2, 1, 3);                      // {d, T, heads_kv}
  if (!mask && k.t->type == GGML_TYPE_F32 && v.t->type == GGML_TYPE_F32) {
    // Unmasked (one decode step): the fused kernel reads the keys and values
    // in place, once, and accumulates in F32; the products below would copy
    // every value position to transpose it.
    ggml_tensor* vv = ggml_permute(ctx_, v.t, 0, 2, 1, 3);                    // {d, T, heads_kv}
    ggml_tensor* a = ggml_flash_attn_ext(ctx_, qq, kk, vv, nullptr, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(a, GGML_PREC_F32);
    return Node{ggml_reshape_2d(ctx_, a, d * heads, L)};                      // a is {d, heads, L}
  }
  // ggml_mul_mat sums over the innermost axis of both operands, so the values need their positions
  // there, and it does not accept a transposed first operand, hence the copy.
  ggml_tensor* vt = ggml_cont(ctx_, ggml_permute(ctx_, v.t, 1, 2, 0, 3));     // {T, d, heads_kv}
  // ggml repeats the key heads over the query heads: with 8 query and 2 key heads, queries 0 to 3
  // use key head 0 and 4 to 7 use head 1.
  ggml_tensor* kq = ggml_mul_mat(ctx_, kk, qq);                               // {T, L, heads}
  // The scale is applied before the mask is added, and a −inf entry ends as weight zero.
  kq = ggml_soft_max_ext(ctx_, kq, mask ? mask.t : nullptr, scale, 0.0f);
  ggml_tensor* a = ggml_mul_mat(ctx_, vt, kq);                                // {d, L, heads}
  a = ggml_cont(ctx_, ggml_permute(ctx_, a, 0, 2, 1, 3));                     // {d, heads, L}
  return Node{ggml_reshape_2d(ctx_, a, d * heads, L)};
}

Node Dense::append(F32Cache& c, Node rows) {
  TENSOR_NEED(rows);
  const int64_t d = rows.t->ne[0], heads = rows.t->ne[1], L = rows.t->ne[2];
  // A default-made cache has no tensor and is refused here. The capacity is fixed by make();
  // append never grows it.
  if (!c.t_ || d * heads != c.row_) return fail("append: rows do not fit the cache");
  if (c.len_ + L > c.cap_) return fail(fmt::format("append: the cache holds {} positions", c.cap_));
  ggml_tensor* src = ggml_reshape_2d(ctx_, contiguous(ctx_, rows.t), c.row_, L);
  ggml_tensor* slot = ggml_view_2d(ctx_, c.t_, c.row_, L, c.t_->nb[1], size_t(c.len_) * c.t_->nb[1]);
  ggml_tensor* write = ggml_cpy(ctx_, src, slot);
  // The length moves on while the graph is being built, but the rows hold their values only once
  // the graph has run.
  c.len_ += L;
  // Starts at position 0, so it covers the earlier rows as well as the new ones.
  ggml_tensor* all = ggml_view_3d(ctx_, c.t_, d, heads, c.len_, size_t(d) * sizeof(float), c.t_->nb[1], 0);
  // A view computes nothing; the extra source only orders the write before
  // every reader of the cache.
  all->src[1] = write;
  return Node{all};
}

// An error recorded here is answered before the graph is touched; the graph then answers its own.
Status Dense::compute(std::initializer_list<Node> outputs) {
  if (!error_.empty()) return Err(error_);
  return g_.compute(outputs);
}

}  // namespace tensor

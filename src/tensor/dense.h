// Dense float operations beside Graph's: plain F32 matrix products, 2-D
// convolution, axis permutation, concatenation, row gathers from a float
// table, attention under an additive mask (fused when unmasked), and an F32
// key/value cache.
// They build nodes of the same lazy graph (in a context of their own) and
// run with Graph::compute.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tensor/tensor.h"
#include "tensor/safetensors.h"

namespace tensor {

// Float arrays that Weights::plain does not take: convolution kernels and
// constant tables, held as F32 for as long as the store lives.
class DenseStore {
 public:
  DenseStore();
  ~DenseStore();
  DenseStore(const DenseStore&) = delete;
  DenseStore& operator=(const DenseStore&) = delete;

  // A kernel stored [out, kh, kw, in] (MLX's layout) as {kw, kh, in, out}.
  Result<Node> conv_kernel(const tensor::SafeTensor& t);
  // A constant array of the given shape (innermost first).
  Result<Node> array(std::span<const float> v, std::initializer_list<int64_t> ne);

 private:
  Result<Node> make(std::initializer_list<int64_t> ne);
  ggml_context* ctx_ = nullptr;
  std::vector<void*> buffers_;
};

// One layer's keys or values for one call: room for `cap` positions of
// `row` values in F32, filled front to back.
class F32Cache {
 public:
  F32Cache() = default;
  ~F32Cache();
  F32Cache(F32Cache&& o) noexcept;
  F32Cache& operator=(F32Cache&& o) noexcept;
  static Result<F32Cache> make(int64_t row, int64_t cap);
  int64_t size() const { return len_; }

 private:
  friend class Dense;
  ggml_context* ctx_ = nullptr;
  void* buf_ = nullptr;
  ggml_tensor* t_ = nullptr;  // {row, cap}
  int64_t row_ = 0, cap_ = 0, len_ = 0;
};

// The operations, tied to one graph. Errors are recorded like Graph's: the
// first one wins, later operations pass an invalid node on, and compute()
// answers it.
class Dense {
 public:
  explicit Dense(Graph& g);
  ~Dense();
  Dense(const Dense&) = delete;
  Dense& operator=(const Dense&) = delete;

  // w {in, out} (F32, or BF16/F16 from Weights::matrix) times x {in, …} → {out, …}.
  Node matmul(Node w, Node x);
  // Kernel {kw, kh, in, out} over x {width, height, in, batch}; stride and
  // padding the same on both axes. → {width', height', out, batch}.
  Node conv2d(Node kernel, Node x, int stride, int pad);
  // Axis i of x becomes axis a[i] (ggml_permute), made contiguous.
  Node permute(Node x, int a0, int a1, int a2, int a3);
  // Columns first … first+n−1 of x {d, cols}.
  Node cols(Node x, int64_t first, int64_t n);
  // Values first … first+n−1 of every column of x {d, cols}: {n, cols}.
  Node slice(Node x, int64_t first, int64_t n);
  Node concat(Node a, Node b, int dim);
  // Rows `ids` (I32 vector, checked against the table) of table {d, rows}.
  Node rows(Node table, std::span<const int32_t> ids);
  // Attention of q {d, heads, L} over k, v {d, heads_kv, T}: softmax(scale·qᵀk
  // + mask) v, mask {T, L} (0 or −inf) or none; query heads share key/value
  // heads in consecutive groups. → {d·heads, L}.
  Node attention(Node q, Node k, Node v, Node mask, float scale);
  // Writes rows {d, heads_kv, L} after the cache's positions and answers
  // all of them, {d, heads_kv, T}; the write runs before any reader.
  Node append(F32Cache& c, Node rows);

  // The first error of this object or of the graph.
  Status compute(std::initializer_list<Node> outputs);

 private:
  Node fail(std::string msg);
  Graph& g_;
  ggml_context* ctx_ = nullptr;
  std::string error_;
};

}  // namespace tensor

// The CPU stand-in for the MLX operations our translators use, built on
// ggml's CPU backend. The shape is MLX's and ggml's: operations build a lazy
// graph, and nothing runs until Graph::compute.
//
// Dimensions are listed innermost first, as in ggml: a matrix of `out` rows
// of `in` values is {in, out}; a run of L hidden states is {hidden, L}.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"
#include "tensor/safetensors.h"

struct ggml_tensor;
struct ggml_context;
struct ggml_cgraph;

namespace tensor {

// A value in a graph or a weight: a handle, never owning.
struct Node {
  ggml_tensor* t = nullptr;
  explicit operator bool() const { return t != nullptr; }
  int64_t dim(int i) const;  // 1 past the last dimension
  size_t bytes() const;      // of its data; 0 for none
};

// The values of a stored F32 array (Weights::plain, DenseStore); empty for
// a graph value or another element type.
std::vector<float> stored_values(Node n);

// Rounds `v` to the precision of a stored element type (BF16, F16 or F32),
// as arithmetic in that type would.
float round_to(tensor::StDtype dtype, float v);

// Where graphs run: the CPU backend, its thread pool and the reusable
// compute buffer. One graph computes at a time.
class Device {
 public:
  // The process-wide device. Threads: the machine's hardware threads.
  static Device& shared();

  explicit Device(int threads);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  int threads() const { return threads_; }
  void set_threads(int n);

 private:
  friend class Graph;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int threads_;
  std::mutex mu_;
};

// A matrix in MLX's affine quantization, repacked for ggml: each group of
// `group_size` inputs of one output row shares a scale and a bias
// (w = scale·q + bias). 4-bit groups become Q4_1 blocks of 32 (exact);
// 8-bit groups become Q8_0 blocks of (q − 128) plus one F32 offset per group
// (bias + 128·scale), added through the per-group sums of the input.
struct QMatrix {
  Node q;                                      // {in, out}, Q4_1 or Q8_0
  Node offset;                                 // 8-bit only: {in/group_size, out}, F32
  int64_t in = 0;                              // input width
  int64_t out = 0;                             // output rows
  int bits = 0;                                // 4 or 8
  int group_size = 0;                          // multiple of 32
  tensor::StDtype dtype = tensor::StDtype::F32;    // element type of the stored scales
};

// The weights of one model: tensors in CPU memory that live as long as the
// store. Conversion reads the (memory-mapped) file data once.
class Weights {
 public:
  Weights();
  ~Weights();
  Weights(const Weights&) = delete;
  Weights& operator=(const Weights&) = delete;

  // A plain float array (BF16, F16 or F32 in the file) as F32. With
  // `plus_one`, 1 is added in the stored element type first.
  Result<Node> plain(const tensor::SafeTensor& t, bool plus_one = false);

  // A float matrix kept at half width (BF16 as F16 when every value is
  // exact in F16, else as BF16; F16 as is; F32 stays F32), so a product
  // reads half the bytes of a widened copy. ggml multiplies it with the
  // input rounded to that type.
  Result<Node> matrix(const tensor::SafeTensor& t);
  // Matrices of one input width as one, their rows stacked in order, so that
  // one product (one pass of the thread pool) computes them all: answers
  // the stack and a view of each part. Where the parts would be kept in
  // different element types, the stack is an invalid node and the parts are
  // separate matrices.
  Result<std::vector<Node>> stacked(std::span<const tensor::SafeTensor* const> parts);

  // A quantized matrix from its packed words {out, in·bits/32} (U32) and its
  // scales and biases {out, in/group_size}.
  Result<QMatrix> quantized(const tensor::SafeTensor& weight, const tensor::SafeTensor& scales,
                            const tensor::SafeTensor& biases, int group_size, int bits);

  size_t bytes() const { return bytes_; }

 private:
  Result<Node> make(int type, std::initializer_list<int64_t> ne);
  ggml_context* ctx_ = nullptr;
  std::vector<void*> buffers_;
  size_t bytes_ = 0;
};

struct KvStorage;

// One layer's keys or values: an append-only run of positions, each `row`
// values, held in F16. Copies are snapshots: a copy keeps seeing its own
// positions while the original grows. Appends write in place while no other
// live copy reaches past this one's end, and copy the positions otherwise,
// so a snapshot is never overwritten.
class KvSeq {
 public:
  KvSeq() = default;
  KvSeq(const KvSeq& o);
  KvSeq(KvSeq&& o) noexcept;
  KvSeq& operator=(const KvSeq& o);
  KvSeq& operator=(KvSeq&& o) noexcept;
  ~KvSeq();

  int64_t size() const { return len_; }  // positions
  bool empty() const { return len_ == 0; }
  // A snapshot of the first n positions.
  KvSeq truncated(int64_t n) const;
  // The positions as F32, position-major (tests, debugging).
  std::vector<float> read() const;

 private:
  friend class Graph;
  void attach(std::shared_ptr<KvStorage> s, int64_t len);
  void detach();
  std::shared_ptr<KvStorage> s_;
  int64_t len_ = 0;
};

// One lazy computation. Operations never fail on the spot: a bad shape
// records the first error, later operations pass it on, and compute()
// answers it.
class Graph {
 public:
  explicit Graph(Device& dev = Device::shared());
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // ---- inputs (copied now, placed at compute) ----
  Node ids(std::span<const int32_t> v);                               // {n}, I32
  Node f32(std::span<const float> v, std::initializer_list<int64_t> ne);
  Node positions(int64_t offset, int64_t n);                           // offset … offset+n−1

  // ---- quantized matrices ----
  // x {in, L} → {rows, L}: x times the transposed matrix; `rows` < 0 for all,
  // else only the first rows (a vocabulary cut).
  Node qmatmul(const QMatrix& w, Node x, int64_t rows = -1);
  // The rows `ids` of the matrix, dequantised: {in, n}, F32.
  Node gather(const QMatrix& w, Node ids);

  // ---- element-wise and norms ----
  Node add(Node a, Node b);                  // b broadcasts over a
  Node mul(Node a, Node b);                  // b broadcasts over a
  Node scale(Node a, float s);
  Node rms_norm(Node x, Node w, float eps);  // x/√(mean(x²)+eps)·w over dim 0; w broadcasts over x
  Node layer_norm(Node x, Node w, Node b, float eps);
  Node silu(Node x);
  Node gelu_tanh(Node x);
  Node gelu_erf(Node x);
  Node swiglu(Node gate, Node up);           // silu(gate)·up
  Node swiglu(Node gate_up);                 // gate and up as the halves of dim 0
  Node geglu_tanh(Node gate, Node up);       // gelu_tanh(gate)·up

  // ---- shapes ----
  Node reshape(Node x, std::initializer_list<int64_t> ne);
  Node last(Node x);                         // {d, L} → {d, 1}: the last column

  // ---- attention ----
  // Rotate-half rotary embedding over all of dim 0 of x {d, heads, L}:
  // pair j with j + d/2, angle = pos·scale·base^(−2j/d).
  Node rope(Node x, Node pos, float base, float scale);
  // Appends rows {d, heads_kv, L} to `seq`; answers every position so far as
  // {d, T, heads_kv}. One append per sequence per graph.
  Node kv_append(KvSeq& seq, Node rows);
  // Causal attention of q {d, heads, L} over k, v {d, T, heads_kv} (from
  // kv_append): query j sees keys 0 … T−L+j; query heads share key/value
  // heads in consecutive groups. Answers {d·heads, L}.
  Node attention(Node q, Node k, Node v, float scale);

  // Index of the largest value of x (the first on ties): {1}, I32.
  Node argmax(Node x);

  // Runs the graph up to `outputs`; afterwards read() answers their values.
  Status compute(std::initializer_list<Node> outputs);
  std::vector<float> read_f32(Node n) const;
  std::vector<int32_t> read_i32(Node n) const;

  const std::string& error() const { return error_; }

 private:
  Node fail(std::string msg);
  Node input(int type, std::initializer_list<int64_t> ne, const void* data, size_t bytes);
  Device& dev_;
  ggml_context* ctx_ = nullptr;
  ggml_cgraph* gf_ = nullptr;
  std::string error_;
  bool computed_ = false;
  std::vector<std::pair<ggml_tensor*, std::vector<char>>> inputs_;
  std::map<const ggml_tensor*, std::vector<char>> results_;
  std::vector<std::shared_ptr<KvStorage>> keep_;  // caches this graph writes
  ggml_tensor* mask_ = nullptr;                   // the causal mask of this pass
};

}  // namespace tensor

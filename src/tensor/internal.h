// What the tensor files share among themselves; not for other folders.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <map>

#include "tensor/tensor.h"
#include "tensor/safetensors.h"

namespace tensor {

struct Device::Impl {
  ggml_backend_t backend = nullptr;     // the CPU backend
  ggml_threadpool_t pool = nullptr;     // kept across graphs (thread start-up is not free)
  ggml_gallocr_t galloc = nullptr;      // compute buffer, reused across graphs
  void make_pool(int threads);
  ~Impl();
};

// The positions of one KvSeq and of its snapshots.
struct KvStorage {
  ggml_context* ctx = nullptr;          // holds `t`
  ggml_backend_buffer_t buf = nullptr;  // holds t's data
  ggml_tensor* t = nullptr;             // {row, cap}, F16
  int64_t row = 0;                      // values per position
  int64_t cap = 0;                      // positions that fit
  std::multiset<int64_t> lens;          // lengths of the live handles on it

  static std::shared_ptr<KvStorage> make(int64_t row, int64_t cap);
  ~KvStorage();
  int64_t longest() const { return lens.empty() ? 0 : *lens.rbegin(); }
};

// Element i of a float array stored as BF16, F16 or F32.
float load_float(const tensor::SafeTensor& t, int64_t i);

// In a builder's operation: an invalid operand makes the result invalid and
// keeps the first error.
#define TENSOR_NEED(...)                                       \
  do {                                                         \
    for (Node _n : {__VA_ARGS__})                              \
      if (!_n) return fail("operation on an invalid value");   \
  } while (0)

// Enough for the deepest model we run (≈ 40 nodes a layer).
constexpr size_t kMaxNodes = 16384;

// A tensor's extents as "{a, b, …}", for error messages.
std::string shape_of(const ggml_tensor* t);

// One aligned CPU buffer holding one tensor's data.
void* alloc_tensor_data(ggml_tensor* t, std::vector<void*>& owned);

}  // namespace tensor

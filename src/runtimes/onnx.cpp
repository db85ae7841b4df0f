/*
 * Loads ONNX models and runs them, passing tensors in and out of ONNX Runtime without copying
 * their elements. Opening a session first checks the model file, then gets the environment shared
 * by all sessions, and reads the input and output names once the model is loaded. A run wraps each
 * input's memory as a runtime value, and each result becomes a tensor that keeps the runtime's
 * value alive. Both kinds of tensor rest on one rule: a raw pointer plus a shared owner of the
 * memory behind it. Exceptions the runtime throws while opening or running become error results.
 */
#include "runtimes/onnx.h"
#include "util/model_file.h"

#include "runtimes/onnx_env.h"

#include <mutex>

#include "util/log.h"

namespace onnx {

namespace {

// The runtime's own log lines, one "[onnx] ..." line each.
void log_line(void*, OrtLoggingLevel, const char*, const char*, const char*, const char* message) {
  // A null message is logged as empty text.
  util::log("onnx", "{}", util::escape_control(message ? message : ""));
}

}  // namespace

// Creates the environment on the first call, under the lock, so threads that open sessions at once
// get the same one. A failed creation leaves the pointer null, and the next call tries again.
Result<Ort::Env*> env() {
  static std::mutex m;
  // Never freed: a session held by a static (a test's state, a cache) ends
  // after this function's statics, and ONNX Runtime needs its environment
  // until the last session is gone.
  static Ort::Env* e = nullptr;
  std::lock_guard lk(m);
  if (!e) {
    try {
      e = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "parlavo", log_line, nullptr);
    } catch (const Ort::Exception& x) {
      return Err(x.what());
    }
  }
  return e;
}

// Describes plain CPU memory, which is where the vectors behind input tensors live. It is built
// once, on first use.
const Ort::MemoryInfo& cpu_memory() {
  static const Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return info;
}

namespace {

DType dtype_of(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return DType::Float;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return DType::Float16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return DType::Double;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return DType::Int64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return DType::Int32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return DType::Int8;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return DType::Uint8;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return DType::Bool;
    default: return DType::Other;
  }
}

// The reverse of dtype_of for the eight named types. Other has no way back and becomes UNDEFINED,
// so a tensor read as Other cannot be described to the runtime again.
ONNXTensorElementDataType element_of(DType t) {
  switch (t) {
    case DType::Float: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case DType::Float16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
    case DType::Double: return ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
    case DType::Int64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    case DType::Int32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    case DType::Int8: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8;
    case DType::Uint8: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8;
    case DType::Bool: return ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
    default: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  }
}

// Bytes per element, from which run works out a buffer's length: six Int64 values in shape {2, 3}
// make 6 * 8 = 48 bytes. The default covers Int8, Uint8 and Bool, but also Other, whose real size
// is not known here.
size_t element_size(DType t) {
  switch (t) {
    case DType::Double:
    case DType::Int64: return 8;
    case DType::Float:
    case DType::Int32: return 4;
    case DType::Float16: return 2;
    default: return 1;
  }
}

template <class T>
Tensor owned(DType t, std::vector<T> data, std::vector<int64_t> shape) {
  // The vector moves to the heap under a shared owner. Pointer and size are read before the owner
  // is moved into the tensor; moving the owner leaves the vector where it is, so the pointer stays
  // good. The count is the vector's size and is not compared with the shape.
  auto keep = std::make_shared<std::vector<T>>(std::move(data));
  const void* p = keep->data();
  size_t n = keep->size();
  return Tensor::view(t, std::move(shape), p, n, std::move(keep));
}

// The type must match exactly; nothing is converted, so a Float16 tensor is refused as floats. The
// span is flat and borrows the memory: it is valid only while this tensor, or a copy sharing its
// owner, lives.
template <class T>
Result<std::span<const T>> values_as(const Tensor& t, DType want) {
  if (t.dtype() != want)
    return Err("tensor of element type {} read as {}", dtype_name(t.dtype()), dtype_name(want));
  return std::span<const T>(static_cast<const T*>(t.data()), t.count());
}

}  // namespace

std::string_view dtype_name(DType t) {
  switch (t) {
    case DType::Float: return "float32";
    case DType::Float16: return "float16";
    case DType::Double: return "float64";
    case DType::Int64: return "int64";
    case DType::Int32: return "int32";
    case DType::Int8: return "int8";
    case DType::Uint8: return "uint8";
    case DType::Bool: return "bool";
    default: return "other";
  }
}

// Copies no elements, so copies of the tensor share one buffer. `count` is in elements, not bytes,
// and `owner` must keep `data` valid; as a shared_ptr<void> it still destroys the object as its
// original type.
Tensor Tensor::view(DType t, std::vector<int64_t> shape, const void* data, size_t count, std::shared_ptr<void> owner) {
  Tensor x;
  x.dtype_ = t;
  x.shape_ = std::move(shape);
  x.data_ = data;
  x.count_ = count;
  x.owner_ = std::move(owner);
  return x;
}

Tensor Tensor::f32(std::vector<float> data, std::vector<int64_t> shape) {
  return owned(DType::Float, std::move(data), std::move(shape));
}
Tensor Tensor::i64(std::vector<int64_t> data, std::vector<int64_t> shape) {
  return owned(DType::Int64, std::move(data), std::move(shape));
}
Tensor Tensor::i32(std::vector<int32_t> data, std::vector<int64_t> shape) {
  return owned(DType::Int32, std::move(data), std::move(shape));
}
// `as` only relabels the bytes, for instance as Bool for a mask. The count is the number of bytes,
// so `as` has to be a type of one byte per element.
Tensor Tensor::u8(std::vector<uint8_t> data, std::vector<int64_t> shape, DType as) {
  return owned(as, std::move(data), std::move(shape));
}

Result<std::span<const float>> Tensor::floats() const { return values_as<float>(*this, DType::Float); }
Result<std::span<const int64_t>> Tensor::int64s() const { return values_as<int64_t>(*this, DType::Int64); }
Result<std::span<const int32_t>> Tensor::int32s() const { return values_as<int32_t>(*this, DType::Int32); }

// Holds the runtime's session here, so that onnx.h needs no ONNX Runtime header. It starts out
// null until open assigns the loaded one.
struct Session::Impl {
  Ort::Session session{nullptr};
};

Session::Session(std::unique_ptr<Impl> d) : d_(std::move(d)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Session::~Session() = default;

Result<std::shared_ptr<Session>> Session::open(const std::filesystem::path& model, const Options& opt) {
  // The runtime opens the path itself: a pipe there would hold this thread
  // for good, and a web page saved under the name would fail with a parse
  // error that names nothing.
  TRY_STATUS(model_file::check_if_present(model));
  Ort::Env* e = TRY(env());
  try {
    Ort::SessionOptions so;
    // Out-of-range levels are clamped: -1 disables optimization like 0, and 7 enables all like 3.
    if (opt.optimization_level) {
      int l = *opt.optimization_level;
      so.SetGraphOptimizationLevel(l <= 0   ? ORT_DISABLE_ALL
                                   : l == 1 ? ORT_ENABLE_BASIC
                                   : l == 2 ? ORT_ENABLE_EXTENDED
                                            : ORT_ENABLE_ALL);
    }
    if (opt.intra_threads) so.SetIntraOpNumThreads(*opt.intra_threads);
    if (opt.inter_threads) so.SetInterOpNumThreads(*opt.inter_threads);
    if (opt.allow_spinning) {
      so.AddConfigEntry("session.intra_op.allow_spinning", *opt.allow_spinning ? "1" : "0");
      so.AddConfigEntry("session.inter_op.allow_spinning", *opt.allow_spinning ? "1" : "0");
    }
    auto d = std::make_unique<Impl>();
    d->session = Ort::Session(*e, model.c_str(), so);
    // The constructor is private, so make_shared could not reach it.
    std::shared_ptr<Session> s(new Session(std::move(d)));
    Ort::AllocatorWithDefaultOptions alloc;
    // The runtime hands out each name in memory that is freed at the end of the statement, so it
    // is copied into a string at once.
    for (size_t i = 0; i < s->d_->session.GetInputCount(); ++i)
      s->inputs_.emplace_back(s->d_->session.GetInputNameAllocated(i, alloc).get());
    for (size_t i = 0; i < s->d_->session.GetOutputCount(); ++i)
      s->outputs_.emplace_back(s->d_->session.GetOutputNameAllocated(i, alloc).get());
    return s;
  } catch (const Ort::Exception& x) {
    return Err(x.what());
  }
}

bool Session::has_input(std::string_view name) const {
  for (const auto& n : inputs_)
    if (n == name) return true;
  return false;
}

// Names, shapes and elements are borrowed from `inputs`, which must stay unchanged until the call
// returns. One failure fails the whole call; no partial outputs are returned.
Result<std::vector<Tensor>> Session::run(const std::vector<Named>& inputs, const std::vector<std::string>& outputs) const {
  try {
    std::vector<const char*> in_names, out_names;
    std::vector<Ort::Value> in_values;
    in_names.reserve(inputs.size());
    in_values.reserve(inputs.size());
    for (const auto& in : inputs) {
      const Tensor& t = in.tensor;
      in_names.push_back(in.name.c_str());
      // The runtime only reads inputs; it takes a mutable pointer all the same.
      in_values.push_back(Ort::Value::CreateTensor(cpu_memory(), const_cast<void*>(t.data()),
                                                   t.count() * element_size(t.dtype()), t.shape().data(),
                                                   t.shape().size(), element_of(t.dtype())));
    }
    for (const auto& o : outputs) out_names.push_back(o.c_str());
    auto values = d_->session.Run(Ort::RunOptions{nullptr}, in_names.data(), in_values.data(), in_values.size(),
                                  out_names.data(), out_names.size());
    std::vector<Tensor> out;
    out.reserve(values.size());
    for (auto& v : values) {
      // A model can also output sequences or maps, which a Tensor cannot hold.
      if (!v.IsTensor()) return Err("output is not a tensor");
      auto info = v.GetTensorTypeAndShapeInfo();
      DType t = dtype_of(info.GetElementType());
      auto shape = info.GetShape();
      size_t count = info.GetElementCount();
      // Type, shape and count were read first, because this move empties `v`. The data pointer
      // then comes from the kept value, whose buffer lives as long as a tensor shares it.
      auto keep = std::make_shared<Ort::Value>(std::move(v));
      const void* p = keep->GetTensorRawData();
      out.push_back(Tensor::view(t, std::move(shape), p, count, std::move(keep)));
    }
    return out;
  } catch (const Ort::Exception& x) {
    return Err(x.what());
  }
}

}  // namespace onnx

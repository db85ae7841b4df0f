// A small layer over ONNX Runtime: one environment per process, sessions
// from a model file, named inputs and outputs, tensors from vectors. Every
// failure is ONNX Runtime's own message text; no exception leaves here.
//
//   auto s = TRY(onnx::Session::open(dir / "onnx" / "model.onnx"));
//   auto out = TRY(s->run({{"input_ids", onnx::Tensor::i64(ids, {1, n})}}, {"last_hidden_state"}));
//   auto values = TRY(out[0].floats());
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace onnx {

enum class DType { Float, Float16, Double, Int64, Int32, Int8, Uint8, Bool, Other };
std::string_view dtype_name(DType t);

// A dense tensor that owns (or shares) its data.
class Tensor {
 public:
  static Tensor f32(std::vector<float> data, std::vector<int64_t> shape);
  static Tensor i64(std::vector<int64_t> data, std::vector<int64_t> shape);
  static Tensor i32(std::vector<int32_t> data, std::vector<int64_t> shape);
  static Tensor u8(std::vector<uint8_t> data, std::vector<int64_t> shape, DType as = DType::Uint8);

  DType dtype() const { return dtype_; }
  const std::vector<int64_t>& shape() const { return shape_; }
  size_t count() const { return count_; }
  const void* data() const { return data_; }

  // The values, or an error naming the tensor's real element type.
  Result<std::span<const float>> floats() const;
  Result<std::span<const int64_t>> int64s() const;
  Result<std::span<const int32_t>> int32s() const;

  // Wraps a value the runtime produced (kept alive by `owner`).
  static Tensor view(DType t, std::vector<int64_t> shape, const void* data, size_t count, std::shared_ptr<void> owner);

 private:
  DType dtype_ = DType::Other;
  std::vector<int64_t> shape_;
  const void* data_ = nullptr;
  size_t count_ = 0;
  std::shared_ptr<void> owner_;
};

struct Named {
  std::string name;
  Tensor tensor;
};

// Session settings; unset fields keep the runtime's defaults.
struct Options {
  std::optional<int> optimization_level;  // 0 none, 1 basic, 2 extended, 3 all
  std::optional<int> intra_threads;
  std::optional<int> inter_threads;
  // Idle pool threads spin for work by default; off when several sessions
  // run side by side, so their pools do not burn each other's cores.
  std::optional<bool> allow_spinning;
};

class Session {
 public:
  static Result<std::shared_ptr<Session>> open(const std::filesystem::path& model, const Options& opt = {});
  ~Session();

  const std::vector<std::string>& inputs() const { return inputs_; }
  const std::vector<std::string>& outputs() const { return outputs_; }
  bool has_input(std::string_view name) const;

  // Runs the model; answers the named outputs in the order asked. Safe to
  // call from several threads at once.
  Result<std::vector<Tensor>> run(const std::vector<Named>& inputs, const std::vector<std::string>& outputs) const;

  struct Impl;

 private:
  explicit Session(std::unique_ptr<Impl> d);
  std::unique_ptr<Impl> d_;
  std::vector<std::string> inputs_, outputs_;
};

}  // namespace onnx

// Safetensors files, memory-mapped: an 8-byte header length, a JSON header
// naming each tensor's dtype, shape and byte range, then the raw data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace tensor {

// Element types of the format. Only some are used by our models; the others
// are kept so a file that merely contains them still loads.
enum class StDtype { BOOL, U8, I8, U16, I16, F16, BF16, U32, I32, F32, U64, I64, F64 };

// Bytes per element; the dtype's name as the header writes it.
size_t st_dtype_size(StDtype d);
const char* st_dtype_name(StDtype d);

// One tensor: a view into its file's mapping, which it keeps alive.
struct SafeTensor {
  StDtype dtype = StDtype::F32;                // element type
  std::vector<int64_t> shape;                  // dimensions, outermost first
  std::span<const std::byte> bytes;            // the data, inside the mapping
  std::shared_ptr<const void> mapping;         // keeps the file mapped

  int64_t numel() const;
};

// Name -> tensor. Ordered, so listings are stable.
using SafeTensorMap = std::map<std::string, SafeTensor>;

// Maps one file and adds its tensors to `into`; a name already present is
// replaced (a later shard wins). `__metadata__` is skipped. Errors name the
// file and what is wrong with it.
Status load_safetensors(const std::filesystem::path& path, SafeTensorMap& into);

// The same for a fresh map.
Result<SafeTensorMap> load_safetensors(const std::filesystem::path& path);

// Moves one tensor out of the map, so what no one asks for is dropped with
// it: "Missing tensor in model.safetensors: {}" when it is not there.
Result<SafeTensor> take_tensor(SafeTensorMap& map, const std::string& name);

}  // namespace tensor

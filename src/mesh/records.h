// Reading saved and wire records leniently: an object by key or an array by
// position, missing fields keep their defaults, unknown keys are skipped.
#pragma once

#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace mesh::records {

inline Status shape(const util::Json& v, std::string_view what) {
  if (!v.is_object() && !v.is_array()) return Err(util::invalid_type(v, what));
  return Ok();
}

template <class T>
Status field(const util::Json& rec, size_t index, std::string_view key, T& out) {
  const util::Json* m = nullptr;
  if (rec.is_object()) {
    auto it = rec.find(key);
    if (it != rec.end()) m = &*it;
  } else if (index < rec.size()) {
    m = &rec[index];
  }
  if (!m) return Ok();
  auto v = util::read_json<T>(*m);
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return Ok();
}

}  // namespace mesh::records

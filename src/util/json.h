// JSON: strict reading (duplicate keys refused), typed readers whose messages
// are the ones callers see ("invalid type: {}, expected {}"), ordered writing.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace util {

// Objects keep their insertion order, so records serialise in declared key order.
using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a reader takes: the values it builds
// are walked recursively (copies, dumps, record readers), so depth must never
// follow outside input.
inline constexpr size_t kMaxJsonDepth = 512;

// Parses a whole text; refuses duplicate object keys, trailing garbage and
// nesting deeper than kMaxJsonDepth ("JSON nested deeper than 512 levels").
Result<Json> parse_json(std::string_view text);

// A member seen twice in one object: the keys and array indexes leading to
// that object, then the repeated key.
using JsonPath = std::vector<std::string>;

// A request body (same depth limit): duplicate keys are kept apart for the reader of each
// argument to report, the last value of a repeated key wins.
struct LenientJson {
  Json value;
  std::vector<JsonPath> duplicates;  // in document order
};
Result<LenientJson> parse_json_lenient(std::string_view text);

// Writes compact JSON; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump_json(const Json& v);

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Json& v);

// "invalid type: {found}, expected {what}".
std::string invalid_type(const Json& found, std::string_view expected);

// Typed reading of one JSON value. Records opt in with
//   static Result<T> from_json(const Json&);
//   static constexpr std::string_view json_type = "record:ns::Name";
template <class T>
struct JsonReader;

template <class T>
concept JsonRecord = requires(const Json& j) {
  { T::from_json(j) } -> std::same_as<Result<T>>;
  { T::json_type } -> std::convertible_to<std::string_view>;
};

template <class T>
Result<T> read_json(const Json& v) {
  return JsonReader<T>::read(v);
}

// The type of T in the dispatcher's type grammar ("string", "list<u64>", ...).
template <class T>
std::string json_type_name() {
  return JsonReader<T>::type_name();
}

// ---- readers ----

template <>
struct JsonReader<std::string> {
  static Result<std::string> read(const Json& v) {
    if (!v.is_string()) return Err(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
  static std::string type_name() { return "string"; }
};

template <>
struct JsonReader<bool> {
  static Result<bool> read(const Json& v) {
    if (!v.is_boolean()) return Err(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
  static std::string type_name() { return "bool"; }
};

namespace detail {
std::string invalid_int_value(const Json& v, std::string_view expected);

template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, int32_t>) return "i32";
  else return "i64";
}
}  // namespace detail

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct JsonReader<I> {
  static Result<I> read(const Json& v) {
    constexpr std::string_view name = detail::int_name<I>();
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        return Err(detail::invalid_int_value(v, name));
      return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
      auto s = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        if (s < 0) return Err(detail::invalid_int_value(v, name));
        if (static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<I>::max()))
          return Err(detail::invalid_int_value(v, name));
      } else {
        if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
            s > static_cast<int64_t>(std::numeric_limits<I>::max()))
          return Err(detail::invalid_int_value(v, name));
      }
      return static_cast<I>(s);
    }
    return Err(invalid_type(v, name));
  }
  static std::string type_name() { return std::string(detail::int_name<I>()); }
};

template <class F>
  requires std::is_floating_point_v<F>
struct JsonReader<F> {
  static Result<F> read(const Json& v) {
    if (!v.is_number()) return Err(invalid_type(v, std::is_same_v<F, float> ? "f32" : "f64"));
    return static_cast<F>(v.get<double>());
  }
  static std::string type_name() { return std::is_same_v<F, float> ? "f32" : "f64"; }
};

template <>
struct JsonReader<Json> {
  static Result<Json> read(const Json& v) { return v; }
  static std::string type_name() { return "json"; }
};

template <class T>
struct JsonReader<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return Err(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(TRY(read_json<T>(e)));
    return out;
  }
  static std::string type_name() { return "list<" + json_type_name<T>() + ">"; }
};

template <class A, class B>
struct JsonReader<std::pair<A, B>> {
  static Result<std::pair<A, B>> read(const Json& v) {
    if (!v.is_array()) return Err(invalid_type(v, "a tuple of size 2"));
    if (v.size() != 2)
      return Err("invalid length {}, expected a tuple of size 2", v.size());
    auto a = TRY(read_json<A>(v[0]));
    auto b = TRY(read_json<B>(v[1]));
    return std::pair<A, B>{std::move(a), std::move(b)};
  }
  static std::string type_name() {
    return "pair<" + json_type_name<A>() + "," + json_type_name<B>() + ">";
  }
};

// Inside a list or record an optional accepts null; at the top level the
// dispatcher also treats a missing member as empty.
template <class T>
struct JsonReader<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    return std::optional<T>(TRY(read_json<T>(v)));
  }
  static std::string type_name() { return json_type_name<T>() + "?"; }
};

template <JsonRecord T>
struct JsonReader<T> {
  static Result<T> read(const Json& v) { return T::from_json(v); }
  static std::string type_name() { return std::string(T::json_type); }
};

// Reads member `key` into `out` when it is there; a missing member leaves
// `out` as it was (records whose every key is optional).
template <class T>
Status read_member(const Json& obj, std::string_view key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return Ok();
  out = TRY(read_json<T>(*it));
  return Ok();
}

// Whether T is a std::optional: a record member written as null when empty.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace util

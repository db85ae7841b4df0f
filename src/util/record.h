// A record's JSON form as one table of fields (key, member, how it is read
// and written) that drives both its reader and its writer, so each key is
// spelled once and written in the table's order.
//
//   constexpr util::Field<Note> kNoteFields[] = {
//       util::field<&Note::id>("id", {.required = true}),
//       util::field<&Note::tags>("tags", {.omit_empty = true}),
//   };
//   Result<Note> Note::from_json(const Json& j) { return util::read_record(j, kNoteFields, {"struct Note"}); }
//   Json to_json(const Note& n) { return util::write_record(n, kNoteFields); }
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace util {

namespace detail {
template <class M>
struct member_of;
template <class R, class T>
struct member_of<T R::*> {
  using record = R;
  using type = T;
};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

// A member as JSON: none as null, a type with its own to_json through it, a
// list element by element, anything else as nlohmann converts it.
template <class T>
Json to_value(const T& v) {
  if constexpr (is_optional<T>::value) {
    return v ? to_value(*v) : Json(nullptr);
  } else if constexpr (requires { { to_json(v) } -> std::same_as<Json>; }) {
    return to_json(v);
  } else if constexpr (detail::is_vector<T>::value) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(to_value(e));
    return a;
  } else {
    return Json(v);
  }
}

template <class R>
struct FieldOpts {
  bool required = false;               // missing: "missing field `key`"; else the member keeps its value
  bool omit_empty = false;             // an empty member is not written
  bool (*written_if)(const R&) = nullptr;  // written only when this holds
};

template <class R>
struct Field {
  std::string_view key;
  Status (*read)(const Json&, R&);  // null: never read
  Json (*write)(const R&);          // null: never written
  FieldOpts<R> opts;
  bool (*empty)(const R&);
};

namespace detail {
template <auto M, auto Write>
constexpr auto field_writer() {
  using R = typename member_of<decltype(M)>::record;
  if constexpr (std::is_same_v<decltype(Write), std::nullptr_t>)
    return +[](const R& r) { return to_value(r.*M); };
  else
    return +[](const R& r) { return Json(Write(r.*M)); };
}

template <auto M>
constexpr auto field_empty() {
  using R = typename member_of<decltype(M)>::record;
  using T = typename member_of<decltype(M)>::type;
  if constexpr (requires(const T& t) { t.empty(); })
    return +[](const R& r) { return (r.*M).empty(); };
  else
    return static_cast<bool (*)(const R&)>(nullptr);
}

template <auto M, auto Read>
constexpr auto field_reader() {
  using R = typename member_of<decltype(M)>::record;
  using T = typename member_of<decltype(M)>::type;
  return +[](const Json& v, R& r) -> Status {
    Result<T> got = [&]() -> Result<T> {
      if constexpr (std::is_same_v<decltype(Read), std::nullptr_t>) return read_json<T>(v);
      else return Read(v);
    }();
    if (!got) return std::unexpected(std::move(got.error()));
    r.*M = std::move(*got);
    return Ok();
  };
}
}  // namespace detail

template <auto M>
using record_of = typename detail::member_of<decltype(M)>::record;

// The field of member M under `key`; `Write` (a function of the member to
// Json) replaces to_value as its writer, `Read` (Json to Result<member>)
// replaces read_json as its reader.
template <auto M, auto Write = nullptr, auto Read = nullptr>
constexpr Field<record_of<M>> field(std::string_view key, FieldOpts<record_of<M>> opts = {}) {
  return {key, detail::field_reader<M, Read>(), detail::field_writer<M, Write>(), opts, detail::field_empty<M>()};
}

// A field only written (a reply of ours): readers pass over its key.
template <auto M, auto Write = nullptr>
constexpr Field<record_of<M>> write_only(std::string_view key, FieldOpts<record_of<M>> opts = {}) {
  return {key, nullptr, detail::field_writer<M, Write>(), opts, detail::field_empty<M>()};
}

// A field only read (a request to us): writers leave it out.
template <auto M, auto Read = nullptr>
constexpr Field<record_of<M>> read_only(std::string_view key, FieldOpts<record_of<M>> opts = {}) {
  return {key, detail::field_reader<M, Read>(), nullptr, opts, nullptr};
}

// How a record's JSON is taken apart beside its fields.
struct RecordForm {
  // What a value of the wrong kind was expected to be: "struct Note".
  std::string_view expected;
  // Type errors in key order of the document, then the first missing
  // required field; otherwise field by field in table order.
  bool document_order = false;
  // A type error reads "`key`: <error>".
  bool key_in_errors = false;
  enum class Seq {
    refused,    // only an object
    exact,      // or an array of every field in order
    at_least,   // or an array of `min_values` to all fields in order
    by_position // or an array of any length: missing fields keep their values, extra ones are skipped
  } seq = Seq::refused;
  size_t min_values = 0;
};

template <class R>
Result<R> read_record(const Json& v, std::span<const Field<R>> fields, const RecordForm& form, R r) {
  using Seq = RecordForm::Seq;
  if (v.is_object()) {
    auto keyed = [&](const Field<R>& f, Status s) -> Status {
      if (!s && form.key_in_errors) return Err("`{}`: {}", f.key, s.error());
      return s;
    };
    if (form.document_order) {
      std::vector<bool> seen(fields.size());
      for (auto it = v.begin(); it != v.end(); ++it)
        for (size_t k = 0; k < fields.size(); ++k)
          if (fields[k].read && it.key() == fields[k].key) {
            TRY_STATUS(keyed(fields[k], fields[k].read(it.value(), r)));
            seen[k] = true;
          }
      for (size_t k = 0; k < fields.size(); ++k)
        if (fields[k].opts.required && !seen[k]) return Err("missing field `{}`", fields[k].key);
      return r;
    }
    for (const Field<R>& f : fields) {
      if (!f.read) continue;
      auto it = v.find(f.key);
      if (it == v.end()) {
        if (f.opts.required) return Err("missing field `{}`", f.key);
        continue;
      }
      TRY_STATUS(keyed(f, f.read(*it, r)));
    }
    return r;
  }
  if (v.is_array() && form.seq != Seq::refused) {
    size_t n = fields.size();
    if (form.seq == Seq::exact && v.size() != n)
      return Err("invalid length {}, expected {} with {} elements", v.size(), form.expected, n);
    if (form.seq == Seq::at_least) {
      if (v.size() < form.min_values)
        return Err("invalid length {}, expected {} with {} elements", v.size(), form.expected, n);
      if (v.size() > n) return Err("invalid length {}, expected fewer elements in array", v.size());
    }
    for (size_t k = 0; k < n && k < v.size(); ++k)
      if (fields[k].read) TRY_STATUS(fields[k].read(v[k], r));
    return r;
  }
  return Err(invalid_type(v, form.expected));
}

template <class R, size_t N>
Result<R> read_record(const Json& v, const Field<R> (&fields)[N], const RecordForm& form, R start = {}) {
  return read_record(v, std::span<const Field<R>>(fields), form, std::move(start));
}

// Every field in table order, but those its options leave out.
template <class R>
Json write_record(const R& r, std::span<const Field<R>> fields, Json j) {
  for (const Field<R>& f : fields) {
    if (!f.write) continue;
    if (f.opts.omit_empty && f.empty && f.empty(r)) continue;
    if (f.opts.written_if && !f.opts.written_if(r)) continue;
    j[std::string(f.key)] = f.write(r);
  }
  return j;
}

template <class R, size_t N>
Json write_record(const R& r, const Field<R> (&fields)[N], Json j = Json::object()) {
  return write_record(r, std::span<const Field<R>>(fields), std::move(j));
}

}  // namespace util

/*
 * Builds JSON values from the parser's events and words the messages for values of the wrong kind.
 * StrictSax keeps a stack of the open containers and places each new value straight into the
 * innermost one. Both parse functions use it and differ only in whether they hand it a list for
 * repeated keys. A handler that returns false ends the parse, and the text it left in error_
 * becomes the result's error.
 */
#include "util/json.h"

#include <map>
#include <vector>

#include <fmt/format.h>

namespace util {

namespace {

// Builds the value while refusing a key seen twice in one object.
class StrictSax : public nlohmann::json_sax<Json> {
 public:
  // Without `duplicates` a repeated key is an error; with it, it is recorded.
  explicit StrictSax(Json& root, std::vector<JsonPath>* duplicates = nullptr) : root_(root), duplicates_(duplicates) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    // Tested before the new frame is pushed, so 512 containers may be open at once and the next
    // one is refused.
    if (stack_.size() >= kMaxJsonDepth) return too_deep();
    Json* obj = place(Json::object());
    if (!obj) return false;
    stack_.push_back({obj, {}, {}, 0});
    return true;
  }
  bool key(string_t& k) override {
    auto& top = stack_.back();
    // A new key is given the object's current size, the index its value will take; a repeated key
    // yields its old index. In {"a":1,"b":2,"a":3} the last key finds index 0, so 3 replaces 1 and
    // the order stays a, b.
    auto [at, fresh] = top.keys.try_emplace(k, top.value->size());
    if (!fresh) {
      if (!duplicates_) return fail("duplicate key `" + k + "`");
      JsonPath path = path_to_top();
      path.push_back(k);
      duplicates_->push_back(std::move(path));
    }
    top.pending_at = at->second;
    top.pending_key = std::move(k);
    return true;
  }
  bool end_object() override {
    // The finished container already sits inside its parent, so only the frame goes.
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (stack_.size() >= kMaxJsonDepth) return too_deep();
    Json* arr = place(Json::array());
    if (!arr) return false;
    stack_.push_back({arr, {}, {}, 0});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Keeps a message that was set earlier.
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    // Points into the parent's storage. It stays valid because the parent gains no members while
    // this child is open.
    Json* value;
    // Each key's position among the members: an ordered object's own insert
    // scans every earlier key, which made a large object quadratic.
    std::map<std::string, size_t, std::less<>> keys;  // a tree: no hash a caller could flood
    std::string pending_key;
    size_t pending_at;  // where pending_key's value goes
  };

  // An object's members as the vector they are, indexed by position.
  static Json::object_t::Container& members(Json& obj) { return obj.get_ref<Json::object_t&>(); }
  static const Json::object_t::Container& members(const Json& obj) { return obj.get_ref<const Json::object_t&>(); }

  // Where the innermost open object sits: each frame contributes the key or
  // index under which its child was placed.
  JsonPath path_to_top() const {
    JsonPath path;
    // Stops before the top frame, whose place is known from its parent. For the second b in
    // {"a":[{"b":1,"b":2}]} the outer object gives "a" and the array gives "0"; key() then adds
    // "b". The name is read from the members because place() has moved pending_key away.
    for (size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Frame& f = stack_[i];
      if (f.value->is_array()) path.push_back(std::to_string(f.value->size() - 1));
      else path.push_back(members(*f.value)[f.pending_at].first);
    }
    return path;
  }

  bool too_deep() { return fail(fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth)); }

  bool fail(std::string msg) {
    error_ = std::move(msg);
    return false;
  }

  Json* place(Json v) {
    // With no container open, this is the root value of the text.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    auto& m = members(*top.value);
    if (top.pending_at < m.size()) {  // a repeated key: the last value wins
      m[top.pending_at].second = std::move(v);
      return &m[top.pending_at].second;
    }
    // Here pending_at equals the member count, so appending lands the value on the index key()
    // recorded.
    m.emplace_back(std::move(top.pending_key), std::move(v));
    return &m.back().second;
  }
  bool put(Json v) { return place(std::move(v)) != nullptr; }

  Json& root_;
  // Null in strict mode, where a repeated key is an error.
  std::vector<JsonPath>* duplicates_;
  std::vector<Frame> stack_;
  std::string error_;
};

}  // namespace

Result<Json> parse_json(std::string_view text) {
  Json root;
  StrictSax sax(root);
  // The final true demands that the whole text is consumed, which is what refuses trailing
  // garbage.
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) return Err(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  return root;
}

Result<LenientJson> parse_json_lenient(std::string_view text) {
  LenientJson out;
  // The value is built directly in `out`; when the parse fails, the half-built value is dropped
  // with it.
  StrictSax sax(out.value, &out.duplicates);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) return Err(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  return out;
}

std::string dump_json(const Json& v) {
  // Indent -1 means a single line, and false leaves non-ASCII characters as UTF-8 instead of
  // escaping them.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: {
      std::string s = v.dump();
      // Keeps a float distinguishable from an integer: "5" would become "5.0", while "1e+20" is
      // left alone.
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      return "floating point `" + s + "`";
    }
    // Goes through dump_json() because a plain dump() throws on invalid UTF-8.
    case Json::value_t::string: return "string " + dump_json(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

namespace detail {
// For a number of the right kind but out of range: 300 read as u8 gives "invalid value: integer
// `300`, expected u8".
std::string invalid_int_value(const Json& v, std::string_view expected) {
  return "invalid value: " + describe(v) + ", expected " + std::string(expected);
}
}  // namespace detail

}  // namespace util

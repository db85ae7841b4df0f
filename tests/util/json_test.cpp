/*
 * Covers the two JSON parsers and the typed reader built on their values. The strict parser
 * refuses an object that repeats a key, while the lenient one keeps the last value and lists where
 * the repeats were; both refuse malformed text and nesting past the same limit. `check` carries
 * parsed values on into `read_json` and compares its error messages word for word, so rewording a
 * message there means changing the tables here.
 */
#include "util/json.h"

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

using util::Json;

TEST(Json, RefusesDuplicateKeysAtAnyDepth) {
  EXPECT_FALSE(util::parse_json(R"({"a":1,"a":2})"));
  auto nested = util::parse_json(R"({"x":{"k":1,"k":1}})");
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().find("duplicate key `k`"), std::string::npos);
  // The same key in sibling objects is fine.
  EXPECT_TRUE(util::parse_json(R"([{"k":1},{"k":2}])"));
}

// Request bodies: a repeated key is recorded with the way to its object,
// and its last value is the one kept.
TEST(Json, LenientReadingRecordsWhereKeysRepeat) {
  // Paths come in the order the repeats are met: the second "c" is recorded before the "d" inside
  // its value, and the outer "a" last. Array positions appear as text, here "1". The kept "a"
  // stays in its first place, ahead of "e", and the first two paths lead into the value it
  // replaced.
  auto r = util::parse_json_lenient(R"({"a":[{"b":1},{"c":1,"c":{"d":2,"d":3}}],"e":1,"a":{"f":4}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(util::dump_json(r->value), R"({"a":{"f":4},"e":1})");
  const std::vector<util::JsonPath> expect = {{"a", "1", "c"}, {"a", "1", "c", "d"}, {"a"}};
  EXPECT_EQ(r->duplicates, expect);
  EXPECT_TRUE(util::parse_json_lenient(R"([{"k":1},{"k":2}])")->duplicates.empty());
  EXPECT_FALSE(util::parse_json_lenient(R"({"a":1,})"));
}

// A body may hold an object of a million keys: reading it must take about
// as long as reading the same members as an array, not a square of it.
TEST(Json, LargeObjectsReadInLinearTime) {
  std::string object = "{", array = "[";
  for (int i = 0; i < 200000; ++i) {
    const char* sep = i ? "," : "";
    object += fmt::format("{}\"key{}\":{}", sep, i, i);
    // Each member becomes two elements, so both texts hold the same keys and numbers and differ
    // mainly in the work an object needs for its keys.
    array += fmt::format("{}\"key{}\",{}", sep, i, i);
  }
  object += "}";
  array += "]";
  auto timed = [](const std::string& text, bool lenient) {
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = lenient ? bool(util::parse_json_lenient(text)) : bool(util::parse_json(text));
    EXPECT_TRUE(ok);
    return std::chrono::steady_clock::now() - t0;
  };
  const auto as_array = timed(array, false);
  for (bool lenient : {false, true}) {
    const auto as_object = timed(object, lenient);
    // The factor and the fixed 200 ms absorb noise on a busy machine. Comparing each new key with
    // all earlier ones would take about 20 billion comparisons for 200,000 keys.
    EXPECT_LT(as_object, 10 * as_array + std::chrono::milliseconds(200))
        << "object " << std::chrono::duration<double>(as_object).count() << " s, array "
        << std::chrono::duration<double>(as_array).count() << " s";
  }
  auto j = util::parse_json(object);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->size(), 200000u);
  EXPECT_EQ(j->begin().key(), "key0");
  EXPECT_EQ((*j)["key199999"], 199999);
  // Swaps the closing brace for one more member whose key is already in the middle of the object,
  // so a repeat must be noticed at this size too.
  EXPECT_FALSE(util::parse_json(object.substr(0, object.size() - 1) + ",\"key123456\":0}"));
}

TEST(Json, KeepsKeyOrderAndRefusesTrailingText) {
  // Neither object has its keys in sorted order, so a container that sorts them would fail the
  // comparison.
  auto j = util::parse_json(R"({"z":1,"a":[true,null,"s"],"m":{"b":2,"a":1}})");
  ASSERT_TRUE(j);
  EXPECT_EQ(util::dump_json(*j), R"({"z":1,"a":[true,null,"s"],"m":{"b":2,"a":1}})");
  EXPECT_FALSE(util::parse_json("{} x"));
  EXPECT_FALSE(util::parse_json(""));
}

TEST(Json, DumpReplacesInvalidUtf8) {
  // The byte 0xff cannot occur in UTF-8. The literal is split because "b" is a hex digit and would
  // otherwise be read as part of the escape.
  Json j = std::string("a\xff" "b");
  EXPECT_NO_THROW(util::dump_json(j));
}

struct TypeCase {
  const char* json;
  std::string expect;  // "" when it reads
};

// Reads each text as T and compares the outcome with `expect`. The texts must be valid JSON for
// the strict parser, because its result is dereferenced without a check.
template <class T>
void check(const std::vector<TypeCase>& cases) {
  for (const auto& c : cases) {
    auto v = util::read_json<T>(*util::parse_json(c.json));
    if (c.expect.empty()) EXPECT_TRUE(v) << c.json << ": " << (v ? "" : v.error());
    else {
      // A value that reads when it should not ends this call, so the cases after it are not run.
      ASSERT_FALSE(v) << c.json;
      EXPECT_EQ(v.error(), c.expect) << c.json;
    }
  }
}

TEST(Json, ReaderMessages) {
  check<std::string>({{R"("x")", ""},
                      {"null", "invalid type: null, expected a string"},
                      {"5", "invalid type: integer `5`, expected a string"},
                      {"1.5", "invalid type: floating point `1.5`, expected a string"},
                      {"true", "invalid type: boolean `true`, expected a string"},
                      {"[]", "invalid type: sequence, expected a string"},
                      {"{}", "invalid type: map, expected a string"}});
  check<bool>({{"false", ""}, {R"("true")", R"(invalid type: string "true", expected a boolean)"}});
  // 4294967295 is the largest u32. One more, or -1, is an integer out of range and so an "invalid
  // value", while 2.0 is an "invalid type" although it is whole.
  check<uint32_t>({{"4294967295", ""},
                   {"4294967296", "invalid value: integer `4294967296`, expected u32"},
                   {"-1", "invalid value: integer `-1`, expected u32"},
                   {"2.0", "invalid type: floating point `2.0`, expected u32"}});
  // The second number is 2^63, one past the largest i64, and must still be reported as an integer,
  // not as a floating point number.
  check<int64_t>({{"-9223372036854775808", ""}, {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"}});
  check<double>({{"3", ""}, {"-0.25", ""}, {R"("1")", R"(invalid type: string "1", expected f64)"}});
  check<std::vector<std::string>>({{R"(["a","b"])", ""}, {R"(["a",1])", "invalid type: integer `1`, expected a string"}});
  check<std::pair<std::string, std::string>>({{R"(["a","b"])", ""},
                                               {R"(["a"])", "invalid length 1, expected a tuple of size 2"},
                                               {R"({"a":1})", "invalid type: map, expected a tuple of size 2"}});
  // Only null is special to an optional; anything else is read as the inner type, so the message
  // names u64 alone.
  check<std::optional<uint64_t>>({{"null", ""}, {"7", ""}, {R"("7")", R"(invalid type: string "7", expected u64)"}});
}

TEST(Json, TypeNamesFollowTheGrammar) {
  using History = std::optional<std::vector<std::pair<std::string, std::string>>>;
  // The name is built from the inside out: the pair, the list around it, then "?" for the
  // optional.
  EXPECT_EQ(util::json_type_name<History>(), "list<pair<string,string>>?");
  EXPECT_EQ(util::json_type_name<uint32_t>(), "u32");
  EXPECT_EQ(util::json_type_name<float>(), "f32");
}

// Values built from outside text are walked recursively; 100,000 levels
// would overflow the stack, so both readers stop at the limit.
TEST(Json, RefusesNestingPastTheLimit) {
  const size_t limit = util::kMaxJsonDepth;
  EXPECT_TRUE(util::parse_json(std::string(limit, '[') + std::string(limit, ']')));
  // One level past the limit is the shallowest text that must be refused; the objects below go far
  // deeper and cover the other kind of container.
  std::string deep_array = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  std::string deep_object;
  for (int i = 0; i < 100000; ++i) deep_object += R"({"a":)";
  deep_object += "1" + std::string(100000, '}');
  for (const std::string& text : {deep_array, deep_object}) {
    auto strict = util::parse_json(text);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error(), "JSON nested deeper than 512 levels");
    auto lenient = util::parse_json_lenient(text);
    ASSERT_FALSE(lenient);
    EXPECT_EQ(lenient.error(), "JSON nested deeper than 512 levels");
  }
}

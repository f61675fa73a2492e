/*
 * Tests drive JSONWriter and EscapeStringForJson through Values built with ValueDict and ValueList
 * and viewed through ValueRef. They pin down the exact text for scalars, doubles with and without
 * kWriteIntegralDoublesAsIntegers, key order, the CRLF and three-space pretty layout, empty
 * containers, blobs with and without kSkipBinaryValues, the nesting limit and string escaping.
 * Most cases go through Write, which can also hand back the writer's return value.
 */
#include "base/json/json_writer.h"

#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

using std::string_literals::operator""s;

std::string Write(const Value& value, int options = 0, bool* ok = nullptr) {
  // Starting from non-empty text shows that each expected string is the whole output, not text
  // appended to leftovers.
  std::string out = "stale";
  bool result = JSONWriter::WriteWithOptions(ValueRef(value), options, &out);
  if (ok)
    *ok = result;
  return out;
}

// Builds `depth` lists nested in one another with the innermost empty: NestedLists(1) is [] and
// NestedLists(3) is [[[]]]; a depth below 1 also gives [].
Value NestedLists(int depth) {
  Value v{ValueList()};
  for (int i = 1; i < depth; ++i) {
    ValueList outer;
    outer.Append(std::move(v));
    v = Value(std::move(outer));
  }
  return v;
}

TEST(JsonWriterTest, Scalars) {
  struct Case {
    Value value;
    const char* json;
  } kCases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(0), "0"},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<int>::min()), "-2147483648"},
      {Value(std::numeric_limits<int>::max()), "2147483647"},
      {Value("text"), "\"text\""},
      {Value(""), "\"\""},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(Write(c.value), c.json);
}

// Integral doubles keep a ".0" in plain mode until the writer switches to exponent form, which
// happens between 1e11 and 1e12. With the integer flag, -0.0 becomes 0, and -2^63 is written as an
// integer while +2^63, one past the largest 64-bit signed integer, stays in double form.
TEST(JsonWriterTest, DoublesAlwaysLookLikeDoubles) {
  struct Case {
    double value;
    const char* json;
    const char* as_integer;  // With kWriteIntegralDoublesAsIntegers.
  } kCases[] = {
      {1.0, "1.0", "1"},
      {-0.0, "-0.0", "0"},
      {0.5, "0.5", "0.5"},
      {3.0, "3.0", "3"},
      {3.25, "3.25", "3.25"},
      {100.0, "100.0", "100"},
      {1e11, "100000000000.0", "100000000000"},
      {1e12, "1e+12", "1000000000000"},
      {0.000001, "0.000001", "0.000001"},
      {1e-7, "1e-7", "1e-7"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {-1e300, "-1e+300", "-1e+300"},
      {5e-324, "5e-324", "5e-324"},
      {0.1, "0.1", "0.1"},
      {-2.5, "-2.5", "-2.5"},
      {9223372036854774784.0, "9.223372036854775e+18", "9223372036854774784"},
      {9223372036854775808.0, "9.223372036854776e+18", "9.223372036854776e+18"},
      {-9223372036854775808.0, "-9.223372036854776e+18", "-9223372036854775808"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Write(Value(c.value)), c.json) << c.value;
    EXPECT_EQ(Write(Value(c.value), kWriteIntegralDoublesAsIntegers), c.as_integer) << c.value;
  }
}

TEST(JsonWriterTest, CompactDictionaryInKeyOrder) {
  ValueDict inner;
  inner.Set("c", true);
  ValueList list;
  list.Append(Value(1));
  list.Append(Value(2));
  ValueDict dict;
  dict.SetDict("b", std::move(inner));
  dict.Set("a", std::move(list));
  // "a" comes first although it was set after "b", because dictionaries keep their keys sorted.
  EXPECT_EQ(Write(Value(std::move(dict))), "{\"a\":[1,2],\"b\":{\"c\":true}}");
}

TEST(JsonWriterTest, PrettyPrintUsesCrLfAndThreeSpaces) {
  ValueDict inner;
  inner.Set("c", true);
  ValueList list;
  list.Append(Value(1));
  list.Append(Value(2));
  ValueDict dict;
  dict.SetDict("b", std::move(inner));
  dict.Set("a", std::move(list));
  // Even in pretty mode a list stays on one line inside "[ ... ]", each dictionary entry takes its
  // own line indented three spaces per level, and the root is followed by CRLF.
  EXPECT_EQ(Write(Value(std::move(dict)), kPrettyPrint),
            "{\r\n"
            "   \"a\": [ 1, 2 ],\r\n"
            "   \"b\": {\r\n"
            "      \"c\": true\r\n"
            "   }\r\n"
            "}\r\n");
}

TEST(JsonWriterTest, EmptyContainers) {
  EXPECT_EQ(Write(Value(ValueDict())), "{}");
  EXPECT_EQ(Write(Value(ValueList())), "[]");
  EXPECT_EQ(Write(Value(ValueDict()), kPrettyPrint), "{\r\n}\r\n");
  // An empty list prints as brackets around two spaces, while an empty dictionary still breaks its
  // line; the nested cases below show the same forms inside containers.
  EXPECT_EQ(Write(Value(ValueList()), kPrettyPrint), "[  ]\r\n");

  ValueDict dict;
  dict.SetDict("e", ValueDict());
  EXPECT_EQ(Write(Value(std::move(dict)), kPrettyPrint), "{\r\n   \"e\": {\r\n   }\r\n}\r\n");
  ValueList list;
  list.Append(Value(ValueList()));
  list.Append(ValueDict());
  EXPECT_EQ(Write(Value(std::move(list)), kPrettyPrint), "[ [  ], {\r\n} ]\r\n");
}

TEST(JsonWriterTest, BareDictionaryView) {
  ValueDict dict;
  dict.Set("k", "v");
  std::string out;
  // ValueRef can view a bare ValueDict that is not wrapped in a Value.
  EXPECT_TRUE(JSONWriter::Write(ValueRef(dict), &out));
  EXPECT_EQ(out, "{\"k\":\"v\"}");
}

TEST(JsonWriterTest, BinaryValuesFailUnlessSkipped) {
  bool ok = true;
  // Without kSkipBinaryValues a blob makes the write fail and adds no text of its own; pretty mode
  // still ends the output with CRLF.
  EXPECT_EQ(Write(Value(ValueBlob{1}), kPrettyPrint, &ok), "\r\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(Write(Value(ValueBlob{1}), kSkipBinaryValues, &ok), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(Write(Value(ValueBlob{1}), kSkipBinaryValues | kPrettyPrint, &ok), "\r\n");
  EXPECT_TRUE(ok);

  auto dict_with_blob = [] {
    ValueDict dict;
    dict.Set("a", Value(ValueBlob{1, 2}));
    dict.Set("b", 1);
    return Value(std::move(dict));
  };
  // The failing write still emits the key "a" with nothing after its colon and carries on to "b".
  EXPECT_EQ(Write(dict_with_blob(), 0, &ok), "{\"a\":,\"b\":1}");
  EXPECT_FALSE(ok);
  EXPECT_EQ(Write(dict_with_blob(), kSkipBinaryValues, &ok), "{\"b\":1}");
  EXPECT_TRUE(ok);

  ValueList list;
  list.Append(Value(ValueBlob{}));
  list.Append(Value(1));
  list.Append(Value(ValueBlob{}));
  Value v(std::move(list));
  // Skipped blobs leave no comma behind, so only the int remains.
  EXPECT_EQ(Write(v, kSkipBinaryValues, &ok), "[1]");
  EXPECT_TRUE(ok);
  // Without the skip flag, ValueToJsonText with a limit of 200 is expected to fail on the same
  // list.
  EXPECT_FALSE(ValueToJsonText(ValueRef(v), 200));
}

TEST(JsonWriterTest, DepthLimit) {
  bool ok = false;
  // 199 levels are written in full by Write; ValueToJsonText with a limit of 200 accepts 199
  // levels but not 200.
  std::string json = Write(NestedLists(199), 0, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(json, std::string(199, '[') + std::string(199, ']'));
  EXPECT_TRUE(ValueToJsonText(ValueRef(NestedLists(199)), 200));
  EXPECT_FALSE(ValueToJsonText(ValueRef(NestedLists(200)), 200));

  std::string out;
  // With a limit of 3, levels 1 and 2 are allowed: NestedLists(3) loses its third-level list and
  // fails, giving "[[]]". A limit of 1 rejects even a lone empty list, while a scalar passes with
  // limit 0.
  EXPECT_TRUE(JSONWriter::WriteWithOptions(ValueRef(NestedLists(2)), 0, &out, 3));
  EXPECT_FALSE(JSONWriter::WriteWithOptions(ValueRef(NestedLists(3)), 0, &out, 3));
  // A too-deep container writes nothing, but its siblings are still written.
  EXPECT_EQ(out, "[[]]");
  EXPECT_FALSE(JSONWriter::WriteWithOptions(ValueRef(Value(ValueList())), 0, &out, 1));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(JSONWriter::WriteWithOptions(ValueRef(Value(1)), 0, &out, 0));
}

TEST(JsonWriterTest, OldOutputIsDiscarded) {
  std::string out = "previous content";
  EXPECT_TRUE(JSONWriter::Write(ValueRef(Value(1)), &out));
  EXPECT_EQ(out, "1");
}

TEST(EscapeStringForJsonTest, Escapes) {
  struct Case {
    std::string text;
    std::string escaped;
    bool valid;
  } kCases[] = {
      {"plain", "plain", true},
      {"<\xE2\x80\xA8>", "\\u003C\\u2028>", true},
      {"\xE2\x80\xA9", "\\u2029", true},
      {"a\tb", "a\\tb", true},
      {"\b\f\n\r", "\\b\\f\\n\\r", true},
      {"\"\\", "\\\"\\\\", true},
      {"\x01", "\\u0001", true},
      {"\x0B\x1F", "\\u000B\\u001F", true},
      {"\0"s, "\\u0000", true},
      {"/\x7F", "/\x7F", true},
      {"\xC3\xA9", "\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"\xC3(", "\xEF\xBF\xBD(", false},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       false},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},
      {"\xE2\x82", "\xEF\xBF\xBD", false},
      {"", "", true},
  };
  for (const Case& c : kCases) {
    // The leading "x" shows that EscapeStringForJson appends to `out`; it returns false exactly in
    // the cases that needed a replacement.
    std::string out = "x";
    EXPECT_EQ(EscapeStringForJson(c.text, false, &out), c.valid) << c.text;
    EXPECT_EQ(out, "x" + c.escaped) << c.text;
    std::string quoted;
    // With the quote flag set, the same escaped text is wrapped in double quotes.
    EscapeStringForJson(c.text, true, &quoted);
    EXPECT_EQ(quoted, "\"" + c.escaped + "\"") << c.text;
  }
}

TEST(JsonWriterTest, InvalidUtf8InStringsAndKeysStillWrites) {
  ValueDict dict;
  dict.Set("k\xFF", "\xC3(");
  bool ok = false;
  EXPECT_EQ(Write(Value(std::move(dict)), 0, &ok), "{\"k\xEF\xBF\xBD\":\"\xEF\xBF\xBD(\"}");
  // Replacing ill-formed UTF-8 in a key or a string does not make the writer report failure.
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace base

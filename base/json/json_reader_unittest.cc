/*
 * Checks the JSON reader against what its header promises: which texts plain RFC 8259 parsing
 * accepts or refuses, what each option bit adds, the exact error message with its line and column,
 * how numbers become ints or doubles, what strings and keys decode to, and how dictionaries are
 * ordered and deduplicated. Most tests run a table of cases through ReadJsonValue. A few keep one
 * JsonTextParser across several Parse() calls, to show that nothing from one parse carries into
 * the next. The histogram tests compare sample counts before and after each parse. The two
 * randomized tests use fixed seeds, so every run sees the same inputs.
 */
#include "base/json/json_reader.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/json/json_writer.h"
#include "base/strings/number_conversions.h"
#include "testing/histogram_snapshot.h"

namespace base {
namespace {

using std::string_literals::operator""s;

// Every option bit at once. Tests clear a single bit from this set to show that the other
// extensions never stand in for the missing one.
constexpr int kAllExtensions = kAcceptTrailingCommas | kReplaceInvalidUtf8 | kAcceptComments |
                               kAcceptVerticalTabEscape | kAcceptHexEscapes |
                               kAcceptNewlinesInStrings;
// The options the installer reads its initial preferences with.
constexpr int kInitialPreferencesOptions = 52;

// Nested(3) is "[[[]]]", so the innermost list sits at nesting level `depth`. Under the default
// limit of 200, Nested(199) parses and Nested(200) is refused at its 200th "[", column 200.
std::string Nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Returns "(parsed)" on success, so a text that should fail but parses shows up as a mismatch
// against the expected message rather than as an empty string.
std::string ErrorOf(std::string_view text, int options = kJsonParseRfc) {
  JsonReadResult result = ReadJsonValue(text, options);
  return result.has_value() ? "(parsed)" : result.error().message;
}

// The string a JSON string literal parses to, or "(error) <message>".
std::string StringOf(std::string_view text, int options) {
  // The "(error) " prefix keeps failures apart from real string values, which may hold any text,
  // including text that looks like a message.
  JsonReadResult result = ReadJsonValue(text, options);
  if (!result.has_value())
    return "(error) " + result.error().message;
  // Covers texts that parse to some other type, such as a number or a list.
  if (!result.value().is_string())
    return "(not a string)";
  return result.value().GetString();
}

// Every accept/reject under plain RFC 8259 parsing.
TEST(JsonReaderTest, ConformanceWithRfc8259) {
  // The text is a std::string, not a C string, so cases can hold an embedded NUL (built with the s
  // suffix) and long built texts such as Nested(199).
  struct Case {
    std::string text;
    bool valid;
  } kCases[] = {
      // Scalars and white space.
      {"0", true},
      {"-0", true},
      {"true", true},
      {"false", true},
      {"null", true},
      {"\"\"", true},
      {" \t\r\n 1 \t\r\n ", true},
      {"", false},
      {" ", false},
      {"\f1", false},
      {"\v1", false},
      {"\xC2\xA0"
       "1",
       false},
      // Numbers at the edges.
      {"2147483647", true},
      {"-2147483648", true},
      {"2147483648", true},
      {"123456789012345678901234567890", true},
      {"1.7976931348623157e308", true},
      {"-1.7976931348623157E+308", true},
      {"5e-324", true},
      {"1e-400", true},
      {"0.0", true},
      {"0e0", true},
      {"0E-0", true},
      {"1e+5", true},
      {"-1.5e10", true},
      {"1e400", false},
      {"-1e400", false},
      {"01", false},
      {"-01", false},
      {"00", false},
      {"+1", false},
      {".1", false},
      {"1.", false},
      {"1.e1", false},
      {"1e", false},
      {"1e+", false},
      {"-", false},
      {"--1", false},
      {"0x10", false},
      {"NaN", false},
      {"Infinity", false},
      {"-Infinity", false},
      {"1_000", false},
      // Literals.
      {"tru", false},
      {"nul", false},
      {"True", false},
      {"NULL", false},
      {"truex", false},
      {"nulll", false},
      {"fals", false},
      // Containers.
      {"[]", true},
      {"{}", true},
      {"[[],{}]", true},
      {"{\"a\":{\"b\":[1,\"x\",null]}}", true},
      {" [ 1 , 2 ] ", true},
      {"{\"a\":1,\"a\":2}", true},
      {"[1,]", false},
      {"[,1]", false},
      {"[,]", false},
      {"[1,,2]", false},
      {"[1 2]", false},
      {"{\"a\":1,}", false},
      {"{,}", false},
      {"{\"a\"}", false},
      {"{\"a\":}", false},
      {"{\"a\" 1}", false},
      {"{1:2}", false},
      {"{a:1}", false},
      {"{'a':1}", false},
      {"['a']", false},
      {"[", false},
      {"]", false},
      {"{", false},
      {"}", false},
      {"[1", false},
      {"[1,", false},
      {"{\"a\":1", false},
      {"{\"a\":", false},
      {"[}", false},
      {"{]", false},
      {"{\"a\":1]", false},
      {"[\"a\":1]", false},
      // Escapes and surrogates.
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true},
      {"\"\\u0000\"", true},
      {"\"\\u00e9\\u00E9\"", true},
      {"\"\\uD834\\uDD1E\"", true},
      {"\"\\uFFFF\"", true},
      {"\"\\uD800\"", false},
      {"\"\\uDC00\"", false},
      {"\"\\uDC00\\uD800\"", false},
      {"\"\\uD800\\u0041\"", false},
      {"\"\\uD800\\n\"", false},
      {"\"\\uD800\\uDC0\"", false},
      {"\"\\u12\"", false},
      {"\"\\u12G4\"", false},
      {"\"\\u+123\"", false},
      {"\"\\U0041\"", false},
      {"\"\\a\"", false},
      {"\"\\'\"", false},
      {"\"\\x41\"", false},
      {"\"\\v\"", false},
      {"\"\\0\"", false},
      {"\"\\\"", false},
      {"\"\\", false},
      {"\"abc", false},
      {"\"", false},
      // Control characters: every byte below 0x20 must be escaped; DEL need not be.
      {"\"\x01\"", false},
      {"\"\t\"", false},
      {"\"\n\"", false},
      {"\"\r\"", false},
      {"\"\x1F\"", false},
      {"\"a\0b\""s, false},
      {"\"\x7F\"", true},
      // UTF-8: well-formed sequences pass, everything else is refused.
      {"\"\xC3\xA9\"", true},
      {"\"\xE2\x82\xAC\"", true},
      {"\"\xF0\x9F\x98\x80\"", true},
      {"\"\xF4\x8F\xBF\xBF\"", true},
      {"\"\xEF\xBF\xBF\"", true},
      {"\"\xE2\x80\xA8\"", true},
      {"\"\x80\"", false},
      {"\"\xBF\"", false},
      {"\"\xC0\xAF\"", false},
      {"\"\xC1\xBF\"", false},
      {"\"\xC3\"", false},
      {"\"\xC3(\"", false},
      {"\"\xE0\x80\xAF\"", false},
      {"\"\xED\xA0\x80\"", false},
      {"\"\xED\xBF\xBF\"", false},
      {"\"\xF0\x8F\xBF\xBF\"", false},
      {"\"\xF4\x90\x80\x80\"", false},
      {"\"\xF5\x80\x80\x80\"", false},
      {"\"\xFF\"", false},
      {"\"\xF0\x9F\x98\"", false},
      {"\xC3\xA9", false},
      // Byte-order marks: one UTF-8 mark is skipped, nothing else.
      {"\xEF\xBB\xBF[]", true},
      {"\xEF\xBB\xBF", false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "1",
       false},
      {"\xEF\xBB"
       "1",
       false},
      {"[\xEF\xBB\xBF]", false},
      {"\xFF\xFE"
       "1",
       false},
      {"\xFE\xFF"
       "1",
       false},
      // Trailing data.
      {"[] []", false},
      {"1 2", false},
      {"{}x", false},
      {"12ab", false},
      {"\"a\"\"b\"", false},
      {"[]\0"s, false},
      {"[],", false},
      // Comments are no part of JSON.
      {"/**/1", false},
      {"1//", false},
      {"1/**/", false},
      {"/", false},
      {"1/", false},
      {"#1", false},
      // Nesting up to the limit.
      {Nested(199), true},
      {Nested(200), false},
      {"{\"a\":" + Nested(198) + "}", true},
      {"{\"a\":" + Nested(199) + "}", false},
  };
  // Only acceptance is checked here; the exact messages are checked elsewhere. On a mismatch the
  // message is printed to show why the text was refused. The text is cut to 40 bytes because the
  // nesting cases run to about 400.
  for (const Case& c : kCases) {
    JsonReadResult result = ReadJsonValue(c.text, kJsonParseRfc);
    EXPECT_EQ(result.has_value(), c.valid)
        << "'" << c.text.substr(0, 40)
        << "': " << (result.has_value() ? "" : result.error().message);
  }
}

// Each extension is refused without its option and accepted with it.
TEST(JsonReaderTest, ExtensionsNeedTheirOption) {
  // `option` is the single bit the text needs to parse.
  struct Case {
    std::string text;
    int option;
  } kCases[] = {
      {"[1,]", kAcceptTrailingCommas},
      {"{\"a\":1,}", kAcceptTrailingCommas},
      {"[[1,],{\"b\":[],},]", kAcceptTrailingCommas},
      {"\"\xC3(\"", kReplaceInvalidUtf8},
      {"\"\\uD800\"", kReplaceInvalidUtf8},
      {"\"\\uDC00\"", kReplaceInvalidUtf8},
      {"\"\\uD800\\u0041\"", kReplaceInvalidUtf8},
      {"// note\n1", kAcceptComments},
      {"/* a */ [ /* b */ 1 /**/, 2 // c\n]", kAcceptComments},
      {"[1] /* x", kAcceptComments},
      {"1 //", kAcceptComments},
      {"\"\\v\"", kAcceptVerticalTabEscape},
      {"\"\\x41\\xe9\"", kAcceptHexEscapes},
      {"\"a\nb\"", kAcceptNewlinesInStrings},
      {"\"a\r\nb\"", kAcceptNewlinesInStrings},
  };
  for (const Case& c : kCases) {
    EXPECT_FALSE(ReadJsonValue(c.text, kAllExtensions & ~c.option).has_value()) << c.text;
    EXPECT_TRUE(ReadJsonValue(c.text, c.option).has_value()) << c.text;
  }
}

TEST(JsonReaderTest, SomeInputStaysInvalidWhateverTheOptions) {
  const std::string kCases[] = {
      "[,]",       "{,}",        "[1,,]",     "\"\t\"",           "\"\\x4\"",        "\"\\xg0\"",
      "\"\\x+1\"", "\"\\x-1\"",  "\"\\u12\"", "\"\\uD800\\u12\"", "/* unterminated", "/*/ 1",
      "[1]]",      "{\"a\":1}}", "\"\x01\"",
  };
  for (const std::string& text : kCases)
    EXPECT_FALSE(ReadJsonValue(text, kAllExtensions).has_value()) << text;
}

// Error codes, messages, lines and columns.
TEST(JsonReaderTest, ErrorMessagesCarryLineAndColumn) {
  // `message` is the whole text that ErrorMessage() builds: the position prefix followed by the
  // description for the error code.
  struct Case {
    std::string text;
    int options;
    const char* message;
  } kCases[] = {
      {"", 0, "Line: 1, column: 1, Unexpected token."},
      {"   ", 0, "Line: 1, column: 4, Unexpected token."},
      {"\r\n}", 0, "Line: 2, column: 1, Unexpected token."},
      {"\r\rx", 0, "Line: 3, column: 1, Unexpected token."},
      {"\n\rx", 0, "Line: 3, column: 1, Unexpected token."},
      {"\n \r\n  x", 0, "Line: 3, column: 3, Unexpected token."},
      {"[1,]", 0, "Line: 1, column: 4, Trailing comma not allowed."},
      {"{\"a\":1,}", 0, "Line: 1, column: 8, Trailing comma not allowed."},
      {"[,]", 0, "Line: 1, column: 2, Unexpected token."},
      {"[,]", kAcceptTrailingCommas, "Line: 1, column: 2, Unexpected token."},
      {"{a:1}", 0, "Line: 1, column: 2, Dictionary keys must be quoted."},
      {"{\"a\":1,2}", 0, "Line: 1, column: 8, Dictionary keys must be quoted."},
      {"{\"a\" 1}", 0, "Line: 1, column: 6, Syntax error."},
      {"{\"a\":1 \"b\":2}", 0, "Line: 1, column: 8, Syntax error."},
      {"[1 2]", 0, "Line: 1, column: 4, Syntax error."},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", 0, "Line: 3, column: 7, Syntax error."},
      {"01", 0, "Line: 1, column: 3, Syntax error."},
      {"1.", 0, "Line: 1, column: 3, Syntax error."},
      {"1.x", 0, "Line: 1, column: 3, Syntax error."},
      {"1e", 0, "Line: 1, column: 3, Syntax error."},
      {"1e-", 0, "Line: 1, column: 4, Syntax error."},
      {"-", 0, "Line: 1, column: 2, Syntax error."},
      {"[-x]", 0, "Line: 1, column: 3, Syntax error."},
      {".5", 0, "Line: 1, column: 1, Unexpected token."},
      {"1e400", 0, "Line: 1, column: 6, Number cannot be represented."},
      {"[1, -1e999]", 0, "Line: 1, column: 11, Number cannot be represented."},
      {"tru", 0, "Line: 1, column: 1, Syntax error."},
      {"[nul]", 0, "Line: 1, column: 2, Syntax error."},
      {"truex", 0, "Line: 1, column: 5, Unexpected data after root element."},
      {"12ab", 0, "Line: 1, column: 3, Unexpected data after root element."},
      {"[1] //x", 0, "Line: 1, column: 5, Unexpected data after root element."},
      {"//x\n1", 0, "Line: 1, column: 1, Unexpected token."},
      {"[1 /**/]", 0, "Line: 1, column: 4, Syntax error."},
      {"{/**/\"a\":1}", 0, "Line: 1, column: 2, Dictionary keys must be quoted."},
      {"\"abc", 0, "Line: 1, column: 4, Syntax error."},
      {"[\"abc", 0, "Line: 1, column: 5, Syntax error."},
      {"\"\\q\"", 0, "Line: 1, column: 3, Invalid escape sequence."},
      {"\"\\", 0, "Line: 1, column: 2, Invalid escape sequence."},
      {"\"\\v\"", 0, "Line: 1, column: 3, Invalid escape sequence."},
      {"\"\\x41\"", 0, "Line: 1, column: 3, Invalid escape sequence."},
      {"\"\\x4g\"", kAcceptHexEscapes, "Line: 1, column: 3, Invalid escape sequence."},
      {"\"\\x4", kAcceptHexEscapes, "Line: 1, column: 1, Invalid escape sequence."},
      {"\"\\u12\"", 0, "Line: 1, column: 3, Invalid escape sequence."},
      {"\"\\u12G4\"", 0, "Line: 1, column: 7, Invalid escape sequence."},
      {"\"\\ud83d\"", 0, "Line: 1, column: 7, Invalid escape sequence."},
      {"\"\\ud83d\\u00\"", kReplaceInvalidUtf8, "Line: 1, column: 9, Invalid escape sequence."},
      {"\"\\ud83d\\u0041\"", 0, "Line: 1, column: 13, Invalid escape sequence."},
      {"\"\\ude00\"", 0, "Line: 1, column: 7, Invalid escape sequence."},
      {"\"a\tb\"", 0, "Line: 1, column: 2, Unsupported encoding. JSON must be UTF-8."},
      {"\"a\nb\"", 0, "Line: 1, column: 2, Unsupported encoding. JSON must be UTF-8."},
      {"\n\"\n\"", 0, "Line: 2, column: 1, Unsupported encoding. JSON must be UTF-8."},
      {"\"\xC3(\"", 0, "Line: 1, column: 2, Unsupported encoding. JSON must be UTF-8."},
      {"\"ab\xE2\x82\"", 0, "Line: 1, column: 5, Unsupported encoding. JSON must be UTF-8."},
      {"[\"a\r\nb\", x]", kAcceptNewlinesInStrings, "Line: 2, column: 5, Unexpected token."},
      // Runs of spaces and tabs around line breaks and comments.
      {"[1, \t 2, \t\r\n \t x]", 0, "Line: 2, column: 4, Unexpected token."},
      {"{\"a\" \t :1 \t x}", 0, "Line: 1, column: 13, Syntax error."},
      {"[1, \t /* c */ \t\n\t ]", kAcceptComments,
       "Line: 2, column: 3, Trailing comma not allowed."},
      {"[1, \t /* c */ 2]", 0, "Line: 1, column: 7, Unexpected token."},
      {" \t", 0, "Line: 1, column: 3, Unexpected token."},
      {"\xEF\xBB\xBFx", 0, "Line: 1, column: 4, Unexpected token."},
      {"\xEF\xBB\xBF", 0, "Line: 1, column: 4, Unexpected token."},
      {Nested(200), 0, "Line: 1, column: 200, Too much nesting."},
      {"{\"a\":" + Nested(199) + "}", 0, "Line: 1, column: 204, Too much nesting."},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(ErrorOf(c.text, c.options), c.message) << "'" << c.text.substr(0, 40) << "'";
}

// Parse() returns a std::optional, so EXPECT_FALSE and ASSERT_TRUE test whether a value is
// present.
TEST(JsonReaderTest, ParserAccessorsAndReuse) {
  JsonTextParser parser(kJsonParseRfc);
  EXPECT_FALSE(parser.Parse("[1,]"));
  EXPECT_EQ(parser.error_code(), JsonTextParser::kTrailingComma);
  EXPECT_EQ(parser.error_line(), 1);
  EXPECT_EQ(parser.error_column(), 4);

  // A later successful parse clears the error.
  std::optional<Value> v = parser.Parse("[1]");
  ASSERT_TRUE(v);
  // After the successful parse the code is kNoError and the line and column are 0 again, so
  // ErrorMessage() falls back to the bare description, which is empty for kNoError.
  EXPECT_EQ(parser.error_code(), JsonTextParser::kNoError);
  EXPECT_EQ(parser.ErrorMessage(), "");
}

TEST(JsonReaderTest, ErrorDescriptions) {
  // Indexed by the code itself, so this table holds only while the header enum keeps its values
  // from 0 to 9 in this order.
  const char* kDescriptions[] = {"",
                                 "Syntax error.",
                                 "Invalid escape sequence.",
                                 "Unexpected token.",
                                 "Trailing comma not allowed.",
                                 "Too much nesting.",
                                 "Unexpected data after root element.",
                                 "Unsupported encoding. JSON must be UTF-8.",
                                 "Dictionary keys must be quoted.",
                                 "Number cannot be represented."};
  for (int code = 0; code < 10; ++code)
    EXPECT_EQ(JsonTextParser::DescribeError(code), kDescriptions[code]);
  // Code 10 is one past the last code, so it is unknown and must give an empty view rather than
  // read past the table.
  EXPECT_EQ(JsonTextParser::DescribeError(10), "");
}

// With max_depth 3, two nested containers parse and the third is refused. "{\"a\":[]}" is also two
// levels deep, so a dictionary counts as a level just as a list does.
TEST(JsonReaderTest, SmallerMaxDepth) {
  JsonTextParser parser(kJsonParseRfc, 3);
  EXPECT_TRUE(parser.Parse("[[1]]"));
  EXPECT_TRUE(parser.Parse("{\"a\":[]}"));
  // The third "[" stands at column 3, which is where the error is reported.
  EXPECT_FALSE(parser.Parse("[[[1]]]"));
  EXPECT_EQ(parser.error_code(), JsonTextParser::kTooMuchNesting);
  EXPECT_EQ(parser.error_column(), 3);
}

// Neither text ever closes a container, so these checks show that depth is enforced as each
// container opens, before the rest of the text is looked at.
TEST(JsonReaderTest, HostileNestingFailsCleanly) {
  // Far beyond the limit: refused at the limit without descending further.
  std::string deep(1000000, '[');
  // A million opening brackets fail at the 200th, column 200, the same as Nested(200).
  EXPECT_EQ(ErrorOf(deep), "Line: 1, column: 200, Too much nesting.");
  std::string deep_dicts;
  for (int i = 0; i < 100000; ++i)
    deep_dicts += "{\"a\":";
  // Each "{\"a\":" is five bytes, so the 200th dictionary's brace stands at column 5 * 199 + 1 =
  // 996.
  EXPECT_EQ(ErrorOf(deep_dicts), "Line: 1, column: 996, Too much nesting.");
}

// A number with no fraction and no exponent that fits a 32-bit int becomes kInt. Anything else
// becomes kDouble. For example, 2147483648 is one past the int maximum and so is a double. 1e-400
// underflows to 0.0 and is accepted, while 1e400 overflows and is refused (see the error table).
TEST(JsonReaderTest, NumbersBecomeIntsOrDoubles) {
  struct Case {
    const char* text;
    Value::Type type;
    double value;
  } kCases[] = {
      {"0", Value::Type::kInt, 0},
      {"-5", Value::Type::kInt, -5},
      {"2147483647", Value::Type::kInt, 2147483647.0},
      {"-2147483648", Value::Type::kInt, -2147483648.0},
      {"2147483648", Value::Type::kDouble, 2147483648.0},
      {"-2147483649", Value::Type::kDouble, -2147483649.0},
      {"99999999999", Value::Type::kDouble, 99999999999.0},
      {"1.0", Value::Type::kDouble, 1.0},
      {"1e2", Value::Type::kDouble, 100.0},
      {"1E+2", Value::Type::kDouble, 100.0},
      {"0.1", Value::Type::kDouble, 0.1},
      {"-1.5e-3", Value::Type::kDouble, -0.0015},
      {"1.7976931348623157e308", Value::Type::kDouble, 1.7976931348623157e308},
      {"5e-324", Value::Type::kDouble, 5e-324},
      {"1e-400", Value::Type::kDouble, 0.0},
      {"123456789012345678901234567890", Value::Type::kDouble, 123456789012345678901234567890.0},
  };
  for (const Case& c : kCases) {
    JsonReadResult result = ReadJsonValue(c.text, kJsonParseRfc);
    ASSERT_TRUE(result.has_value()) << c.text;
    const Value& v = result.value();
    ASSERT_EQ(v.type(), c.type) << c.text;
    // Every int case is held exactly in a double, so casting the expected value back to int loses
    // nothing.
    if (c.type == Value::Type::kInt)
      EXPECT_EQ(v.GetInt(), static_cast<int>(c.value)) << c.text;
    else
      EXPECT_EQ(v.GetDouble(), c.value) << c.text;
  }
}

// Whatever path the reader takes to a double, the result is the correctly rounded value of
// the general decimal conversion, bit for bit.
TEST(JsonReaderTest, DoublesMatchTheGeneralConversion) {
  // A linear congruential generator with a fixed seed. Its low four bits are dropped because the
  // low bits of this kind of generator repeat with short periods.
  uint32_t state = 99;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 4;
  };
  // n random decimal digits. When a multi-digit integer part must not begin with 0 (JSON refuses
  // "01"), a leading '0' becomes '1'.
  auto digits = [&](int n, bool leading_zero_ok) {
    std::string d;
    for (int k = 0; k < n; ++k) {
      char c = static_cast<char>('0' + next() % 10);
      if (k == 0 && !leading_zero_ok && c == '0')
        c = '1';
      d += c;
    }
    return d;
  };
  // The hand-written texts come first; 5000 random texts are appended to the same list below.
  std::vector<std::string> texts = {"0.1",
                                    "0.3",
                                    "1e22",
                                    "1e23",
                                    "9007199254740993.0",
                                    "123456789012345.6",
                                    "1234567890123456.7",
                                    "4.35",
                                    "2.2250738585072014e-308",
                                    "1e-22",
                                    "1e-23",
                                    "0.000000000000000000000000001",
                                    "7e22",
                                    "8.5e-15"};
  // Each random text is a valid JSON number: an optional '-', 1 to 12 integer digits, a fraction
  // of 1 to 12 digits in two cases out of three, and in one case out of three an exponent with an
  // optional sign and a value from 0 to 39. An example is "-4071.93E+12".
  for (int k = 0; k < 5000; ++k) {
    std::string t;
    if (next() % 4 == 0)
      t += '-';
    int int_digits = 1 + static_cast<int>(next() % 12);
    t += int_digits == 1 ? digits(1, true) : digits(int_digits, false);
    if (next() % 3 != 0) {
      t += '.';
      t += digits(1 + static_cast<int>(next() % 12), true);
    }
    if (next() % 3 == 0) {
      t += (next() % 2) ? "e" : "E";
      int sign = static_cast<int>(next() % 3);
      if (sign)
        t += sign == 1 ? "+" : "-";
      t += std::to_string(next() % 40);
    }
    texts.push_back(t);
  }
  // StringToDouble gives the reference value. An int result is compared by value. A double is
  // compared by its bytes, so the last bit and the sign of zero must both agree, which EXPECT_EQ
  // on doubles would not check.
  for (const std::string& t : texts) {
    double expected;
    ASSERT_TRUE(StringToDouble(t, &expected)) << t;
    JsonReadResult result = ReadJsonValue(t, kJsonParseRfc);
    ASSERT_TRUE(result.has_value()) << t;
    const Value& v = result.value();
    if (v.is_int()) {
      EXPECT_EQ(static_cast<double>(v.GetInt()), expected) << t;
      continue;
    }
    ASSERT_TRUE(v.is_double()) << t;
    double actual = v.GetDouble();
    EXPECT_EQ(memcmp(&expected, &actual, sizeof(double)), 0)
        << t << ": " << actual << " vs " << expected;
  }
}

// An int has no negative zero, so "-0" must become a double with its sign bit set, even though it
// has no fraction or exponent.
TEST(JsonReaderTest, NegativeZeroIsADouble) {
  for (const char* text : {"-0", "-0.0", "-0e5"}) {
    JsonReadResult result = ReadJsonValue(text, kJsonParseRfc);
    ASSERT_TRUE(result.has_value()) << text;
    ASSERT_TRUE(result.value().is_double()) << text;
    EXPECT_TRUE(signbit(result.value().GetDouble())) << text;
  }
}

TEST(JsonReaderTest, StringContent) {
  // `expected` is the string's decoded bytes. A "\xE9" hex escape names the code point U+00E9 and
  // so yields two UTF-8 bytes, not the raw byte 0xE9. Invalid input is replaced differently by
  // kind: "\xC0\x80" gives two U+FFFD, the three-byte surrogate form gives three, and the cut
  // four-byte sequence "\xF0\x9F\x98" gives one.
  struct Case {
    std::string text;
    int options;
    std::string expected;
  } kCases[] = {
      {"\"\\u00e9\"", 0, "\xC3\xA9"},
      {"\"\\u00E9\"", 0, "\xC3\xA9"},
      {"\"\\u20AC\"", 0, "\xE2\x82\xAC"},
      {"\"\\ud83d\\ude00\"", 0, "\xF0\x9F\x98\x80"},
      {"\"\\u0000\"", 0, "\0"s},
      {"\"a\\/b\\\\c\\\"d\"", 0, "a/b\\c\"d"},
      {"\"\\b\\f\\n\\r\\t\"", 0, "\b\f\n\r\t"},
      {"\"\xF0\x9F\x98\x80\"", 0, "\xF0\x9F\x98\x80"},
      {"\"\\ud83d\"", kReplaceInvalidUtf8, "\xEF\xBF\xBD"},
      {"\"\\ude00x\"", kReplaceInvalidUtf8, "\xEF\xBF\xBDx"},
      {"\"\\ud83dx\"", kReplaceInvalidUtf8, "\xEF\xBF\xBDx"},
      // A "\u" after a high surrogate that is no low surrogate is read and dropped.
      {"\"\\ud83d\\u0041B\"", kReplaceInvalidUtf8,
       "\xEF\xBF\xBD"
       "B"},
      {"\"\xC3(\"", kReplaceInvalidUtf8, "\xEF\xBF\xBD("},
      {"\"\xC0\x80\"", kReplaceInvalidUtf8, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", kReplaceInvalidUtf8, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xF0\x9F\x98\"", kReplaceInvalidUtf8, "\xEF\xBF\xBD"},
      {"\"a\xFF"
       "b\"",
       kReplaceInvalidUtf8,
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\\xE9\"", kAcceptHexEscapes, "\xC3\xA9"},
      {"\"\\x41\\x7f\"", kAcceptHexEscapes, "A\x7F"},
      {"\"\\x00\"", kAcceptHexEscapes, "\0"s},
      {"\"\\v\"", kAcceptVerticalTabEscape, "\v"},
      {"\"a\r\nb\"", kAcceptNewlinesInStrings, "a\r\nb"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(StringOf(c.text, c.options), c.expected) << c.text;
}

// A long string copied around escapes gets one buffer sized from its text, not a buffer that
// doubles as the pieces arrive: its capacity stays within the bytes between its quotes.
TEST(JsonReaderTest, LongEscapedStringsGetOneBuffer) {
  // Sixty plain bytes before each escape make the strings long enough that how the buffer is sized
  // shows in its capacity.
  const std::string filler(60, 'a');
  struct Case {
    std::string escape;  // Repeated, each time after the filler.
    int options;
    std::string gives;
  } kCases[] = {
      {"\\n", 0, "\n"},
      {"\\\"", 0, "\""},
      {"\\u00e9", 0, "\xC3\xA9"},
      {"\\u20ac", 0, "\xE2\x82\xAC"},
      {"\\ud83d\\ude00", 0, "\xF0\x9F\x98\x80"},
      {"\\x41", kAcceptHexEscapes, "A"},
      {"\\xe9", kAcceptHexEscapes, "\xC3\xA9"},
      {"\\v", kAcceptVerticalTabEscape, "\v"},
      {"\xC3\xA9\\t", 0, "\xC3\xA9\t"},
  };
  for (const Case& c : kCases) {
    std::string raw;
    std::string expected;
    for (int i = 0; i < 8; ++i) {
      raw += filler + c.escape;
      expected += filler + c.gives;
    }
    // The same text is read both as a value and as a dictionary key, because keys with escapes are
    // decoded along their own path.
    for (bool as_key : {false, true}) {
      const std::string text = as_key ? "{\"" + raw + "\": 1}" : "\"" + raw + "\"";
      JsonReadResult result = ReadJsonValue(text, c.options);
      ASSERT_TRUE(result.has_value()) << text << ": " << result.error().message;
      // The dictionary has exactly one key, so begin() reaches it.
      const std::string& got =
          as_key ? (*result.value().GetDict().begin()).first : result.value().GetString();
      EXPECT_EQ(got, expected) << c.escape;
      // The bound is the raw bytes between the quotes. A buffer grown piece by piece as the
      // decoded parts arrive could end up with more capacity than that.
      EXPECT_LE(got.capacity(), raw.size()) << c.escape << (as_key ? " (key)" : "");
    }
  }
}

// Replaced invalid bytes grow the string beyond its text (three bytes for one), and escapes
// at the very end of an unterminated text are still reported as before.
TEST(JsonReaderTest, StringsOutgrowingTheirTextAndTruncatedEscapes) {
  // Each "\\n\xFF" is three bytes of text but decodes to four: one for the newline and three for
  // U+FFFD. Forty repetitions are 120 bytes of text and 160 decoded, so a buffer sized from the
  // text alone must grow.
  std::string raw;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    raw += "\\n\xFF";
    expected += "\n\xEF\xBF\xBD";
  }
  EXPECT_EQ(StringOf("\"" + raw + "\"", kReplaceInvalidUtf8), expected);

  // In each text the closing quote is missing just after an escape, so the end of the text comes
  // in the middle of a string or an escape.
  struct Case {
    std::string text;
    int options;
    std::string error;
  } kCases[] = {
      {"\"abc\\n", 0, "Line: 1, column: 6, Syntax error."},
      {"\"abc\\n\\", 0, "Line: 1, column: 7, Invalid escape sequence."},
      {"\"abc\\n\\u00", 0, "Line: 1, column: 8, Invalid escape sequence."},
      {"\"abc\\n\\x4", kAcceptHexEscapes, "Line: 1, column: 6, Invalid escape sequence."},
      {"\"abc\\n\\ud83d\\u", kReplaceInvalidUtf8, "Line: 1, column: 14, Invalid escape sequence."},
  };
  // A cut "\x" escape is reported at the byte before its backslash: column 1 for "\"\\x4" in the
  // error table, and column 6, the "n", here after an earlier escape.
  for (const Case& c : kCases)
    EXPECT_EQ(StringOf(c.text, c.options), "(error) " + c.error) << c.text;
}

// Strings are scanned many bytes at a time while enough of the text is left: whatever ends
// the plain run of a string must be met wherever it stands, relative to the opening quote and
// to the end of the text, with the same value or the same error position. The run uses every
// plain byte; the string stands alone and as a key.
TEST(JsonReaderTest, EveryByteEndingAPlainRunIsMetAtEveryOffset) {
  // A stop ends the run of plain bytes. It is either a valid sequence whose decoded bytes follow
  // the run, or an error with a known position.
  struct Stop {
    std::string bytes;  // What follows the plain run inside the string.
    int options;
    std::string decoded;   // What it adds to the string's value.
    const char* error;     // The error's description, or null when the string is valid.
    // The expected column is run_size plus this value, plus one more inside "{". For a 5-byte run,
    // "\\q" gives 8 (the "q"), "\xFF" gives 7 (the bad byte itself), and a tab gives 6 (the last
    // byte of the run).
    int column_after_run;  // The error's column, counted from the run's last byte.
  } kStops[] = {
      {"", 0, "", nullptr, 0},
      {"\\n", 0, "\n", nullptr, 0},
      {"\\u00e9", 0, "\xC3\xA9", nullptr, 0},
      {"\x7F", 0, "\x7F", nullptr, 0},
      {"\xC3\xA9", 0, "\xC3\xA9", nullptr, 0},
      {"\xF0\x9F\x98\x80", 0, "\xF0\x9F\x98\x80", nullptr, 0},
      {"\xFF", kReplaceInvalidUtf8, "\xEF\xBF\xBD", nullptr, 0},
      {"\r\n", kAcceptNewlinesInStrings, "\r\n", nullptr, 0},
      {"\xFF", 0, "", "Unsupported encoding. JSON must be UTF-8.", 2},
      {"\x1F", 0, "", "Unsupported encoding. JSON must be UTF-8.", 1},
      {"\t", 0, "", "Unsupported encoding. JSON must be UTF-8.", 1},
      {"\\q", 0, "", "Invalid escape sequence.", 3},
  };
  std::string plain;  // Every byte a string copies unchanged, in turn.
  // Printable ASCII without the quote and the backslash: 93 bytes, each copied into the string
  // unchanged.
  for (int c = 0x20; c < 0x7F; ++c) {
    if (c != '"' && c != '\\')
      plain.push_back(static_cast<char>(c));
  }
  // Runs of 0 to 40 bytes start at offset run_size % 7 in `plain`. The largest start, 6, plus 40
  // bytes stays inside the 93 available, and every size puts the stop at a new distance from the
  // opening quote.
  for (size_t run_size = 0; run_size <= 40; ++run_size) {
    const std::string run = plain.substr(run_size % 7, run_size);
    for (const Stop& stop : kStops) {
      // Tails of 0, 3 and 17 bytes move the closing quote and the end of the text, so each stop is
      // met both right at the end of the input and well before it.
      for (size_t tail_size : {0, 3, 17}) {
        const std::string tail = plain.substr(0, tail_size);
        const std::string literal = "\"" + run + stop.bytes + tail + "\"";
        for (bool as_key : {false, true}) {
          // As a key, the opening "{" moves every column one place to the right.
          const std::string text = as_key ? "{" + literal + ":1}" : literal;
          JsonReadResult result = ReadJsonValue(text, stop.options);
          const std::string where = "'" + text + "'";
          if (stop.error) {
            ASSERT_FALSE(result.has_value()) << where;
            const int column =
                static_cast<int>(run_size) + (as_key ? 1 : 0) + stop.column_after_run;
            EXPECT_EQ(result.error().message,
                      "Line: 1, column: " + std::to_string(column) + ", " + stop.error)
                << where;
            continue;
          }
          ASSERT_TRUE(result.has_value()) << where << " " << result.error().message;
          const std::string expected = run + stop.decoded + tail;
          if (as_key) {
            const ValueDict& dict = result.value().GetDict();
            ASSERT_EQ(dict.size(), 1u) << where;
            EXPECT_EQ((*dict.begin()).first, expected) << where;
          } else {
            EXPECT_EQ(result.value().GetString(), expected) << where;
          }
        }
      }
    }
    // Without its closing quote the string runs into the end of the text.
    EXPECT_EQ(ErrorOf("\"" + run),
              "Line: 1, column: " + std::to_string(run_size + 1) + ", Syntax error.")
        << run;
  }
}

// Dictionaries with the keys of an earlier one in the same text order reuse its key order;
// other keys, another order, a key written with escapes, another number of keys sharing the
// remembered slot, and a new parse with the same parser must each be ordered afresh.
TEST(JsonReaderTest, RepeatedKeySetsAreOrderedLikeAnyOther) {
  // many(n, v) writes keys from k{9+n} down to k10, all with value v. Starting at 10 gives every
  // key two digits, so byte order matches numeric order and many_sorted gives the expected output.
  auto many = [](int n, int value) {
    std::string text = "{";
    for (int k = n - 1; k >= 0; --k)
      text +=
          (k == n - 1 ? "\"k" : ",\"k") + std::to_string(10 + k) + "\":" + std::to_string(value);
    return text + "}";
  };
  auto many_sorted = [](int n, int value) {
    std::string text = "{";
    for (int k = 0; k < n; ++k)
      text += (k ? ",\"k" : "\"k") + std::to_string(10 + k) + "\":" + std::to_string(value);
    return text + "}";
  };
  struct Case {
    std::string text;
    std::string expected;
  } kCases[] = {
      {R"([{"b":1,"a":2},{"b":3,"a":4}])", R"([{"a":2,"b":1},{"a":4,"b":3}])"},
      {R"([{"a":1,"a":2},{"a":3,"a":4}])", R"([{"a":2},{"a":4}])"},
      {R"([{"a":1,"b":2},{"b":3,"a":4}])", R"([{"a":1,"b":2},{"a":4,"b":3}])"},
      {R"([{"a":1,"b":2},{"a":3,"a":4},{"a":5,"b":6}])",
       R"([{"a":1,"b":2},{"a":4},{"a":5,"b":6}])"},
      {R"([{"a":1,"a":2},{"a":3,"b":4},{"b":5,"b":6}])", R"([{"a":2},{"a":3,"b":4},{"b":6}])"},
      {R"([{"b":1,"a":2},{"\u0062":3,"a":4},{"b":5,"\u0061":6},{"b":7,"a":8}])",
       R"([{"a":2,"b":1},{"a":4,"b":3},{"a":6,"b":5},{"a":8,"b":7}])"},
      {R"([{"ab":1,"c":2},{"a":3,"bc":4},{"c":5,"ab":6}])",
       R"([{"ab":1,"c":2},{"a":3,"bc":4},{"ab":6,"c":5}])"},
      // Keys that differ in their last byte only, at the most bytes compared as one word.
      {R"([{"abcdefgh":1,"abcdefgi":2},{"abcdefgi":3,"abcdefgh":4}])",
       R"([{"abcdefgh":1,"abcdefgi":2},{"abcdefgh":4,"abcdefgi":3}])"},
      {R"([{"abc":1,"abd":2},{"abd":3,"abc":4}])", R"([{"abc":1,"abd":2},{"abc":4,"abd":3}])"},
      {R"([{"y":{"q":1,"p":2},"x":0},{"y":{"q":3,"p":4},"x":5}])",
       R"([{"x":0,"y":{"p":2,"q":1}},{"x":5,"y":{"p":4,"q":3}}])"},
      // Six keys share the slot of two.
      {R"([{"b":1,"a":2},{"f":1,"e":2,"d":3,"c":4,"b":5,"a":6},{"b":3,"a":4},{"b":0,"a":0,"c":0,"d":0,"e":0,"f":0}])",
       R"([{"a":2,"b":1},{"a":6,"b":5,"c":4,"d":3,"e":2,"f":1},{"a":4,"b":3},{"a":0,"b":0,"c":0,"d":0,"e":0,"f":0}])"},
      // The most keys remembered, and one more.
      {"[" + many(16, 1) + "," + many(16, 2) + "]",
       "[" + many_sorted(16, 1) + "," + many_sorted(16, 2) + "]"},
      {"[" + many(17, 1) + "," + many(17, 2) + "]",
       "[" + many_sorted(17, 1) + "," + many_sorted(17, 2) + "]"},
  };
  // The output is written back with ValueToJsonText, whose key order is the dictionary's. In each
  // case a later dictionary would come out wrong if it reused an earlier order it does not match.
  // "ab","c" against "a","bc" joins to the same bytes. "a","a" against "a","b" has the same count
  // but other keys. Six keys share slot 6 % 4 = 2 with two keys. Sixteen is the most keys
  // remembered, and 17 is one more.
  for (const Case& c : kCases) {
    JsonReadResult result = ReadJsonValue(c.text, kJsonParseRfc);
    ASSERT_TRUE(result.has_value()) << c.text;
    EXPECT_EQ(ValueToJsonText(ValueRef(result.value()), 200), c.expected) << c.text;
  }

  // What one parse remembers names positions in its own text only: here the second text holds
  // its keys where the first held its keys, in the other order.
  JsonTextParser parser(kJsonParseRfc);
  ASSERT_TRUE(parser.Parse(R"({"a":1,"b":2})"));
  std::optional<Value> second = parser.Parse(R"({"b":1,"a":2})");
  ASSERT_TRUE(second);
  EXPECT_EQ(ValueToJsonText(ValueRef(*second), 200), R"({"a":2,"b":1})");
  // Checks that the value is attached to the right key, not only that the written order is right.
  EXPECT_EQ(second->GetDict().FindInt("a"), 2);
}

TEST(JsonReaderTest, LastDuplicateKeyWins) {
  // Three entries for "a" collapse into one that holds the last value, 3. With "b" the dictionary
  // has two entries.
  JsonReadResult result = ReadJsonValue("{\"a\":1,\"b\":0,\"a\":2,\"a\":3}", 0);
  ASSERT_TRUE(result.has_value());
  const ValueDict& dict = result.value().GetDict();
  EXPECT_EQ(dict.size(), 2u);
  EXPECT_EQ(dict.FindInt("a"), 3);
}

TEST(JsonReaderTest, LargeDictionariesAreOrderedAndDeduplicated) {
  // Keys in descending order with every key given twice (the second value wins), across
  // sizes below and above what is sorted on the stack.
  for (int n : {5, 31, 32, 33, 200}) {
    // Every key appears twice in descending order. The second pass's value, 10000 + k, must win,
    // and the keys must come out ascending. Sizes 31, 32 and 33 sit around a change in how the
    // entries are sorted, and 200 is well beyond it.
    std::string text = "{";
    for (int pass = 0; pass < 2; ++pass) {
      for (int k = n - 1; k >= 0; --k) {
        if (text.size() > 1)
          text += ',';
        text += "\"key" + std::to_string(1000 + k) + "\":" + std::to_string(pass * 10000 + k);
      }
    }
    text += "}";
    JsonReadResult result = ReadJsonValue(text, kJsonParseRfc);
    ASSERT_TRUE(result.has_value()) << n;
    const ValueDict& dict = result.value().GetDict();
    ASSERT_EQ(dict.size(), static_cast<size_t>(n));
    int expected_key = 1000;
    for (const auto [key, value] : dict) {
      EXPECT_EQ(key, "key" + std::to_string(expected_key)) << n;
      EXPECT_EQ(value.GetInt(), 10000 + expected_key - 1000) << n;
      ++expected_key;
    }
  }
}

// Keys with escapes are decoded aside while plain keys stay views of the text until their
// dictionary is built: nested dictionaries decode their own keys in between, equal keys are
// equal however they are written (the last in the text wins), and the order is byte-wise
// with bytes above 0x7F after ASCII.
TEST(JsonReaderTest, KeysWrittenWithEscapesAroundNestedDictionaries) {
  const std::string text =
      "{\"\\u0062\": {\"\\u0079\": 1, \"x\\n\": 2, \"\\u00e9\": 3}, \"a\": 4, "
      "\"\\u0061\": 5, \"\\u00e9t\\u00e9\": [{\"k\\\"\": 6}], "
      "\"z\": {\"\": 7, \"\\u0000\": 8}}";
  JsonTextParser parser(kJsonParseRfc);
  // Two rounds on one parser, each after a failed parse. Any decoded keys left over from the
  // failure or from the first round would show up as wrong keys or wrong values.
  for (int round = 0; round < 2; ++round) {
    // A failure deep inside escaped keys leaves nothing behind for the next parse.
    EXPECT_FALSE(parser.Parse("{\"\\u0061\": {\"\\u0062\": {\"\\u0063\": }}}"));
    std::optional<Value> value = parser.Parse(text);
    ASSERT_TRUE(value) << parser.ErrorMessage();
    const ValueDict& dict = value->GetDict();
    std::vector<std::string> keys;
    for (const auto [key, child] : dict)
      keys.push_back(key);
    // Keys are ordered byte by byte, so a key starting with 0xC3 comes after every ASCII key.
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "z", "\xC3\xA9t\xC3\xA9"}));
    EXPECT_EQ(dict.FindInt("a"), 5);
    const ValueDict* b = dict.FindDict("b");
    ASSERT_NE(b, nullptr);
    keys.clear();
    for (const auto [key, child] : *b)
      keys.push_back(key + "=" + std::to_string(child.GetInt()));
    // The "\n" escape is decoded, and 'x' sorts before 'y'.
    EXPECT_EQ(keys, (std::vector<std::string>{"x\n=2", "y=1", "\xC3\xA9=3"}));
    const ValueDict* z = dict.FindDict("z");
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->FindInt(""), 7);
    // A key holding a NUL byte needs a string with an explicit length, so "\0"s is used; otherwise
    // it would be the empty key.
    EXPECT_EQ(z->FindInt("\0"s), 8);
    const ValueList* list = dict.FindList("\xC3\xA9t\xC3\xA9");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].GetDict().FindInt("k\""), 6);
  }

  // Each key first plainly, then escaped with another value, in dictionaries sorted on the
  // stack and beyond.
  for (int n : {5, 40}) {
    std::string text = "{";
    for (int pass = 0; pass < 2; ++pass) {
      for (int k = n - 1; k >= 0; --k) {
        if (text.size() > 1)
          text += ',';
        text += (pass ? "\"\\u006b" : "\"k") + std::to_string(100 + k) + "\":";
        text += std::to_string(pass * 1000 + k);
      }
    }
    text += "}";
    JsonReadResult result = ReadJsonValue(text, kJsonParseRfc);
    ASSERT_TRUE(result.has_value()) << n;
    const ValueDict& dict = result.value().GetDict();
    ASSERT_EQ(dict.size(), static_cast<size_t>(n));
    int k = 0;
    for (const auto [key, child] : dict) {
      EXPECT_EQ(key, "k" + std::to_string(100 + k)) << n;
      EXPECT_EQ(child.GetInt(), 1000 + k) << n;
      ++k;
    }
  }
}

TEST(JsonReaderTest, BuildsTheTree) {
  // The byte-order mark at the start is skipped, and the tree holds one value of every type.
  JsonReadResult result = ReadJsonValue(
      "\xEF\xBB\xBF{\"list\": [1, 2.5, \"s\", true, null, {}], \"z\": {\"b\": false}}",
      kJsonParseRfc);
  ASSERT_TRUE(result.has_value());
  const ValueDict& dict = result.value().GetDict();
  const ValueList* list = dict.FindList("list");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 6u);
  EXPECT_EQ((*list)[0].GetInt(), 1);
  EXPECT_EQ((*list)[1].GetDouble(), 2.5);
  EXPECT_EQ((*list)[2].GetString(), "s");
  EXPECT_EQ((*list)[3].GetBool(), true);
  EXPECT_TRUE((*list)[4].is_none());
  EXPECT_TRUE((*list)[5].GetDict().empty());
  EXPECT_EQ(dict.FindBoolAtDottedPath("z.b"), false);
}

TEST(JsonReaderTest, CommentForms) {
  struct Case {
    std::string text;
    int expected;
  } kCases[] = {
      {"// c\n1", 1},
      {"/* c */ 2", 2},
      {"/* multi\nline */ 3", 3},
      {"/**/4", 4},
      {"/***/5", 5},
      {"/* a * / b */ 6", 6},
      {"7 // trailing", 7},
      {"8 /* unterminated", 8},
      {"// c\r\n9", 9},
  };
  for (const Case& c : kCases) {
    JsonReadResult result = ReadJsonValue(c.text, kAcceptComments);
    ASSERT_TRUE(result.has_value()) << c.text;
    EXPECT_EQ(result.value().GetInt(), c.expected) << c.text;
  }
  // "/*/" does not close the comment it opens.
  EXPECT_FALSE(ReadJsonValue("/*/ 1", kAcceptComments).has_value());
  // A line comment ends at the line break, which still counts as a line.
  EXPECT_EQ(ErrorOf("// c\nx", kAcceptComments), "Line: 2, column: 1, Unexpected token.");
}

// Samples of "Security.JSONParser.TamsolinExtensionUsage", counted whether or not the
// option accepts the extension.
class JsonExtensionUsageTest : public testing::Test {
 protected:
  // The histogram accumulates over the whole test run, so callers compare counts taken before and
  // after a single parse.
  static int Count(int sample) {
    testing_support::HistogramSnapshot snapshot;
    // With no snapshot, nothing has been counted, so the count is zero.
    if (!testing_support::GetHistogramSnapshot("Security.JSONParser.TamsolinExtensionUsage",
                                               &snapshot)) {
      return 0;
    }
    int count = 0;
    for (const auto& [bucket, n] : snapshot.counts) {
      // Sample 0 falls into the underflow bucket below the minimum of 1.
      if (sample == 0 ? bucket <= 0 : bucket == sample)
        count += n;
    }
    return count;
  }
};

// "[1, // a\n 2] // b" uses two line comments, and "\"\r\n\"" has two line-break bytes, so each
// records two samples when every extension is on. Tabs and control bytes record sample 4 but stay
// refused under every option set, so they record one sample either way.
TEST_F(JsonExtensionUsageTest, EachExtensionRecordsItsSample) {
  struct Case {
    std::string text;
    int sample;
    int times;
  } kCases[] = {
      {"/* a */ 1", 0, 1}, {"// a\n1", 1, 1},    {"[1, // a\n 2] // b", 1, 2},
      {"\"\\x41\"", 2, 1}, {"\"\\v\\v\"", 3, 2}, {"\"\t\"", 4, 1},
      {"\"\x01\"", 4, 1},  {"\"\n\"", 5, 1},     {"\"\r\n\"", 5, 2},
  };
  // Plain RFC parsing is option value 0 and refuses the first extension it meets, so only one
  // sample is recorded before it stops.
  for (int options : {static_cast<int>(kJsonParseRfc), kAllExtensions}) {
    for (const Case& c : kCases) {
      // Six counters, one for each sample from kBlockComment (0) to kNewlineInString (5).
      int before[6];
      for (int s = 0; s < 6; ++s)
        before[s] = Count(s);
      ReadJsonValue(c.text, options);
      for (int s = 0; s < 6; ++s) {
        // Rejected input stops at the first use.
        int expected = s == c.sample ? (options ? c.times : 1) : 0;
        EXPECT_EQ(Count(s) - before[s], expected)
            << c.text << " options " << options << " sample " << s;
      }
    }
  }
}

// Slashes and stars inside strings, and the standard "\/" escape, must not be taken for comments
// or for any extension, so no sample changes.
TEST_F(JsonExtensionUsageTest, PlainJsonRecordsNothing) {
  int before = 0;
  for (int s = 0; s < 6; ++s)
    before += Count(s);
  ReadJsonValue("{\"a\": [1, \"b/c\", \"\\/\", 2.5e3, true, null], \"d\": \"x*y\"}",
                kAllExtensions);
  int after = 0;
  for (int s = 0; s < 6; ++s)
    after += Count(s);
  EXPECT_EQ(after, before);
}

TEST(JsonStringDeserializerTest, ReturnsValueOrCodeOneWithMessage) {
  // A block comment is accepted under these options.
  JsonStringDeserializer good("{\"a\": 1 /* c */}", kInitialPreferencesOptions);
  int code = -1;
  std::string message = "untouched";
  std::unique_ptr<Value> value = good.Deserialize(&code, &message);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->GetDict().FindInt("a"), 1);
  // On success neither out-parameter is touched, so both keep the values they had before the call.
  EXPECT_EQ(code, -1);
  EXPECT_EQ(message, "untouched");

  JsonStringDeserializer bad("{\"a\": 1,}", kInitialPreferencesOptions);
  EXPECT_EQ(bad.Deserialize(&code, &message), nullptr);
  EXPECT_EQ(code, 1);
  // The trailing comma is refused under these options. Column 9 is the "}" after the comma in
  // "{\"a\": 1,}".
  EXPECT_EQ(message, "Line: 1, column: 9, Trailing comma not allowed.");

  // Null out-parameters are allowed.
  EXPECT_EQ(bad.Deserialize(nullptr, nullptr), nullptr);
}

// An initial-preferences file as an administrator writes it: byte-order mark, CR LF line
// ends, comments, a "\x" escape and a line break inside a string.
TEST(JsonStringDeserializerTest, InitialPreferencesFile) {
  // In the C++ source "\\\\" becomes "\\" in the JSON, which decodes to a single backslash. The
  // "\\xe9" hex escape and the CR LF inside "banner" both need their option bits.
  const std::string kPrefs =
      "\xEF\xBB\xBF{\r\n"
      "  // Set by the deployment tool.\r\n"
      "  \"distribution\": {\r\n"
      "    \"system_level\": true, /* all users */\r\n"
      "    \"log_file\": \"C:\\\\logs\\\\setup.log\",\r\n"
      "    \"banner\": \"caf\\xe9\r\nline two\"\r\n"
      "  },\r\n"
      "  \"homepage\": \"https://example.test/\"\r\n"
      "}\r\n";
  JsonStringDeserializer deserializer(kPrefs, kInitialPreferencesOptions);
  std::string message;
  std::unique_ptr<Value> prefs = deserializer.Deserialize(nullptr, &message);
  ASSERT_NE(prefs, nullptr) << message;
  const ValueDict& dict = prefs->GetDict();
  EXPECT_EQ(dict.FindBoolAtDottedPath("distribution.system_level"), true);
  const ValueDict* distribution = dict.FindDict("distribution");
  ASSERT_NE(distribution, nullptr);
  EXPECT_EQ(*distribution->FindString("log_file"), "C:\\logs\\setup.log");
  EXPECT_EQ(*distribution->FindString("banner"), "caf\xC3\xA9\r\nline two");

  // The line break inside the string counts: the error is reported on the right line.
  std::string broken = kPrefs;
  // Ten bytes is the quoted word, eight letters and two quotes, so the key is left unquoted.
  broken.replace(broken.find("\"homepage\""), 10, "homepage");
  JsonStringDeserializer bad(broken, kInitialPreferencesOptions);
  int code = 0;
  EXPECT_EQ(bad.Deserialize(&code, &message), nullptr);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(message, "Line: 9, column: 3, Dictionary keys must be quoted.");
}

// Mutations of a valid document under every option set: the reader never crashes, reports
// a positioned error when it refuses, and what it accepts survives a write and re-read.
TEST(JsonReaderTest, MutatedInputIsHandledSafely) {
  // The seed uses a block comment, a "\x" escape and a "\v" escape, so without mutation it parses
  // only with those option bits set.
  const std::string seed =
      "{\"name\": \"Brelto \\u00e9\\ud83d\\ude00\", \"list\": [1, -2.5e3, true, null, "
      "{\"x\": \"a\\nb\"}], /* c */ \"n\": -0, \"s\": \"\xC3\xA9\\x41\\v\"}";
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  // Structural bytes, number parts, letters of the literals, white space, escape letters, and
  // bytes that start or continue multi-byte or invalid UTF-8. sizeof - 1 leaves out the
  // terminating NUL.
  const char kAlphabet[] = "{}[]\",:\\/*-+.0123456789eEtrufalsn \t\r\nxuv\x80\xC3\xEF\xBF\xBD";
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = seed;
    int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      // Positions run up to text.size(), so an insert can append at the end. A replace at that
      // position does nothing, and an erase there removes nothing.
      size_t pos = next() % (text.size() + 1);
      switch (next() % 3) {
        case 0:
          if (pos < text.size())
            text[pos] = kAlphabet[next() % (sizeof(kAlphabet) - 1)];
          break;
        case 1:
          text.insert(pos, 1, kAlphabet[next() % (sizeof(kAlphabet) - 1)]);
          break;
        default:
          text.erase(pos, 1 + next() % 3);
          break;
      }
    }
    // Half the rounds allow every extension the seed uses.
    int options = (next() & 1) ? kAllExtensions : static_cast<int>(next() % 64);
    JsonReadResult result = ReadJsonValue(text, options);
    // Every refusal must carry a real position, with line and column at least 1. rfind with
    // position 0 tests only whether the message starts with "Line: ".
    if (!result.has_value()) {
      EXPECT_GE(result.error().line, 1) << text;
      EXPECT_GE(result.error().column, 1) << text;
      EXPECT_EQ(result.error().message.rfind("Line: ", 0), 0u) << text;
      continue;
    }
    ++accepted;
    // Whatever an extension let in must be written back as plain JSON, reread under RFC parsing,
    // and compare equal. This covers replaced bytes, decoded escapes, and -0 staying a double.
    std::optional<std::string> written = ValueToJsonText(ValueRef(result.value()), 200);
    ASSERT_TRUE(written) << text;
    JsonReadResult reread = ReadJsonValue(*written, kJsonParseRfc);
    ASSERT_TRUE(reread.has_value()) << *written;
    EXPECT_EQ(reread.value(), result.value()) << text;
  }
  // Enough mutations survive for the round trip to be exercised.
  EXPECT_GT(accepted, 150);
}

}  // namespace
}  // namespace base

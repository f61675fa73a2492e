// JSON reader: parses UTF-8 JSON text into a `Value`.
//
// Standard JSON (RFC 8259) is always accepted; a few extensions are accepted per option bit
// (trailing commas, comments, "\v" and "\x" escapes, raw line breaks in strings, replacement
// of invalid UTF-8). Every use of an extension is counted in the histogram
// "Security.JSONParser.TamsolinExtensionUsage", also when the option rejects it. On failure
// the reader reports one error with a line and a column, for example
// "Line: 1, column: 4, Trailing comma not allowed.".
//
//   JsonReadResult r = ReadJsonValue(text, kJsonParseRfc);
//   if (!r.has_value()) LOG(ERROR) << r.error().message;
//
// The input is untrusted: nesting is limited (199 levels by default), and no input can make
// the reader crash or read outside the text. Thread-safety: a parser serves one call on one
// thread; the free functions may run on any thread.

#ifndef BASE_JSON_JSON_READER_H_
#define BASE_JSON_JSON_READER_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/values.h"

namespace base {

// Option bits of the reader; combine with |.
enum JsonParseOptions : int {
  kJsonParseRfc = 0,
  // A "," directly before "]" or "}" is accepted.
  kAcceptTrailingCommas = 1 << 0,
  // Invalid UTF-8 in strings, and "\u" escapes that are lone or mismatched surrogates,
  // become U+FFFD instead of errors.
  kReplaceInvalidUtf8 = 1 << 1,
  // "//" line comments and "/* */" block comments count as white space.
  kAcceptComments = 1 << 2,
  // "\v" gives U+000B.
  kAcceptVerticalTabEscape = 1 << 3,
  // "\x" and two hex digits give U+0000 to U+00FF.
  kAcceptHexEscapes = 1 << 4,
  // Raw CR and LF bytes are allowed inside strings.
  kAcceptNewlinesInStrings = 1 << 5,
};

// The samples of "Security.JSONParser.TamsolinExtensionUsage".
enum class JsonExtensionUsage : int {
  kBlockComment = 0,
  kLineComment = 1,
  kHexEscape = 2,
  kVerticalTabEscape = 3,
  kControlCharacterInString = 4,
  kNewlineInString = 5,
  kMaxValue = kNewlineInString,
};

// The deepest nesting any caller may ask for; also the default.
inline constexpr size_t kJsonMaxDepth = 200;

struct JsonReadError {
  std::string message;
  int line = 0;
  int column = 0;
};

// Either the parsed Value or the error.
class JsonReadResult {
 public:
  explicit JsonReadResult(Value value) : value_(std::move(value)) {}
  explicit JsonReadResult(JsonReadError error) : error_(std::move(error)) {}

  bool has_value() const { return value_.has_value(); }
  // Only when has_value().
  Value& value();
  const Value& value() const;
  // Only when !has_value().
  const JsonReadError& error() const { return error_; }
  JsonReadError& error() { return error_; }

 private:
  std::optional<Value> value_;
  JsonReadError error_;
};

// Parses `text` with nesting limited to 200 levels.
JsonReadResult ReadJsonValue(std::string_view text, int options);

// The parser itself. Parse() may be called repeatedly; each call resets the error.
class JsonTextParser {
 public:
  enum ErrorCode : int {
    kNoError = 0,
    kSyntaxError = 1,
    kInvalidEscape = 2,
    kUnexpectedToken = 3,
    kTrailingComma = 4,
    kTooMuchNesting = 5,
    kUnexpectedDataAfterRoot = 6,
    kUnsupportedEncoding = 7,
    kUnquotedDictionaryKey = 8,
    kUnrepresentableNumber = 9,
  };

  // `max_depth` above 200 is a fatal error. With `max_depth` N, N - 1 nested containers
  // parse and the Nth fails.
  JsonTextParser(int options, size_t max_depth = kJsonMaxDepth);
  JsonTextParser(const JsonTextParser&) = delete;
  JsonTextParser& operator=(const JsonTextParser&) = delete;
  ~JsonTextParser();

  // The value of `text`, or nothing on the first error (then see the accessors).
  std::optional<Value> Parse(std::string_view text);

  // "Line: %i, column: %i, <description>", or the description alone when the line and
  // column are both 0 (the description is empty when there was no error).
  std::string ErrorMessage() const;
  int error_code() const { return error_code_; }
  int error_line() const { return error_line_; }
  int error_column() const { return error_column_; }

  // The description of an error code; empty for kNoError and unknown codes.
  static std::string_view DescribeError(int code);

 private:
  enum class Token;

  // The next token, without consuming it; skips white space and comments first.
  Token GetNextToken();
  // GetNextToken() where the next byte is neither a token nor a space or a tab.
  Token GetTokenAfterWhitespace();
  // The token a byte starts (kWhiteSpaceOrComment for white space and "/").
  static Token TokenOf(char c);
  void EatWhitespaceAndComments();
  void CountLineBreak(size_t pos);
  // Each parse step stores its value in `*out` (a null Value on entry) and returns true, or
  // reports the error and returns false.
  bool ParseToken(Token token, Value* out);
  bool ConsumeDictionary(Value* out);
  bool ConsumeList(Value* out);
  // Reads a string. With `plain` given, a string that the text holds as it stands (no escape,
  // nothing replaced) is given there as a view of the text and nothing is appended to `out`;
  // any other string is appended to `out` (and `plain` is left empty).
  bool ConsumeString(std::string* out, std::string_view* plain = nullptr);
  bool ConsumeEscape(std::string* out);
  bool ConsumeUnicodeEscape(std::string* out);
  bool ConsumeNumber(Value* out);
  bool ConsumeLiteral(Token token, Value* out);
  void ReportError(int code, size_t pos);

  const int options_;
  const size_t max_depth_;
  std::string_view input_;
  size_t index_ = 0;
  size_t stack_depth_ = 0;
  int line_number_ = 1;
  // Position of the last CR or LF seen (for CR LF, the LF); -1 before any.
  ptrdiff_t index_last_line_ = -1;
  int error_code_ = kNoError;
  int error_line_ = 0;
  int error_column_ = 0;
  // A dictionary entry being parsed: its key is `key_size` bytes at `key_offset` in the text,
  // or, when `key_decoded`, in `decoded_keys_` (a key with escapes or replaced bytes).
  struct PendingEntry {
    size_t key_offset;
    size_t key_size;
    bool key_decoded;
    std::unique_ptr<Value> value;
  };
  std::string_view KeyOf(const PendingEntry& entry) const;

  // Entries and elements of the containers being parsed, innermost last; each container
  // moves its own into storage of exactly the right size when it is complete, and only then
  // are its keys copied out of the text.
  std::vector<PendingEntry> entry_stack_;
  std::vector<Value> element_stack_;
  // The decoded keys of the dictionaries being parsed, innermost last.
  std::string decoded_keys_;

  // The key order of recent small dictionaries whose keys all stand plainly in the text.
  // Records in a list mostly repeat their keys, so a dictionary with the same keys in the same
  // text order takes that order (and drops the same duplicates) without sorting again. Slot
  // `count % kMemoSlots` holds the last dictionary of `count` keys built by this parse.
  static constexpr size_t kMemoKeys = 16;
  static constexpr size_t kMemoSlots = 4;
  struct KeyOrderMemo {
    // 0 when the slot is empty.
    size_t count = 0;
    // The entries left once the duplicates are dropped.
    size_t kept = 0;
    // The keys in text order, as positions and sizes in the text.
    size_t key_offset[kMemoKeys];
    size_t key_size[kMemoKeys];
    // The text-order indexes of the kept entries, in key order.
    uint8_t order[kMemoKeys];
  };
  // Whether the `count` entries from `entries` have the memo's keys in the memo's order.
  bool MatchesMemo(const KeyOrderMemo& memo, const PendingEntry* entries, size_t count) const;
  KeyOrderMemo memos_[kMemoSlots];
};

// Parses a text view with fixed options into an owned Value. The installer reads its
// initial preferences through it.
class JsonStringDeserializer {
 public:
  // `text` must outlive the deserializer.
  JsonStringDeserializer(std::string_view text, int options);
  virtual ~JsonStringDeserializer();

  // The parsed value, or null; on failure sets `*error_code` to 1 and moves the message into
  // `*error_message` (each only when not null).
  virtual std::unique_ptr<Value> Deserialize(int* error_code, std::string* error_message);

 private:
  std::string_view text_;
  int options_;
};

}  // namespace base

#endif  // BASE_JSON_JSON_READER_H_

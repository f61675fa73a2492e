#include "base/json/json_reader.h"

#include <emmintrin.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "base/check.h"
#include "base/histogram_recorder.h"
#include "base/json/internal/short_string.h"
#include "base/strings/number_conversions.h"
#include "base/strings/utf_string_conversions.h"

namespace base {

namespace {

constexpr char kExtensionUsageHistogram[] = "Security.JSONParser.TamsolinExtensionUsage";

void RecordExtension(JsonExtensionUsage usage) {
  RecordHistogramExactLinear(kExtensionUsageHistogram, static_cast<int>(usage),
                             static_cast<int>(JsonExtensionUsage::kMaxValue) + 1);
}

// Bytes a string copies unchanged without a closer look: printable ASCII other than the
// quote and the backslash.
struct PlainStringBytes {
  bool table[256];
  constexpr PlainStringBytes() : table() {
    for (int c = 0x20; c < 0x80; ++c)
      table[c] = c != '"' && c != '\\';
  }
};
constexpr PlainStringBytes kPlain;

// The position of the first byte at or after `i` that a string does not copy unchanged, or
// `size`. Whole 16-byte blocks are tested at once while they lie inside the text.
inline __attribute__((always_inline)) size_t SkipPlainStringBytes(const char* data, size_t i,
                                                                  size_t size) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(' ');
  while (size - i >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // Compared as signed bytes, those of 0x80 and above are below the space as well.
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                     _mm_cmplt_epi8(block, space));
    const int mask = _mm_movemask_epi8(stops);
    if (mask != 0)
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
  while (i < size && kPlain.table[static_cast<unsigned char>(data[i])])
    ++i;
  return i;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Reads `count` hex digits at `p` (no sign, no prefix); false on any other byte.
bool ReadHexDigits(const char* p, int count, int* out) {
  int value = 0;
  for (int i = 0; i < count; ++i) {
    int d = HexDigitValue(p[i]);
    if (d < 0)
      return false;
    value = value * 16 + d;
  }
  *out = value;
  return true;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr char kReplacementCharacterUtf8[] = "\xEF\xBF\xBD";

// Dictionaries up to this size are ordered with an insertion sort on the stack.
constexpr size_t kSmallDictionary = 32;

// Converts a JSON number whose significand has at most 15 significant digits and whose
// decimal exponent is at most 22 in magnitude. Both the significand and the power of ten are
// then exact doubles, so one multiplication or division rounds correctly and the result
// equals the general conversion's. Returns false for any other number.
bool ExactDecimalToDouble(std::string_view text, double* out) {
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  size_t i = 0;
  const bool negative = text[0] == '-';
  if (negative)
    ++i;
  uint64_t significand = 0;
  int significant_digits = 0;
  int exponent = 0;
  bool fraction = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      fraction = true;
      continue;
    }
    if (!IsDigit(c))
      break;
    if (significand != 0 || c != '0')
      ++significant_digits;
    if (significant_digits > 15)
      return false;
    significand = significand * 10 + static_cast<uint64_t>(c - '0');
    if (fraction)
      --exponent;
  }
  if (i < text.size()) {  // The exponent part.
    ++i;
    bool exponent_negative = false;
    if (text[i] == '+' || text[i] == '-')
      exponent_negative = text[i++] == '-';
    int e = 0;
    for (; i < text.size(); ++i) {
      if (e > 1000)
        return false;
      e = e * 10 + (text[i] - '0');
    }
    exponent += exponent_negative ? -e : e;
  }
  double value = static_cast<double>(significand);
  if (significand != 0) {
    if (exponent < -22 || exponent > 22)
      return false;
    value = exponent < 0 ? value / kPowersOfTen[-exponent] : value * kPowersOfTen[exponent];
  }
  *out = negative ? -value : value;
  return true;
}

// Replaces the null Value at `out` by one built from `args`, in place.
template <typename... Args>
void EmplaceValue(Value* out, Args&&... args) {
  std::destroy_at(out);
  std::construct_at(out, std::forward<Args>(args)...);
}

// Byte-wise key order (the dictionary's); most keys differ in their first byte already.
inline __attribute__((always_inline)) bool KeyLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0])
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return a < b;
}

// A key's bytes, turned into the entry's string where the entry is built.
struct KeyText {
  std::string_view bytes;
  operator std::string() const { return json_internal::BytesToString(bytes); }
};

}  // namespace

enum class JsonTextParser::Token {
  kObjectBegin,
  kObjectEnd,
  kArrayBegin,
  kArrayEnd,
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
  kListSeparator,
  kPairSeparator,
  kEndOfInput,
  kInvalid,
  kWhiteSpaceOrComment,
};

inline __attribute__((always_inline)) JsonTextParser::Token JsonTextParser::TokenOf(char c) {
  // The token each byte starts, with kInvalid for bytes that start none; white space and "/"
  // (a comment, or an invalid token) are kWhiteSpaceOrComment, which is never returned.
  struct TokenTable {
    Token of[256];
    constexpr TokenTable() : of() {
      for (Token& t : of)
        t = Token::kInvalid;
      of[static_cast<unsigned char>('{')] = Token::kObjectBegin;
      of[static_cast<unsigned char>('}')] = Token::kObjectEnd;
      of[static_cast<unsigned char>('[')] = Token::kArrayBegin;
      of[static_cast<unsigned char>(']')] = Token::kArrayEnd;
      of[static_cast<unsigned char>('"')] = Token::kString;
      of[static_cast<unsigned char>('-')] = Token::kNumber;
      for (char d = '0'; d <= '9'; ++d)
        of[static_cast<unsigned char>(d)] = Token::kNumber;
      of[static_cast<unsigned char>('t')] = Token::kTrue;
      of[static_cast<unsigned char>('f')] = Token::kFalse;
      of[static_cast<unsigned char>('n')] = Token::kNull;
      of[static_cast<unsigned char>(',')] = Token::kListSeparator;
      of[static_cast<unsigned char>(':')] = Token::kPairSeparator;
      for (char w : {' ', '\t', '\r', '\n', '/'})
        of[static_cast<unsigned char>(w)] = Token::kWhiteSpaceOrComment;
    }
  };
  static constexpr TokenTable kTokens;
  return kTokens.of[static_cast<unsigned char>(c)];
}

inline __attribute__((always_inline)) JsonTextParser::Token JsonTextParser::GetNextToken() {
  // Most tokens follow the previous one directly or after spaces and tabs, which need no
  // line counting; line breaks, comments and the end of the input take the slow path.
  const char* data = input_.data();
  const size_t size = input_.size();
  size_t i = index_;
  while (i < size && (data[i] == ' ' || data[i] == '\t'))
    ++i;
  index_ = i;
  if (i < size) {
    const Token token = TokenOf(data[i]);
    if (token != Token::kWhiteSpaceOrComment)
      return token;
  }
  return GetTokenAfterWhitespace();
}

Value& JsonReadResult::value() {
  CHECK(value_.has_value());
  return *value_;
}

const Value& JsonReadResult::value() const {
  CHECK(value_.has_value());
  return *value_;
}

JsonReadResult ReadJsonValue(std::string_view text, int options) {
  JsonTextParser parser(options, kJsonMaxDepth);
  std::optional<Value> value = parser.Parse(text);
  if (value)
    return JsonReadResult(std::move(*value));
  return JsonReadResult(
      JsonReadError{parser.ErrorMessage(), parser.error_line(), parser.error_column()});
}

JsonTextParser::JsonTextParser(int options, size_t max_depth)
    : options_(options), max_depth_(max_depth) {
  CHECK(max_depth <= kJsonMaxDepth);
}

JsonTextParser::~JsonTextParser() = default;

std::optional<Value> JsonTextParser::Parse(std::string_view text) {
  input_ = text;
  index_ = 0;
  stack_depth_ = 0;
  line_number_ = 1;
  index_last_line_ = -1;
  error_code_ = kNoError;
  error_line_ = 0;
  error_column_ = 0;
  // The memos name positions in the text.
  for (KeyOrderMemo& memo : memos_)
    memo.count = 0;

  // A UTF-8 byte-order mark is skipped; no other encoding is detected.
  if (input_.size() >= 3 && input_.substr(0, 3) == "\xEF\xBB\xBF")
    index_ = 3;

  Value root;
  if (!ParseToken(GetNextToken(), &root))
    return std::nullopt;
  if (GetNextToken() != Token::kEndOfInput) {
    ReportError(kUnexpectedDataAfterRoot, index_);
    return std::nullopt;
  }
  return root;
}

std::string_view JsonTextParser::DescribeError(int code) {
  switch (code) {
    case kSyntaxError:
      return "Syntax error.";
    case kInvalidEscape:
      return "Invalid escape sequence.";
    case kUnexpectedToken:
      return "Unexpected token.";
    case kTrailingComma:
      return "Trailing comma not allowed.";
    case kTooMuchNesting:
      return "Too much nesting.";
    case kUnexpectedDataAfterRoot:
      return "Unexpected data after root element.";
    case kUnsupportedEncoding:
      return "Unsupported encoding. JSON must be UTF-8.";
    case kUnquotedDictionaryKey:
      return "Dictionary keys must be quoted.";
    case kUnrepresentableNumber:
      return "Number cannot be represented.";
    default:
      return std::string_view();
  }
}

std::string JsonTextParser::ErrorMessage() const {
  std::string_view description = DescribeError(error_code_);
  if (error_line_ == 0 && error_column_ == 0)
    return std::string(description);
  std::string message = "Line: ";
  message += IntToString(error_line_);
  message += ", column: ";
  message += IntToString(error_column_);
  message += ", ";
  message += description;
  return message;
}

void JsonTextParser::ReportError(int code, size_t pos) {
  error_code_ = code;
  error_line_ = line_number_;
  int column = static_cast<int>(static_cast<ptrdiff_t>(pos) - index_last_line_);
  error_column_ = column < 2 ? 1 : column;
}

void JsonTextParser::CountLineBreak(size_t pos) {
  // A CR LF pair is one line break.
  if (!(input_[pos] == '\n' && pos > 0 && input_[pos - 1] == '\r'))
    ++line_number_;
  index_last_line_ = static_cast<ptrdiff_t>(pos);
}

void JsonTextParser::EatWhitespaceAndComments() {
  const size_t size = input_.size();
  while (index_ < size) {
    char c = input_[index_];
    if (c == ' ' || c == '\t') {
      ++index_;
    } else if (c == '\r' || c == '\n') {
      CountLineBreak(index_);
      ++index_;
    } else if (c == '/') {
      if (size - index_ < 2)
        return;
      char next = input_[index_ + 1];
      if (next != '/' && next != '*')
        return;
      RecordExtension(next == '/' ? JsonExtensionUsage::kLineComment
                                  : JsonExtensionUsage::kBlockComment);
      if (!(options_ & kAcceptComments)) {
        // The caller then meets the "/" as an invalid token and reports its own error.
        ReportError(kUnexpectedToken, index_);
        return;
      }
      index_ += 2;
      if (next == '/') {
        while (index_ < size && input_[index_] != '\r' && input_[index_] != '\n')
          ++index_;
      } else {
        size_t end = input_.find("*/", index_);
        // An unterminated block comment runs to the end of the input.
        index_ = end == std::string_view::npos ? size : end + 2;
      }
    } else {
      return;
    }
  }
}

JsonTextParser::Token JsonTextParser::GetTokenAfterWhitespace() {
  EatWhitespaceAndComments();
  if (index_ >= input_.size())
    return Token::kEndOfInput;
  const Token token = TokenOf(input_[index_]);
  // A "/" that starts no comment (or one the options refuse) is where skipping stopped.
  return token == Token::kWhiteSpaceOrComment ? Token::kInvalid : token;
}

bool JsonTextParser::ParseToken(Token token, Value* out) {
  switch (token) {
    case Token::kObjectBegin:
      return ConsumeDictionary(out);
    case Token::kArrayBegin:
      return ConsumeList(out);
    case Token::kString: {
      std::string decoded;
      std::string_view plain;
      if (!ConsumeString(&decoded, &plain))
        return false;
      if (plain.data()) {
        EmplaceValue(out, Value::Type::kString);
        json_internal::AppendBytes(&out->GetString(), plain);
      } else {
        EmplaceValue(out, std::move(decoded));
      }
      return true;
    }
    case Token::kNumber:
      return ConsumeNumber(out);
    case Token::kTrue:
    case Token::kFalse:
    case Token::kNull:
      return ConsumeLiteral(token, out);
    default:
      ReportError(kUnexpectedToken, index_);
      return false;
  }
}

std::string_view JsonTextParser::KeyOf(const PendingEntry& entry) const {
  const char* base = entry.key_decoded ? decoded_keys_.data() : input_.data();
  return std::string_view(base + entry.key_offset, entry.key_size);
}

bool JsonTextParser::ConsumeDictionary(Value* out) {
  if (stack_depth_ + 1 >= max_depth_) {
    ReportError(kTooMuchNesting, index_);
    return false;
  }
  ++index_;  // "{"
  ++stack_depth_;
  const size_t first_entry = entry_stack_.size();
  const size_t first_decoded = decoded_keys_.size();
  struct Restorer {
    JsonTextParser* parser;
    size_t first_entry;
    size_t first_decoded;
    ~Restorer() {
      --parser->stack_depth_;
      parser->entry_stack_.erase(parser->entry_stack_.begin() + first_entry,
                                 parser->entry_stack_.end());
      if (parser->decoded_keys_.size() != first_decoded)
        parser->decoded_keys_.resize(first_decoded);
    }
  } restore{this, first_entry, first_decoded};

  Token token = GetNextToken();
  while (true) {
    if (token == Token::kObjectEnd) {
      ++index_;
      break;
    }
    if (token != Token::kString) {
      ReportError(kUnquotedDictionaryKey, index_);
      return false;
    }
    // A key the text holds as it stands stays a view of the text until the dictionary is
    // built; any other is decoded after the keys decoded before it.
    const size_t decoded_before = decoded_keys_.size();
    std::string_view plain;
    if (!ConsumeString(&decoded_keys_, &plain))
      return false;
    PendingEntry entry;
    entry.key_decoded = !plain.data();
    entry.key_offset =
        entry.key_decoded ? decoded_before : static_cast<size_t>(plain.data() - input_.data());
    entry.key_size = entry.key_decoded ? decoded_keys_.size() - decoded_before : plain.size();
    if (GetNextToken() != Token::kPairSeparator) {
      ReportError(kSyntaxError, index_);
      return false;
    }
    ++index_;  // ":"
    // The value is parsed straight into its box, which the dictionary will own.
    entry.value = std::make_unique<Value>();
    if (!ParseToken(GetNextToken(), entry.value.get()))
      return false;
    // Nested containers have taken their entries off the stack again by now.
    entry_stack_.push_back(std::move(entry));

    token = GetNextToken();
    if (token == Token::kObjectEnd)
      continue;
    if (token != Token::kListSeparator) {
      ReportError(kSyntaxError, index_);
      return false;
    }
    ++index_;  // ","
    token = GetNextToken();
    if (token == Token::kObjectEnd && !(options_ & kAcceptTrailingCommas)) {
      ReportError(kTrailingComma, index_);
      return false;
    }
  }
  // Of equal keys the last in the text wins: the positions are taken newest first and sorted
  // stably by key, then each surviving entry is built once, already in dictionary order.
  const size_t count = entry_stack_.size() - first_entry;
  PendingEntry* const text_entries = entry_stack_.data() + first_entry;
  KeyOrderMemo* memo = nullptr;
  if (count >= 2 && count <= kMemoKeys) {
    memo = &memos_[count % kMemoSlots];
    if (MatchesMemo(*memo, text_entries, count)) {
      std::vector<ValueDict::Entry> entries;
      entries.reserve(memo->kept);
      for (size_t k = 0; k < memo->kept; ++k) {
        PendingEntry& entry = text_entries[memo->order[k]];
        entries.emplace_back(KeyText{KeyOf(entry)}, std::move(entry.value));
      }
      EmplaceValue(out, ValueDict(std::move(entries), ValueDict::AlreadyInOrder()));
      return true;
    }
    for (size_t k = 0; k < count; ++k) {
      if (text_entries[k].key_decoded) {
        memo = nullptr;  // The decoded keys are gone once this dictionary is built.
        break;
      }
    }
  }
  // Left uninitialised until filled (a member initialiser would clear the whole array).
  struct OrderedKey {
    const char* key_data;
    size_t key_size;
    PendingEntry* entry;
    std::string_view key() const { return std::string_view(key_data, key_size); }
  };
  OrderedKey inline_order[kSmallDictionary];
  std::vector<OrderedKey> heap_order;
  OrderedKey* order = inline_order;
  if (count > kSmallDictionary) {
    heap_order.resize(count);
    order = heap_order.data();
  }
  for (size_t k = 0; k < count; ++k) {
    PendingEntry& entry = entry_stack_[first_entry + count - 1 - k];
    const std::string_view key = KeyOf(entry);
    order[k] = OrderedKey{key.data(), key.size(), &entry};
  }
  auto key_less = [](const OrderedKey& a, const OrderedKey& b) {
    return KeyLess(a.key(), b.key());
  };
  if (count <= kSmallDictionary) {
    for (size_t k = 1; k < count; ++k) {
      const OrderedKey moving = order[k];
      size_t j = k;
      for (; j > 0 && key_less(moving, order[j - 1]); --j)
        order[j] = order[j - 1];
      order[j] = moving;
    }
  } else {
    std::stable_sort(order, order + count, key_less);
  }
  std::vector<ValueDict::Entry> entries;
  entries.reserve(count);
  size_t kept = 0;
  for (size_t k = 0; k < count; ++k) {
    if (k > 0 && order[k].key() == order[k - 1].key())
      continue;
    if (memo)
      memo->order[kept] = static_cast<uint8_t>(order[k].entry - text_entries);
    ++kept;
    entries.emplace_back(KeyText{order[k].key()}, std::move(order[k].entry->value));
  }
  if (memo) {
    memo->count = count;
    memo->kept = kept;
    for (size_t k = 0; k < count; ++k) {
      memo->key_offset[k] = text_entries[k].key_offset;
      memo->key_size[k] = text_entries[k].key_size;
    }
  }
  EmplaceValue(out, ValueDict(std::move(entries), ValueDict::AlreadyInOrder()));
  return true;
}

bool JsonTextParser::MatchesMemo(const KeyOrderMemo& memo, const PendingEntry* entries,
                                 size_t count) const {
  if (memo.count != count)
    return false;
  const char* text = input_.data();
  const size_t size = input_.size();
  for (size_t k = 0; k < count; ++k) {
    const PendingEntry& entry = entries[k];
    const size_t n = entry.key_size;
    if (entry.key_decoded || n != memo.key_size[k])
      return false;
    const size_t a = entry.key_offset;
    const size_t b = memo.key_offset[k];
    // Keys are short: a key of up to 8 bytes is compared as one word when 8 bytes of text
    // stand from each start (only its own bytes, the low ones on this little-endian target,
    // count); any other byte by byte. Either beats a call of the C runtime's memcmp.
    if (n <= 8 && size - a >= 8 && size - b >= 8) {
      uint64_t x;
      uint64_t y;
      memcpy(&x, text + a, 8);
      memcpy(&y, text + b, 8);
      const uint64_t own_bytes = n == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
      if ((x ^ y) & own_bytes)
        return false;
      continue;
    }
    for (size_t i = 0; i < n; ++i) {
      if (text[a + i] != text[b + i])
        return false;
    }
  }
  return true;
}

bool JsonTextParser::ConsumeList(Value* out) {
  if (stack_depth_ + 1 >= max_depth_) {
    ReportError(kTooMuchNesting, index_);
    return false;
  }
  ++index_;  // "["
  ++stack_depth_;
  const size_t first_element = element_stack_.size();
  struct Restorer {
    JsonTextParser* parser;
    size_t first_element;
    ~Restorer() {
      --parser->stack_depth_;
      parser->element_stack_.resize(first_element);
    }
  } restore{this, first_element};
  auto finish = [&] {
    ++index_;  // "]"
    ValueList list;
    list.Reserve(element_stack_.size() - first_element);
    for (size_t i = first_element; i < element_stack_.size(); ++i)
      list.Append(std::move(element_stack_[i]));
    EmplaceValue(out, std::move(list));
    return true;
  };

  Token token = GetNextToken();
  if (token == Token::kArrayEnd)
    return finish();
  while (true) {
    if (token == Token::kObjectBegin || token == Token::kArrayBegin) {
      // Nested containers grow element_stack_, so they are parsed aside and then pushed.
      Value element;
      if (!ParseToken(token, &element))
        return false;
      element_stack_.push_back(std::move(element));
    } else {
      element_stack_.emplace_back();
      if (!ParseToken(token, &element_stack_.back()))
        return false;
    }

    token = GetNextToken();
    if (token == Token::kArrayEnd)
      return finish();
    if (token != Token::kListSeparator) {
      ReportError(kSyntaxError, index_);
      return false;
    }
    ++index_;  // ","
    token = GetNextToken();
    if (token == Token::kArrayEnd) {
      if (!(options_ & kAcceptTrailingCommas)) {
        ReportError(kTrailingComma, index_);
        return false;
      }
      return finish();
    }
  }
}

bool JsonTextParser::ConsumeString(std::string* out, std::string_view* plain) {
  const char* data = input_.data();
  const size_t size = input_.size();
  size_t i = index_ + 1;  // After the opening quote.
  size_t run = i;         // Start of the bytes not yet copied to `out`.
  // A string copied in pieces (around escapes and replaced bytes) first reserves room for
  // what its text up to the closing quote can give, so that it is allocated once: each plain
  // byte gives one byte, "\u" and its four digits at most three, "\x" and its two digits at
  // most two, other escapes one. With either of the first two, two more bytes cover the four
  // the code-point writer claims before it trims to what it wrote. Only a replaced invalid
  // byte (three for one) can outgrow the room.
  bool reserved = false;
  auto reserve_room = [&] {
    if (reserved)
      return;
    reserved = true;
    size_t room = i - run;
    size_t code_point_slack = 0;
    for (size_t k = i; k < size && data[k] != '"';) {
      if (data[k] != '\\') {
        ++room;
        ++k;
        continue;
      }
      const char letter = k + 1 < size ? data[k + 1] : '\0';
      if (letter == 'u' || letter == 'x')
        code_point_slack = 2;
      room += letter == 'u' ? 3 : letter == 'x' ? 2 : 1;
      k += letter == 'u' ? 6 : letter == 'x' ? 4 : 2;
    }
    out->reserve(out->size() + room + code_point_slack);
  };
  while (true) {
    i = SkipPlainStringBytes(data, i, size);
    if (i >= size) {
      ReportError(kSyntaxError, size - 1);
      return false;
    }
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '"') {
      if (plain && !reserved)
        *plain = std::string_view(data + run, i - run);
      else
        out->append(data + run, i - run);
      index_ = i + 1;
      return true;
    }
    if (c >= 0x80) {
      size_t last = i;
      int32_t code_point;
      if (ReadCodePointUTF8(input_, &last, &code_point)) {
        i = last + 1;  // Valid UTF-8 is kept as it stands.
        continue;
      }
      if (!(options_ & kReplaceInvalidUtf8)) {
        ReportError(kUnsupportedEncoding, last);
        return false;
      }
      reserve_room();
      out->append(data + run, i - run);
      out->append(kReplacementCharacterUtf8, 3);
      i = last + 1;
      run = i;
      continue;
    }
    if (c == '\\') {
      reserve_room();
      out->append(data + run, i - run);
      index_ = i;
      if (!ConsumeEscape(out))
        return false;
      i = index_;
      run = i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      RecordExtension(JsonExtensionUsage::kNewlineInString);
      if (options_ & kAcceptNewlinesInStrings) {
        CountLineBreak(i);
        ++i;
        continue;
      }
    } else {
      RecordExtension(JsonExtensionUsage::kControlCharacterInString);
    }
    ReportError(kUnsupportedEncoding, i - 1);
    return false;
  }
}

bool JsonTextParser::ConsumeEscape(std::string* out) {
  const size_t backslash = index_;
  if (input_.size() - backslash < 2) {
    ReportError(kInvalidEscape, backslash);
    return false;
  }
  const char letter = input_[backslash + 1];
  index_ = backslash + 2;
  switch (letter) {
    case '"':
    case '/':
    case '\\':
      out->push_back(letter);
      return true;
    case 'b':
      out->push_back('\b');
      return true;
    case 'f':
      out->push_back('\f');
      return true;
    case 'n':
      out->push_back('\n');
      return true;
    case 'r':
      out->push_back('\r');
      return true;
    case 't':
      out->push_back('\t');
      return true;
    case 'u':
      return ConsumeUnicodeEscape(out);
    case 'v':
      RecordExtension(JsonExtensionUsage::kVerticalTabEscape);
      if (!(options_ & kAcceptVerticalTabEscape)) {
        ReportError(kInvalidEscape, index_ - 1);
        return false;
      }
      out->push_back('\v');
      return true;
    case 'x': {
      RecordExtension(JsonExtensionUsage::kHexEscape);
      if (!(options_ & kAcceptHexEscapes)) {
        ReportError(kInvalidEscape, backslash + 1);
        return false;
      }
      int value = 0;
      bool ok = input_.size() - index_ >= 2;
      if (ok) {
        ok = ReadHexDigits(input_.data() + index_, 2, &value);
        index_ += 2;
      }
      if (!ok) {
        // Three before the current position; never before the opening quote.
        ReportError(kInvalidEscape, index_ - 3);
        return false;
      }
      AppendCodePointUTF8(value, out);
      return true;
    }
    default:
      ReportError(kInvalidEscape, backslash + 1);
      return false;
  }
}

bool JsonTextParser::ConsumeUnicodeEscape(std::string* out) {
  // index_ stands after the "u".
  auto read_unit = [this](int* unit) {
    if (input_.size() - index_ < 4)
      return false;
    bool ok = ReadHexDigits(input_.data() + index_, 4, unit);
    index_ += 4;
    return ok;
  };
  auto fail = [this] {
    ReportError(kInvalidEscape, index_ - 1);
    return false;
  };
  auto replace_or_fail = [&] {
    if (!(options_ & kReplaceInvalidUtf8))
      return fail();
    out->append(kReplacementCharacterUtf8, 3);
    return true;
  };

  int high;
  if (!read_unit(&high))
    return fail();
  if (high < 0xD800 || high > 0xDFFF) {
    AppendCodePointUTF8(high, out);
    return true;
  }
  if (high >= 0xDC00)
    return replace_or_fail();  // A low surrogate on its own.
  if (input_.size() - index_ < 2 || input_[index_] != '\\' || input_[index_ + 1] != 'u')
    return replace_or_fail();
  index_ += 2;
  int low;
  if (!read_unit(&low))
    return fail();
  if (low < 0xDC00 || low > 0xDFFF)
    return replace_or_fail();  // The second unit is dropped.
  AppendCodePointUTF8(0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00), out);
  return true;
}

bool JsonTextParser::ConsumeNumber(Value* out) {
  const char* data = input_.data();
  const size_t size = input_.size();
  const size_t start = index_;
  size_t i = index_;
  auto fail = [&](int code) {
    index_ = i;
    ReportError(code, i);
    return false;
  };

  bool negative = data[i] == '-';
  if (negative)
    ++i;
  const size_t int_start = i;
  // The integer digits' value, meaningful only for up to 10 of them (it wraps for more).
  uint64_t magnitude = 0;
  while (i < size && IsDigit(data[i])) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(data[i] - '0');
    ++i;
  }
  const size_t int_digits = i - int_start;
  if (int_digits == 0 || (data[int_start] == '0' && int_digits > 1))
    return fail(kSyntaxError);

  bool integral = true;
  if (i < size && data[i] == '.') {
    integral = false;
    ++i;
    size_t frac_start = i;
    while (i < size && IsDigit(data[i]))
      ++i;
    if (i == frac_start)
      return fail(kSyntaxError);
  }
  if (i < size && (data[i] == 'e' || data[i] == 'E')) {
    integral = false;
    ++i;
    if (i < size && (data[i] == '+' || data[i] == '-'))
      ++i;
    size_t exp_start = i;
    while (i < size && IsDigit(data[i]))
      ++i;
    if (i == exp_start)
      return fail(kSyntaxError);
  }
  index_ = i;

  if (integral) {
    // A whole number in the 32-bit range is an int, but "-0" keeps its sign as a double.
    if (negative && int_digits == 1 && data[int_start] == '0') {
      EmplaceValue(out, -0.0);
      return true;
    }
    if (int_digits <= 10) {
      const int64_t value =
          negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
      if (value >= INT32_MIN && value <= INT32_MAX) {
        EmplaceValue(out, static_cast<int>(value));
        return true;
      }
    }
  }
  std::string_view text = input_.substr(start, i - start);
  double value;
  if (!ExactDecimalToDouble(text, &value) && (!StringToDouble(text, &value) || !isfinite(value))) {
    return fail(kUnrepresentableNumber);
  }
  EmplaceValue(out, value);
  return true;
}

bool JsonTextParser::ConsumeLiteral(Token token, Value* out) {
  std::string_view literal = token == Token::kTrue    ? std::string_view("true")
                             : token == Token::kFalse ? std::string_view("false")
                                                      : std::string_view("null");
  if (input_.substr(index_, literal.size()) != literal) {
    ReportError(kSyntaxError, index_);
    return false;
  }
  index_ += literal.size();
  if (token != Token::kNull)
    EmplaceValue(out, token == Token::kTrue);
  return true;
}

// -----------------------------------------------------------------------------------------
// JsonStringDeserializer

JsonStringDeserializer::JsonStringDeserializer(std::string_view text, int options)
    : text_(text), options_(options) {}

JsonStringDeserializer::~JsonStringDeserializer() = default;

std::unique_ptr<Value> JsonStringDeserializer::Deserialize(int* error_code,
                                                           std::string* error_message) {
  JsonReadResult result = ReadJsonValue(text_, options_);
  if (result.has_value())
    return std::make_unique<Value>(std::move(result.value()));
  if (error_code)
    *error_code = 1;
  if (error_message)
    *error_message = std::move(result.error().message);
  return nullptr;
}

}  // namespace base

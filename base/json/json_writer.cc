/*
 * Serialises a value tree into JSON text appended to one string. WriteWithOptions builds a Writer
 * that holds the option flags, the output string and the nesting limit. BuildJSONString dispatches
 * on the value's type and recurses through WriteDict and WriteList, which share the counter
 * stack_depth_ to enforce that limit. Strings and dictionary keys go through EscapeStringForJson,
 * which copies runs of plain bytes and escapes the rest using the kEscape table. A failure does
 * not stop the walk: the text is still written and false is passed back up.
 */
#include "base/json/json_writer.h"

#include <math.h>
#include <stdint.h>

#include <charconv>

#include "base/check.h"
#include "base/strings/number_conversions.h"
#include "base/strings/utf_string_conversions.h"

namespace base {

namespace {

// Written after each pretty-printed dictionary line and once after the whole text.
constexpr char kPrettyLineEnding[] = "\r\n";
constexpr size_t kIndentWidth = 3;

// What a byte of a string becomes: 0 copied unchanged, 1 a code point to decode (a byte of
// 0x80 or more), any other value the letter of its two-character escape, or 'u' for "\u%04X".
struct EscapeTable {
  char table[256];
  // table() zero-fills, so every byte not set below is copied unchanged.
  constexpr EscapeTable() : table() {
    for (int c = 0; c < 0x20; ++c)
      table[c] = 'u';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    table['<'] = 'u';
    for (int c = 0x80; c < 0x100; ++c)
      table[c] = 1;
  }
};
constexpr EscapeTable kEscape;

void AppendUnicodeEscape(int code_point, std::string* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char buf[6] = {'\\',
                 'u',
                 kHex[(code_point >> 12) & 0xF],
                 kHex[(code_point >> 8) & 0xF],
                 kHex[(code_point >> 4) & 0xF],
                 kHex[code_point & 0xF]};
  out->append(buf, sizeof(buf));
}

template <typename Int>
void AppendInteger(Int value, std::string* out) {
  // 24 chars hold any 64-bit integer in decimal, sign included, so to_chars has room.
  char buf[24];
  std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), value);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
}

// The largest double below 2^63.
constexpr double kMaxIntegralDouble = 9223372036854774784.0;
constexpr double kMinIntegralDouble = -9223372036854775808.0;

class Writer {
 public:
  Writer(int options, std::string* out, size_t max_depth)
      : omit_binary_values_(options & kSkipBinaryValues),
        omit_double_type_preservation_(options & kWriteIntegralDoublesAsIntegers),
        pretty_print_(options & kPrettyPrint),
        out_(out),
        max_depth_(max_depth) {}

  bool BuildJSONString(const ValueRef& node, size_t depth);

 private:
  void AppendDouble(double value);
  bool WriteDict(const ValueDict& dict, size_t depth);
  bool WriteList(const ValueList& list, size_t depth);
  void Indent(size_t depth) { out_->append(depth * kIndentWidth, ' '); }

  const bool omit_binary_values_;
  const bool omit_double_type_preservation_;
  const bool pretty_print_;
  std::string* const out_;
  const size_t max_depth_;
  // Counts the containers currently open; unlike depth, it also grows inside lists.
  size_t stack_depth_ = 0;
};

bool Writer::BuildJSONString(const ValueRef& node, size_t depth) {
  switch (node.type()) {
    case Value::Type::kNone:
      out_->append("null", 4);
      return true;
    case Value::Type::kBool:
      if (node.GetBool())
        out_->append("true", 4);
      else
        out_->append("false", 5);
      return true;
    case Value::Type::kInt:
      AppendInteger(node.GetInt(), out_);
      return true;
    case Value::Type::kDouble:
      AppendDouble(node.GetDouble());
      return true;
    case Value::Type::kString:
      EscapeStringForJson(node.GetString(), true, out_);
      return true;
    case Value::Type::kBinary:
      // Nothing is written for a blob, and the result is true only when blobs are to be skipped.
      return omit_binary_values_;
    case Value::Type::kDict:
    case Value::Type::kList: {
      // Incremented before the test, so max_depth counts the top-level container: with max_depth
      // 2, a dictionary holding a list writes the dictionary but fails the list.
      ++stack_depth_;
      bool result = false;
      if (stack_depth_ < max_depth_) {
        result = node.type() == Value::Type::kDict ? WriteDict(node.GetDict(), depth)
                                                   : WriteList(node.GetList(), depth);
      }
      --stack_depth_;
      return result;
    }
  }
  return false;
}

void Writer::AppendDouble(double value) {
  // NaN fails value == floor(value) and infinities fail the range test, so both go to
  // DoubleToString.
  if (omit_double_type_preservation_ && value == floor(value) && value >= kMinIntegralDouble &&
      value <= kMaxIntegralDouble) {
    AppendInteger(static_cast<int64_t>(value), out_);
    return;
  }
  std::string text = DoubleToString(value);
  // Keep the value recognisable as a double when read back.
  if (text.find_first_of(".eE") == std::string::npos)
    text += ".0";
  // A bare leading point is given a zero: ".5" becomes "0.5" and "-.5" becomes "-0.5".
  if (!text.empty() && text[0] == '.')
    text.insert(0, 1, '0');
  else if (text.size() >= 2 && text[0] == '-' && text[1] == '.')
    text.insert(1, 1, '0');
  out_->append(text);
}

bool Writer::WriteDict(const ValueDict& dict, size_t depth) {
  out_->push_back('{');
  if (pretty_print_)
    out_->append(kPrettyLineEnding);
  bool result = true;
  bool first = true;
  // A skipped blob drops its key too, and first stays unchanged so no stray comma is written.
  for (const auto [key, value] : dict) {
    if (omit_binary_values_ && value.is_blob())
      continue;
    if (!first) {
      out_->push_back(',');
      if (pretty_print_)
        out_->append(kPrettyLineEnding);
    }
    first = false;
    if (pretty_print_)
      Indent(depth + 1);
    EscapeStringForJson(key, true, out_);
    out_->push_back(':');
    if (pretty_print_)
      out_->push_back(' ');
    // A failed member does not stop the loop; the rest is still written and false is returned at
    // the end.
    if (!BuildJSONString(ValueRef(value), depth + 1))
      result = false;
  }
  if (pretty_print_) {
    // An empty dictionary prints "{", a line break and "}" with no blank line between them.
    if (!first)
      out_->append(kPrettyLineEnding);
    Indent(depth);
  }
  out_->push_back('}');
  return result;
}

bool Writer::WriteList(const ValueList& list, size_t depth) {
  out_->push_back('[');
  // Pretty lists stay on one line, padded with spaces; depth is passed on unchanged, so a
  // dictionary inside a list is indented at the list's own level.
  if (pretty_print_)
    out_->push_back(' ');
  bool result = true;
  bool first = true;
  for (const Value& value : list) {
    if (omit_binary_values_ && value.is_blob())
      continue;
    if (!first) {
      out_->push_back(',');
      if (pretty_print_)
        out_->push_back(' ');
    }
    first = false;
    if (!BuildJSONString(ValueRef(value), depth))
      result = false;
  }
  if (pretty_print_)
    out_->push_back(' ');
  out_->push_back(']');
  return result;
}

}  // namespace

bool JSONWriter::WriteWithOptions(ValueRef value, int options, std::string* out, size_t max_depth) {
  out->clear();
  // Capacity left from an earlier call is kept; only smaller buffers grow to 1024.
  if (out->capacity() < 1024)
    out->reserve(1024);
  CHECK(max_depth <= kMaxDepth);
  Writer writer(options, out, max_depth);
  bool result = writer.BuildJSONString(value, 0);
  // The line ending is appended even when the write failed.
  if (options & kPrettyPrint)
    out->append(kPrettyLineEnding);
  return result;
}

bool JSONWriter::Write(ValueRef value, std::string* out, size_t max_depth) {
  return WriteWithOptions(value, 0, out, max_depth);
}

std::optional<std::string> ValueToJsonText(ValueRef value, size_t max_depth) {
  std::string json;
  // Options are 0, so any blob makes this return nothing.
  if (!JSONWriter::WriteWithOptions(value, 0, &json, max_depth))
    return std::nullopt;
  return json;
}

bool EscapeStringForJson(std::string_view text, bool quoted, std::string* out) {
  if (quoted)
    out->push_back('"');
  bool valid = true;
  const char* data = text.data();
  const size_t size = text.size();
  // The bytes from run up to i are copied in one append, only when an escape is needed or at the
  // end.
  size_t run = 0;  // Start of the bytes not yet copied.
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    const char kind = kEscape.table[c];
    if (kind == 0)
      continue;
    if (kind == 1) {
      size_t last = i;
      int32_t code_point;
      // last is left at the sequence's final byte, which the loop's ++i then steps past.
      bool ok = ReadCodePointUTF8(text, &last, &code_point);
      // U+2028 and U+2029 are valid but still escaped, since they end lines in script.
      if (ok && code_point != 0x2028 && code_point != 0x2029) {
        i = last;  // Kept as it stands; the loop steps past it.
        continue;
      }
      out->append(data + run, i - run);
      if (ok) {
        AppendUnicodeEscape(code_point, out);
      } else {
        // The UTF-8 bytes of U+FFFD; the walk resumes after index last.
        out->append("\xEF\xBF\xBD", 3);
        valid = false;
      }
      i = last;
      run = i + 1;
      continue;
    }
    out->append(data + run, i - run);
    if (kind == 'u') {
      AppendUnicodeEscape(c, out);
    } else {
      char escape[2] = {'\\', kind};
      out->append(escape, 2);
    }
    run = i + 1;
  }
  out->append(data + run, size - run);
  if (quoted)
    out->push_back('"');
  return valid;
}

}  // namespace base

/*
 * Provides ASCII case mapping, case-insensitive prefix and suffix tests, trimming of chosen units
 * from either end, whitespace collapsing, unit removal, joining, $-placeholder substitution and
 * bounded C-string copies, for narrow and wide text. Shared templates do the work once per
 * character type. Thin public functions pick the type and, for the whitespace forms, the
 * kWhitespaceASCII or kWhitespaceWide set. TrimBounds is the common step behind both trimming
 * forms, and EqualsFolded is the common step behind the case-insensitive comparisons.
 */
#include "base/strings/string_util.h"

#include <algorithm>
#include <utility>

#include "base/immediate_crash.h"

namespace base {

const uint8_t kToLowerTable[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0x40, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F,
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,
    0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};

namespace {

// Maps only 'A' through 'Z'; every other unit, including non-ASCII letters, is returned unchanged.
template <typename Char>
constexpr Char FoldAscii(Char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c + ('a' - 'A')) : c;
}

template <typename Char>
constexpr Char UpperAscii(Char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<Char>(c - ('a' - 'A')) : c;
}

// Builds a result of the same length and maps each unit on its own, so the length never changes.
template <typename Str, typename View, typename Map>
Str MapUnits(View text, Map map) {
  Str result(text.size(), 0);
  for (size_t i = 0; i < text.size(); ++i)
    result[i] = map(text[i]);
  return result;
}

// Reads b at a's indices, so callers must pass views of equal length.
template <typename Char>
bool EqualsFolded(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i]))
      return false;
  }
  return true;
}

// The narrow form compares through kToLowerTable. It indexes by the byte cast to uint8_t, so bytes
// with the high bit set give an index from 0 to 255 instead of a negative one.
template <>
bool EqualsFolded<char>(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (kToLowerTable[static_cast<uint8_t>(a[i])] != kToLowerTable[static_cast<uint8_t>(b[i])]) {
      return false;
    }
  }
  return true;
}

template <typename Char>
bool StartsWithT(std::basic_string_view<Char> text, std::basic_string_view<Char> search,
                 CompareCase compare_case) {
  // A search longer than the text never matches. An empty search always matches, since the empty
  // head equals it.
  if (search.size() > text.size())
    return false;
  const std::basic_string_view<Char> head = text.substr(0, search.size());
  return compare_case == CompareCase::kSensitive ? head == search : EqualsFolded(head, search);
}

template <typename Char>
bool EndsWithT(std::basic_string_view<Char> text, std::basic_string_view<Char> search,
               CompareCase compare_case) {
  if (search.size() > text.size())
    return false;
  const std::basic_string_view<Char> tail = text.substr(text.size() - search.size());
  return compare_case == CompareCase::kSensitive ? tail == search : EqualsFolded(tail, search);
}

// The bounds [first, last] of `input` without the trimmed runs. Returns false when nothing
// remains; `*empty_at_end` then tells whether leading trimming consumed the input.
template <typename Char>
bool TrimBounds(std::basic_string_view<Char> input, std::basic_string_view<Char> trim_chars,
                TrimSides sides, size_t* first, size_t* last, bool* empty_at_end) {
  *empty_at_end = false;
  // Empty input returns false with empty_at_end false, so TrimPieceT returns an empty view at the
  // start.
  if (input.empty())
    return false;
  *first = 0;
  *last = input.size() - 1;
  // When leading trimming finds only trim units, the trailing step is skipped and the caller is
  // told that the input was consumed from the front.
  if (sides & kTrimLeading) {
    const size_t pos = input.find_first_not_of(trim_chars);
    if (pos == std::basic_string_view<Char>::npos) {
      *empty_at_end = true;
      return false;
    }
    *first = pos;
  }
  if (sides & kTrimTrailing) {
    const size_t pos = input.find_last_not_of(trim_chars);
    if (pos == std::basic_string_view<Char>::npos)
      return false;
    *last = pos;
  }
  // last is inclusive, so the kept length is last - first + 1: " ab " trimmed on both sides gives
  // first 1, last 2 and length 2.
  return true;
}

template <typename Char>
std::basic_string_view<Char> TrimPieceT(std::basic_string_view<Char> input,
                                        std::basic_string_view<Char> trim_chars, TrimSides sides) {
  size_t first = 0;
  size_t last = 0;
  bool empty_at_end = false;
  if (!TrimBounds(input, trim_chars, sides, &first, &last, &empty_at_end)) {
    // Both results are empty but point to different places. The view sits at the end of the input
    // when leading trimming consumed it all, and at its start otherwise.
    return empty_at_end ? input.substr(input.size()) : input.substr(0, 0);
  }
  return input.substr(first, last - first + 1);
}

// Removes, from `offset` on, every unit of `*str` that occurs in `remove_chars`, in one pass
// that moves each stretch between matches down to the write position.
bool ReplaceMatchesAfterOffset(std::wstring* str, size_t offset, std::wstring_view remove_chars) {
  // Compaction starts at the first match, so nothing before it is rewritten and an input with no
  // match is left untouched.
  const size_t first_match = str->find_first_of(remove_chars.data(), offset, remove_chars.size());
  if (first_match == std::wstring::npos)
    return false;
  wchar_t* const data = str->data();
  const size_t size = str->size();
  size_t write = first_match;
  // Example: "a-b-c" with "-" removed starts write at 1, copies 'b' to 1 and 'c' to 2, then
  // resizes to 3, giving "abc".
  for (size_t read = first_match; read < size; ++read) {
    if (remove_chars.find(data[read]) == std::wstring_view::npos)
      data[write++] = data[read];
  }
  str->resize(write);
  return true;
}

template <typename Char>
std::basic_string<Char> FormatPlaceholdersCore(
    std::basic_string_view<Char> format, const std::vector<std::basic_string<Char>>& substitutions,
    std::vector<size_t>* offsets) {
  constexpr Char kPrefix = '$';
  // Reserves the format length plus the total of all substitutions; the output can still grow when
  // a placeholder repeats.
  size_t reserve = format.size();
  for (const auto& s : substitutions)
    reserve += s.size();
  std::basic_string<Char> out;
  out.reserve(reserve);
  // (placeholder number, output offset), kept stably ordered by number.
  std::vector<std::pair<size_t, size_t>> placed;

  for (size_t i = 0; i < format.size(); ++i) {
    const Char c = format[i];
    if (c != kPrefix) {
      out.push_back(c);
      continue;
    }
    if (i + 1 == format.size())
      break;  // A trailing prefix is dropped.
    const Char next = format[i + 1];
    // A run of n dollar signs gives n - 1 of them and ends the placeholder. So "$$1" gives "$1"
    // and "$$$1" gives "$$1", with the digit then copied as plain text.
    if (next == kPrefix) {
      size_t run_end = i + 1;
      while (run_end < format.size() && format[run_end] == kPrefix)
        ++run_end;
      out.append(run_end - i - 1, kPrefix);
      i = run_end - 1;
      continue;
    }
    ++i;
    if (next >= '1' && next <= '9') {
      // '1' maps to index 0 and '9' to index 8, so at most nine substitutions are reachable.
      const size_t k = static_cast<size_t>(next - '1');
      if (offsets) {
        // Inserts after any entry with the same number, so offsets come out sorted by placeholder
        // number and, within a number, in order of appearance. "$2 and $1" with {"x", "y"} gives
        // "y and x" and offsets {6, 0}.
        auto it = std::upper_bound(
            placed.begin(), placed.end(), k,
            [](size_t key, const std::pair<size_t, size_t>& p) { return key < p.first; });
        placed.insert(it, {k, out.size()});
      }
      // A number with no substitution adds no text, but its offset is still recorded.
      if (k < substitutions.size())
        out.append(substitutions[k]);
    }
    // Any other unit after the prefix (the digit 0 included) is dropped with it.
  }
  if (offsets) {
    // Offsets are appended, so any entries already in *offsets stay ahead of them.
    for (const auto& p : placed)
      offsets->push_back(p.second);
  }
  return out;
}

template <typename Char>
size_t LcpyT(Char* dst, const Char* src, size_t dst_size) {
  // Counts the whole source even when it will not fit, so the return value is the length a full
  // copy needs.
  size_t src_len = 0;
  while (src[src_len] != 0)
    ++src_len;
  // A dst_size of 0 writes nothing. Otherwise at most dst_size - 1 units are copied and the
  // terminator always fits. "hello" into 3 gives "he" and returns 5; a return of at least dst_size
  // signals a cut.
  if (dst_size != 0) {
    const size_t n = std::min(src_len, dst_size - 1);
    for (size_t i = 0; i < n; ++i)
      dst[i] = src[i];
    dst[n] = 0;
  }
  return src_len;
}

}  // namespace

std::string ToLowerAscii(std::string_view text) {
  return MapUnits<std::string>(text, [](char c) { return FoldAscii(c); });
}

std::string ToUpperAscii(std::string_view text) {
  return MapUnits<std::string>(text, [](char c) { return UpperAscii(c); });
}

std::wstring ToLowerAsciiWide(std::wstring_view text) {
  return MapUnits<std::wstring>(text, [](wchar_t c) { return FoldAscii(c); });
}

std::u16string ToLowerAsciiWide(std::u16string_view text) {
  return MapUnits<std::u16string>(text, [](char16_t c) { return FoldAscii(c); });
}

std::wstring ToUpperAsciiWide(std::wstring_view text) {
  return MapUnits<std::wstring>(text, [](wchar_t c) { return UpperAscii(c); });
}

TrimSides TrimStringCore(std::wstring_view input, std::wstring_view trim_chars, TrimSides sides,
                         std::wstring* output) {
  size_t first = 0;
  size_t last = 0;
  bool empty_at_end = false;
  if (!TrimBounds(input, trim_chars, sides, &first, &last, &empty_at_end)) {
    // Empty input reports kTrimNone. Any other failure means the input held only trim units, so
    // the output is cleared and the requested sides are reported.
    const TrimSides result = input.empty() ? kTrimNone : sides;
    output->clear();
    return result;
  }
  // `input` may view `*output`: take the bounds' text before assigning.
  const int result =
      (first != 0 ? kTrimLeading : 0) | (last != input.size() - 1 ? kTrimTrailing : 0);
  output->assign(input.substr(first, last - first + 1));
  return static_cast<TrimSides>(result);
}

TrimSides TrimWhitespaceWide(std::wstring_view input, TrimSides sides, std::wstring* output) {
  return TrimStringCore(input, kWhitespaceWide, sides, output);
}

std::wstring_view TrimStringPieceWide(std::wstring_view input, std::wstring_view trim_chars,
                                      TrimSides sides) {
  return TrimPieceT(input, trim_chars, sides);
}

std::string_view TrimStringPiece(std::string_view input, std::string_view trim_chars,
                                 TrimSides sides) {
  return TrimPieceT(input, trim_chars, sides);
}

std::wstring_view TrimWhitespacePieceWide(std::wstring_view input, TrimSides sides) {
  return TrimPieceT(input, std::wstring_view(kWhitespaceWide), sides);
}

std::string_view TrimWhitespaceASCII(std::string_view input, TrimSides sides) {
  return TrimPieceT(input, std::string_view(kWhitespaceASCII), sides);
}

std::wstring CollapseWhitespaceWide(std::wstring_view text, bool trim_sequences_with_line_breaks) {
  const std::wstring_view whitespace(kWhitespaceWide);
  std::wstring result(text.size(), L'\0');
  size_t written = 0;
  // Starting as if already inside whitespace drops leading whitespace without writing a space.
  bool in_whitespace = true;
  bool already_trimmed = true;
  for (const wchar_t c : text) {
    if (whitespace.find(c) != std::wstring_view::npos) {
      if (!in_whitespace) {
        result[written++] = L' ';
        in_whitespace = true;
      }
      // When line-break runs are trimmed, the space just written for the run is taken back and the
      // rest of the run is ignored. So "a \n b" becomes "ab".
      if (trim_sequences_with_line_breaks && !already_trimmed && (c == L'\r' || c == L'\n')) {
        already_trimmed = true;
        --written;
      }
    } else {
      result[written++] = c;
      in_whitespace = false;
      already_trimmed = false;
    }
  }
  // A trailing run has its written space removed; already_trimmed prevents a second removal when a
  // line break already took it back.
  if (in_whitespace && !already_trimmed)
    --written;
  result.resize(written);
  return result;
}

bool RemoveCharsWide(std::wstring_view input, std::wstring_view remove_chars,
                     std::wstring* output) {
  // Copies only when the input is not exactly *output's own buffer, so an in-place call edits the
  // string without copying.
  if (input.data() != output->data() || input.size() != output->size()) {
    output->assign(input);
  }
  return ReplaceMatchesAfterOffset(output, 0, remove_chars);
}

bool StartsWith(std::string_view text, std::string_view search, CompareCase compare_case) {
  return StartsWithT(text, search, compare_case);
}

bool EndsWith(std::string_view text, std::string_view search, CompareCase compare_case) {
  return EndsWithT(text, search, compare_case);
}

bool StartsWithWide(std::wstring_view text, std::wstring_view search, CompareCase compare_case) {
  return StartsWithT(text, search, compare_case);
}

bool EndsWithWide(std::wstring_view text, std::wstring_view search, CompareCase compare_case) {
  return EndsWithT(text, search, compare_case);
}

namespace {

template <typename Str, typename Parts, typename Sep>
Str JoinT(const Parts& parts, Sep separator) {
  Str result;
  if (parts.size() == 0)
    return result;
  // Sums the separators and parts to reserve once: {"a", "bc"} with ", " reserves 2 + 3 = 5 units
  // for "a, bc".
  size_t total = separator.size() * (parts.size() - 1);
  for (const auto& part : parts)
    total += part.size();
  result.reserve(total);
  bool first = true;
  for (const auto& part : parts) {
    if (!first)
      result.append(separator);
    result.append(part);
    first = false;
  }
  return result;
}

}  // namespace

std::wstring JoinStringWide(const std::vector<std::wstring>& parts, std::wstring_view separator) {
  return JoinT<std::wstring>(parts, separator);
}

std::string JoinString(std::span<const std::string_view> parts, std::string_view separator) {
  return JoinT<std::string>(parts, separator);
}

std::string JoinString(std::span<const std::string> parts, std::string_view separator) {
  return JoinT<std::string>(parts, separator);
}

std::string JoinString(std::initializer_list<std::string_view> parts, std::string_view separator) {
  return JoinT<std::string>(parts, separator);
}

std::wstring ReplaceStringPlaceholdersWide(std::wstring_view format,
                                           const std::vector<std::wstring>& substitutions,
                                           std::vector<size_t>* offsets) {
  return FormatPlaceholdersCore(format, substitutions, offsets);
}

std::u16string ReplaceStringPlaceholders(std::u16string_view format,
                                         const std::vector<std::u16string>& substitutions,
                                         std::vector<size_t>* offsets) {
  return FormatPlaceholdersCore(format, substitutions, offsets);
}

wchar_t* WriteIntoWide(std::wstring* str, size_t length_with_null) {
  // For 0, length_with_null - 1 below would wrap around, so the call stops here instead.
  if (length_with_null < 1)
    ImmediateCrash();
  str->reserve(length_with_null);
  // The string gets length_with_null - 1 units, and the slot at that index is set to the
  // terminator. The caller may then write up to length_with_null units, the null included.
  str->resize(length_with_null - 1);
  str->data()[length_with_null - 1] = L'\0';
  return str->data();
}

size_t strlcpy(char* dst, const char* src, size_t dst_size) {
  return LcpyT(dst, src, dst_size);
}

size_t wcslcpy(wchar_t* dst, const wchar_t* src, size_t dst_size) {
  return LcpyT(dst, src, dst_size);
}

std::string BoolToString(bool value) {
  return value ? "true" : "false";
}

}  // namespace base

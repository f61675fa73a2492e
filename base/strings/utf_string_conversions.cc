/*
 * Converts UTF-8 bytes to UTF-16 units and back, turning each ill-formed UTF-8 subpart and each
 * unpaired surrogate into U+FFFD. Each `...Into` routine first checks the view, then copies
 * directly when NoUnitAbove7F finds only ASCII. Otherwise it sizes the output for the worst case,
 * writes through a raw pointer, and cuts the output to the length written. Inside mixed text,
 * ASCII runs move a 64-bit word at a time. Other units go through DecodeUTF8 and WriteUTF16, or
 * through surrogate pairing and WriteUTF8; the single code-point reader and appender use the same
 * helpers.
 */
#include "base/strings/utf_string_conversions.h"

#include <cstdint>
#include <cstring>

#include "base/immediate_crash.h"

namespace base {

namespace {

// For a three-byte lead (indexed by its low four bits): a bit per 32-byte block of allowed
// second bytes, bit n standing for n*32..n*32+31. E0 allows A0..BF, ED allows 80..9F (no
// surrogates), the others 80..BF.
constexpr uint8_t kThreeByteSecond[16] = {0x20, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30,
                                          0x30, 0x30, 0x30, 0x30, 0x30, 0x10, 0x30, 0x30};

// For a four-byte sequence (indexed by the second byte's high four bits): a bit per lead
// F0..F4 that allows it. 80..8F follow F1..F4, 90..BF follow F0..F3.
constexpr uint8_t kFourByteLead[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0x1E, 0x0F, 0x0F, 0x0F, 0, 0, 0, 0};

// Subtracting 0x80 wraps in 8 bits, so only 0x80..0xBF fall below 0x40. For example, 0x7F becomes
// 0xFF.
inline bool IsContinuation(uint8_t byte) {
  return static_cast<uint8_t>(byte - 0x80) < 0x40;
}

// Decodes one sequence starting at s[*i] (*i < len). Returns its code point, or -1 for an
// ill-formed maximal subpart; *i is left on the last byte consumed.
inline int32_t DecodeUTF8(const uint8_t* s, size_t len, size_t* i) {
  // *i stays on the lead when the second byte is missing or rejected. The caller's increment then
  // resumes at that byte, so the lead alone becomes one U+FFFD.
  size_t pos = *i;
  const uint32_t lead = s[pos];
  if (lead < 0x80)
    return static_cast<int32_t>(lead);
  if (pos + 1 >= len)
    return -1;
  const uint32_t b1 = s[pos + 1];
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (!IsContinuation(static_cast<uint8_t>(b1)))
      return -1;
    *i = pos + 1;
    return static_cast<int32_t>(((lead & 0x1F) << 6) | (b1 & 0x3F));
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    // Example: for E0 80 the entry is 0x20 (bit 5 only) and 0x80 >> 5 = 4, so the overlong form is
    // rejected. E0 A0 gives 5 and passes. Bytes below 0x80 give 0..3, which no entry allows.
    if (!((kThreeByteSecond[lead & 0xF] >> (b1 >> 5)) & 1))
      return -1;
    // When the third byte is missing or bad, the first two bytes form one maximal subpart, so *i
    // moves to the second byte.
    if (pos + 2 >= len || !IsContinuation(s[pos + 2])) {
      *i = pos + 1;
      return -1;
    }
    const uint32_t b2 = s[pos + 2];
    *i = pos + 2;
    return static_cast<int32_t>(((lead & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // Example: F4 90 reads entry 9 (0x0F) shifted by 4, giving 0, which rejects values above
    // U+10FFFF. F0 80 reads 0x1E, whose bit 0 is clear, which rejects the overlong form.
    if (!((kFourByteLead[b1 >> 4] >> (lead & 0x07)) & 1))
      return -1;
    if (pos + 2 >= len || !IsContinuation(s[pos + 2])) {
      *i = pos + 1;
      return -1;
    }
    if (pos + 3 >= len || !IsContinuation(s[pos + 3])) {
      *i = pos + 2;
      return -1;
    }
    const uint32_t b2 = s[pos + 2];
    const uint32_t b3 = s[pos + 3];
    *i = pos + 3;
    return static_cast<int32_t>(((lead & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((b2 & 0x3F) << 6) |
                                (b3 & 0x3F));
  }
  return -1;  // 80..C1 and F5..FF never lead.
}

inline uint64_t LoadWord(const void* p) {
  uint64_t word;
  // memcpy reads eight bytes at any alignment, whatever the unit type.
  std::memcpy(&word, p, sizeof(word));
  return word;
}

// Word-at-a-time test that no unit of `data` has a bit of `word_mask` set. Single units until
// the pointer is 8-byte aligned, then blocks of sixteen words, then whole words, then units.
template <typename Unit>
bool NoUnitAbove7F(const Unit* data, size_t count, uint64_t word_mask) {
  // This is 8 for bytes and 4 for 16-bit units. `word_mask` sets the bits of 0x80 and above in
  // each unit.
  constexpr size_t kUnitsPerWord = sizeof(uint64_t) / sizeof(Unit);
  const Unit* p = data;
  const Unit* const end = data + count;
  while (p < end && (reinterpret_cast<uintptr_t>(p) & (sizeof(uint64_t) - 1)) != 0) {
    if (static_cast<uint16_t>(*p) >= 0x80)
      return false;
    ++p;
  }
  constexpr size_t kBlockUnits = 16 * kUnitsPerWord;
  while (static_cast<size_t>(end - p) >= kBlockUnits) {
    // OR-ing sixteen words and testing once means one branch per 128 bytes. Any unit at 0x80 or
    // above leaves a masked bit in `acc`.
    uint64_t acc = 0;
    for (size_t w = 0; w < 16; ++w)
      acc |= LoadWord(p + w * kUnitsPerWord);
    if (acc & word_mask)
      return false;
    p += kBlockUnits;
  }
  while (static_cast<size_t>(end - p) >= kUnitsPerWord) {
    if (LoadWord(p) & word_mask)
      return false;
    p += kUnitsPerWord;
  }
  for (; p < end; ++p) {
    if (static_cast<uint16_t>(*p) >= 0x80)
      return false;
  }
  return true;
}

void CheckView(const void* src, size_t len) {
  // A null pointer with a nonzero length, or a length past PTRDIFF_MAX, stops the process before
  // anything is read.
  if ((src == nullptr && len != 0) || len > static_cast<size_t>(PTRDIFF_MAX)) {
    ImmediateCrash();
  }
}

inline wchar_t* WriteUTF16(int32_t cp, wchar_t* out) {
  if (cp <= 0xFFFF) {
    *out++ = static_cast<wchar_t>(cp);
  } else {
    // Example: U+1F600 gives v = 0xF600, so the pair is D83D (0xD800 + 0x3D) and DE00 (0xDC00 +
    // 0x200).
    const uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
    *out++ = static_cast<wchar_t>(0xD800 + (v >> 10));
    *out++ = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
  }
  return out;
}

inline char* WriteUTF8(uint32_t cp, char* out) {
  // Example: U+00E9 is below 0x800, so it gives C3 (0xC0 | 3) and A9 (0x80 | 0x29).
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

template <typename Unit>
bool UTF16UnitsToUTF8Into(const Unit* src, size_t src_len, std::string* output) {
  CheckView(src, src_len);
  if (NoUnitAbove7F(src, src_len, 0xFF80FF80FF80FF80ull)) {
    output->resize(src_len);
    for (size_t i = 0; i < src_len; ++i)
      (*output)[i] = static_cast<char>(src[i]);
    return true;
  }
  // Three bytes per unit always suffice. A single unit needs at most 3, a surrogate pair needs 4
  // for two units, and a replaced surrogate needs 3.
  output->resize(src_len * 3);
  char* const begin = output->data();
  char* out = begin;
  bool ok = true;
  for (size_t i = 0; i < src_len; ++i) {
    // Runs of ASCII inside mixed text go four units at a time.
    while (i + 4 <= src_len && (LoadWord(src + i) & 0xFF80FF80FF80FF80ull) == 0) {
      for (size_t k = 0; k < 4; ++k)
        out[k] = static_cast<char>(src[i + k]);
      out += 4;
      i += 4;
    }
    // The run loop can land exactly on the end, and the next step would then read past the input.
    if (i == src_len)
      break;
    const uint32_t unit = static_cast<uint16_t>(src[i]);
    if (unit < 0x80) {
      *out++ = static_cast<char>(unit);
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (unit <= 0xDBFF && i + 1 < src_len) {
        const uint32_t low = static_cast<uint16_t>(src[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The ++i skips the
          // low unit.
          out = WriteUTF8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), out);
          ++i;
          continue;
        }
      }
      // A leading low surrogate, or a high surrogate without a following low one, becomes U+FFFD
      // and clears the result.
      out = WriteUTF8(kUnicodeReplacementCharacter, out);
      ok = false;
      continue;
    }
    out = WriteUTF8(unit, out);
  }
  output->resize(static_cast<size_t>(out - begin));
  output->shrink_to_fit();
  return ok;
}

}  // namespace

bool UTF8ToWideInto(const char* src, size_t src_len, std::wstring* output) {
  CheckView(src, src_len);
  if (IsStringAscii(std::string_view(src, src_len))) {
    output->resize(src_len);
    for (size_t i = 0; i < src_len; ++i) {
      (*output)[i] = static_cast<wchar_t>(static_cast<uint8_t>(src[i]));
    }
    return true;
  }
  // Each byte yields at most one unit. Sequences of one to three bytes give one unit, four bytes
  // give two, and each replaced subpart spans at least one byte.
  output->resize(src_len);
  wchar_t* const begin = output->data();
  wchar_t* out = begin;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(src);
  bool ok = true;
  for (size_t i = 0; i < src_len; ++i) {
    // Runs of ASCII inside mixed text go eight bytes at a time.
    while (i + 8 <= src_len && (LoadWord(s + i) & 0x8080808080808080ull) == 0) {
      for (size_t k = 0; k < 8; ++k)
        out[k] = static_cast<wchar_t>(s[i + k]);
      out += 8;
      i += 8;
    }
    if (i == src_len)
      break;
    if (s[i] < 0x80) {
      *out++ = static_cast<wchar_t>(s[i]);
      continue;
    }
    // DecodeUTF8 leaves `i` on the last byte it consumed, and the loop's ++i steps past it.
    const int32_t cp = DecodeUTF8(s, src_len, &i);
    // This rejects the -1 of an ill-formed sequence. The tables have already kept out surrogates
    // and values above U+10FFFF.
    if (IsValidCodePoint(cp)) {
      out = WriteUTF16(cp, out);
    } else {
      *out++ = static_cast<wchar_t>(kUnicodeReplacementCharacter);
      ok = false;
    }
  }
  output->resize(static_cast<size_t>(out - begin));
  output->shrink_to_fit();
  return ok;
}

bool WideToUTF8Into(const wchar_t* src, size_t src_len, std::string* output) {
  // wchar_t is 16 bits here, so the shared UTF-16 routine applies.
  return UTF16UnitsToUTF8Into(src, src_len, output);
}

std::wstring UTF8ToWide(std::string_view utf8) {
  std::wstring result;
  UTF8ToWideInto(utf8.data(), utf8.size(), &result);
  return result;
}

std::string WideToUTF8(std::wstring_view wide) {
  std::string result;
  WideToUTF8Into(wide.data(), wide.size(), &result);
  return result;
}

std::string UTF16ToUTF8(std::u16string_view utf16) {
  std::string result;
  UTF16UnitsToUTF8Into(utf16.data(), utf16.size(), &result);
  return result;
}

std::wstring ASCIIToWide(std::string_view ascii) {
  std::wstring result(ascii.size(), L'\0');
  for (size_t i = 0; i < ascii.size(); ++i) {
    // Casting through uint8_t keeps byte values 0..255 instead of sign-extending them.
    result[i] = static_cast<wchar_t>(static_cast<uint8_t>(ascii[i]));
  }
  return result;
}

std::string WideToASCII(std::wstring_view wide) {
  std::string result(wide.size(), '\0');
  for (size_t i = 0; i < wide.size(); ++i)
    result[i] = static_cast<char>(wide[i]);
  return result;
}

std::u16string AsU16String(std::wstring_view wide) {
  std::u16string result(wide.size(), u'\0');
  for (size_t i = 0; i < wide.size(); ++i)
    result[i] = static_cast<char16_t>(wide[i]);
  return result;
}

bool IsStringAscii(std::string_view text) {
  return NoUnitAbove7F(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                       0x8080808080808080ull);
}

bool IsStringAsciiWide(std::wstring_view text) {
  return NoUnitAbove7F(reinterpret_cast<const uint16_t*>(text.data()), text.size(),
                       0xFF80FF80FF80FF80ull);
}

bool ReadCodePointUTF8(std::string_view text, size_t* index, int32_t* code_point) {
  // At or past the end, it returns false and leaves `*code_point` untouched.
  if (*index >= text.size())
    return false;
  *code_point = DecodeUTF8(reinterpret_cast<const uint8_t*>(text.data()), text.size(), index);
  return IsValidCodePoint(*code_point);
}

size_t AppendCodePointUTF8(int32_t code_point, std::string* output) {
  // ASCII takes one push_back. Other values grow the string by the 4-byte maximum, write, then cut
  // back to what was written.
  if (code_point >= 0 && code_point < 0x80) {
    output->push_back(static_cast<char>(code_point));
    return 1;
  }
  const size_t old_size = output->size();
  output->resize(old_size + 4);
  char* const begin = output->data() + old_size;
  const size_t written =
      static_cast<size_t>(WriteUTF8(static_cast<uint32_t>(code_point), begin) - begin);
  output->resize(old_size + written);
  return written;
}

}  // namespace base

std::ostream& operator<<(std::ostream& out, const wchar_t* wide) {
  // A null pointer writes nothing. Otherwise the text is read up to its terminating 0 and written
  // as UTF-8.
  if (wide == nullptr)
    return out;
  return out << base::WideToUTF8(wide);
}

std::ostream& operator<<(std::ostream& out, const std::wstring& wide) {
  return out << base::WideToUTF8(wide);
}

std::ostream& operator<<(std::ostream& out, std::wstring_view wide) {
  return out << base::WideToUTF8(wide);
}

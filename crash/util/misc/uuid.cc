/*
 * Fills a UUID with random bytes marked as version 4. It also converts between a UUID and its
 * 36-character lowercase-hex text in 8-4-4-4-12 groups, with the wide forms passing through UTF-8.
 */
#include "crash/util/misc/uuid.h"

#include <stdio.h>
#include <string.h>

#include "base/rand_util.h"
#include "base/strings/string_printf.h"
#include "base/strings/utf_string_conversions.h"

namespace snagwell {

void UUID::InitializeWithNew() {
  base::RandBytes(this, sizeof(*this));
  // Sets version 4 in the top nibble of data_3 and the variant bits 10 in data_4[0]; for example
  // 0xABCD becomes 0x4BCD, and a data_4[0] of 0xFF becomes 0xBF.
  data_3 = static_cast<uint16_t>((data_3 & 0x0FFF) | 0x4000);
  data_4[0] = static_cast<uint8_t>((data_4[0] & 0x3F) | 0x80);
}

bool UUID::InitializeFromString(std::string_view text) {
  if (text.size() != 36)
    return false;
  // A std::string_view need not end in NUL, so the copy gives sscanf a terminated string.
  const std::string copy(text);
  // Field widths bound each group as the byte-sized conversions would; the values are read
  // into unsigned ints because the system C library lacks the "hh" size.
  unsigned int d1 = 0, d2 = 0, d3 = 0;
  unsigned int b[8] = {};
  int consumed = 0;
  const int fields =
      sscanf(copy.c_str(), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x%n", &d1, &d2, &d3,
             &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &consumed);
  // The %n conversion is not counted in fields, and consumed being 36 proves the pattern matched
  // the whole text. Members are assigned only after both tests, so a failed parse leaves the UUID
  // unchanged.
  if (fields != 11 || consumed != 36)
    return false;
  data_1 = d1;
  data_2 = static_cast<uint16_t>(d2);
  data_3 = static_cast<uint16_t>(d3);
  for (int i = 0; i < 2; ++i)
    data_4[i] = static_cast<uint8_t>(b[i]);
  for (int i = 0; i < 6; ++i)
    data_5[i] = static_cast<uint8_t>(b[i + 2]);
  return true;
}

bool UUID::InitializeFromString(std::wstring_view text) {
  return InitializeFromString(base::WideToUTF8(text));
}

std::string UUID::ToString() const {
  // data_1, data_2 and data_3 are printed as numbers, so the text shows their values most
  // significant digit first, whatever their order in memory.
  return base::StringPrintf("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", data_1, data_2,
                            data_3, data_4[0], data_4[1], data_5[0], data_5[1], data_5[2],
                            data_5[3], data_5[4], data_5[5]);
}

std::wstring UUID::ToWString() const {
  return base::UTF8ToWide(ToString());
}

}  // namespace snagwell

/*
 * Helpers that turn snapshot values into minidump fields. Timestamps and 32-bit narrowing log a
 * warning when a value does not fit. UTF-8 text is converted to UTF-16 through std::wstring, then
 * copied unit by unit into char16_t.
 */
#include "crash/minidump/minidump_writer_util.h"

#include <string.h>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"

namespace snagwell {

void TimeToMinidumpTime(int64_t t, uint32_t* minidump_time) {
  // The unsigned cast makes a negative time look huge, so -1 warns too. The store still keeps the
  // low 32 bits, giving 0xFFFFFFFF.
  if (static_cast<uint64_t>(t) > 0xFFFFFFFFull)
    LOG(WARNING) << "timestamp " << t << " out of range";
  *minidump_time = static_cast<uint32_t>(t);
}

std::u16string SafeUtf8ToUtf16(const std::string& utf8) {
  std::wstring wide;
  // Even when conversion reports failure, `wide` keeps the converted text and it is still
  // returned.
  if (!base::UTF8ToWideInto(utf8.data(), utf8.size(), &wide))
    LOG(WARNING) << "string " << utf8 << " cannot be converted to UTF-16 losslessly";
  return std::u16string(wide.begin(), wide.end());
}

void AssignUtf8ToUtf16(char16_t* field, size_t units, const std::string& utf8) {
  std::u16string converted = SafeUtf8ToUtf16(utf8);
  // `units` includes the terminating 0, so at most units - 1 text units fit; with units 4, "hello"
  // (5 units) is cut to "hel".
  if (converted.size() > units - 1) {
    LOG(WARNING) << "string " << utf8 << " UTF-16 length " << converted.size()
                 << " will be truncated to UTF-16 length " << units - 1;
    converted.resize(units - 1);
  }
  // Padding to exactly `units` lets the memcpy always write the whole field, leaving "hel\0" in
  // the example.
  converted.resize(units, u'\0');
  memcpy(field, converted.data(), units * sizeof(char16_t));
}

uint32_t InRangeCastU32(uint64_t value, uint32_t default_value) {
  if (value > 0xFFFFFFFFull) {
    LOG(WARNING) << "value " << value << " out of range";
    return default_value;
  }
  return static_cast<uint32_t>(value);
}

uint32_t InRangeCastU32(int32_t value, uint32_t default_value) {
  // A negative int32 has no uint32 meaning here, so `default_value` replaces it rather than
  // wrapping.
  if (value < 0) {
    LOG(WARNING) << "value " << value << " out of range";
    return default_value;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace snagwell

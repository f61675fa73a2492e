// Conversions every minidump writer uses: 32-bit minidump time, UTF-8 to UTF-16 (with a
// warning for invalid input), fixed-size UTF-16 fields and narrowing to 32 bits.

#ifndef CRASH_MINIDUMP_MINIDUMP_WRITER_UTIL_H_
#define CRASH_MINIDUMP_MINIDUMP_WRITER_UTIL_H_

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>

namespace snagwell {

// Stores the low 32 bits of `t`; a value of 2^32 or more (a negative one included) also
// logs "timestamp <t> out of range".
void TimeToMinidumpTime(int64_t t, uint32_t* minidump_time);

// Converts, invalid sequences becoming U+FFFD with the warning "string <s> cannot be
// converted to UTF-16 losslessly".
std::u16string SafeUtf8ToUtf16(const std::string& utf8);

// Fills all `units` of `field`: the converted text cut (with a warning) or padded with 0 to
// units - 1, then a final 0.
void AssignUtf8ToUtf16(char16_t* field, size_t units, const std::string& utf8);

// `value`, or `default_value` with the warning "value <v> out of range" when it does not fit
// 32 bits (or is negative).
uint32_t InRangeCastU32(uint64_t value, uint32_t default_value);
uint32_t InRangeCastU32(int32_t value, uint32_t default_value);

}  // namespace snagwell

#endif  // CRASH_MINIDUMP_MINIDUMP_WRITER_UTIL_H_

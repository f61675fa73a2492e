// UUID: the 16-byte identity of a report and of a client installation, in its in-memory
// layout (32-bit, 16-bit and 16-bit little-endian fields, then 8 bytes). The all-zero UUID is
// the empty value. The report database adds the text form and random generation to this
// one type; snapshots and minidumps carry it as its 16 bytes.
//
// A plain value; any thread.

#ifndef CRASH_UTIL_MISC_UUID_H_
#define CRASH_UTIL_MISC_UUID_H_

#include <stdint.h>
#include <string.h>

namespace snagwell {

struct UUID {
  uint32_t data_1 = 0;
  uint16_t data_2 = 0;
  uint16_t data_3 = 0;
  uint8_t data_4[2] = {};
  uint8_t data_5[6] = {};

  bool IsZero() const {
    static constexpr uint8_t kZero[16] = {};
    return memcmp(this, kZero, sizeof(kZero)) == 0;
  }
  bool operator==(const UUID& other) const { return memcmp(this, &other, 16) == 0; }
  bool operator!=(const UUID& other) const { return !(*this == other); }
};
static_assert(sizeof(UUID) == 16, "UUID is 16 bytes");

}  // namespace snagwell

#endif  // CRASH_UTIL_MISC_UUID_H_

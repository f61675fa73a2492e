// UUID: the 16-byte identity of a report and of a client installation, in its in-memory
// layout (32-bit, 16-bit and 16-bit little-endian fields, then 8 bytes). The all-zero UUID is
// the empty value. The text form is the 36-character lower-case
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", whose groups are numbers (the first group's last
// two digits give the byte at offset 0); new UUIDs are random version-4, variant-1 ones.
//
//   UUID id;
//   id.InitializeWithNew();
//   std::wstring name = id.ToWString() + L".dmp";
//
// A plain value; any thread.

#ifndef CRASH_UTIL_MISC_UUID_H_
#define CRASH_UTIL_MISC_UUID_H_

#include <stdint.h>
#include <string.h>

#include <string>
#include <string_view>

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

  // A version-4, variant-1 UUID from the cryptographic random source.
  void InitializeWithNew();
  // Parses the 36-character text form; false leaves the value unchanged.
  bool InitializeFromString(std::string_view text);
  bool InitializeFromString(std::wstring_view text);
  // The 36-character lower-case text form.
  std::string ToString() const;
  // The same text in UTF-16, for file names.
  std::wstring ToWString() const;
};
static_assert(sizeof(UUID) == 16, "UUID is 16 bytes");

}  // namespace snagwell

#endif  // CRASH_UTIL_MISC_UUID_H_

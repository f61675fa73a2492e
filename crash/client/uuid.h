// File: crash/client/uuid.h
//
// UUID: the 16-byte identifier of reports and of the client installation (data 1, 2 and 3
// little-endian, then 8 bytes), with its 36-character lower-case text form
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" and random version-4 generation.
//
//   UUID id;
//   id.InitializeWithNew();
//   std::wstring name = id.ToWString() + L".dmp";
//
// A plain value.

#ifndef CRASH_CLIENT_UUID_H_
#define CRASH_CLIENT_UUID_H_

#include <stdint.h>

#include <string>
#include <string_view>

namespace snagwell {

#pragma pack(push, 1)
struct UUID {
  uint32_t data_1;
  uint16_t data_2;
  uint16_t data_3;
  uint8_t data_4[2];
  uint8_t data_5[6];

  // A version-4, variant-1 UUID from the cryptographic random source.
  void InitializeWithNew();
  // Parses the 36-character text form; false leaves the value unchanged.
  bool InitializeFromString(std::wstring_view text);
  bool InitializeFromString(std::string_view text);
  // The 36-character lower-case text form (UuidText).
  std::string ToString() const;
  // The same text in UTF-16, for file names (UuidWideText).
  std::wstring ToWString() const;
  bool IsZero() const;

  bool operator==(const UUID& other) const;
  bool operator!=(const UUID& other) const { return !(*this == other); }
};
#pragma pack(pop)

static_assert(sizeof(UUID) == 16);

// A zeroed UUID (the empty value).
inline UUID ZeroUuid() { return UUID{}; }

}  // namespace snagwell

#endif  // CRASH_CLIENT_UUID_H_

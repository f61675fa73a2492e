// File: crash/client/snagwell_info.h
//
// The library-info record: every module that links the crash library carries one in its
// own PE section "SNGWinfo", so that a crash handler reading the module from outside finds
// the client's options and where its annotations, extra memory ranges and user-data streams
// lie. The record is a memory format shared between processes of both widths: 40 bytes in
// the 32-bit layout, 56 bytes in the 64-bit one, little-endian, fields at fixed offsets.
//
//   snagwell::GetSnagwellInfo()->set_simple_annotations(&dictionary);
//
// The program's own record is written during start-up (annotation addresses) and read by
// other processes; address fields are written with single aligned stores.

#ifndef CRASH_CLIENT_SNAGWELL_INFO_H_
#define CRASH_CLIENT_SNAGWELL_INFO_H_

#include <stddef.h>
#include <stdint.h>

namespace snagwell {

// "SnGw" as a multi-character constant (first character in the most significant byte).
inline constexpr uint32_t kSnagwellInfoSignature = 0x536E4777;
inline constexpr uint32_t kSnagwellInfoVersion = 1;
// The section that holds the record (at most 8 characters, the PE limit).
inline constexpr char kSnagwellInfoSectionName[] = "SNGWinfo";

// A per-module client option: 0 unset, 1 enabled, 2 disabled.
enum class TriState : uint8_t { kUnset = 0, kEnabled = 1, kDisabled = 2 };

// The record in the layout of a process whose addresses are `Pointer` wide.
template <class Pointer>
struct SnagwellInfoLayout {
  uint32_t signature;
  uint32_t size;  // Bytes of the record as its writer built it.
  uint32_t version;
  uint32_t indirect_memory_cap;
  uint32_t reserved;
  uint8_t capture_on_crash;        // TriState
  uint8_t reserved_option;         // TriState
  uint8_t gather_indirect_memory;  // TriState
  uint8_t reserved2;
  Pointer extra_memory_ranges;
  Pointer simple_annotations;
  Pointer user_data_minidump_stream_head;
  Pointer annotations_list;
};

#pragma pack(push, 4)
using SnagwellInfo32 = SnagwellInfoLayout<uint32_t>;
#pragma pack(pop)
using SnagwellInfo64 = SnagwellInfoLayout<uint64_t>;

static_assert(sizeof(SnagwellInfo32) == 40);
static_assert(sizeof(SnagwellInfo64) == 56);
static_assert(offsetof(SnagwellInfo32, extra_memory_ranges) == 24);
static_assert(offsetof(SnagwellInfo32, annotations_list) == 36);
static_assert(offsetof(SnagwellInfo64, extra_memory_ranges) == 24);
static_assert(offsetof(SnagwellInfo64, simple_annotations) == 32);
static_assert(offsetof(SnagwellInfo64, annotations_list) == 48);

// The record of this module, in its "SNGWinfo" section.
SnagwellInfo64* GetSnagwellInfo();

}  // namespace snagwell

#endif  // CRASH_CLIENT_SNAGWELL_INFO_H_

// File: crash/util/misc/minidump_layout.h
//
// The minidump file's frame as the published format lays it out (little-endian, 4-byte
// packed): the header, the stream directory, the stream types this library writes, and the
// thread and memory records that locate the captured memory. The minidump writers build on
// these (crash/minidump/minidump_format.h holds the rest of the records); the report
// database reads them to judge whether a dump it finds is whole. Only layouts live here.

#ifndef CRASH_UTIL_MISC_MINIDUMP_LAYOUT_H_
#define CRASH_UTIL_MISC_MINIDUMP_LAYOUT_H_

#include <stdint.h>

namespace snagwell {

using RVA = uint32_t;
using RVA64 = uint64_t;

inline constexpr uint32_t kMinidumpSignature = 0x504D444D;  // "MDMP"
inline constexpr uint32_t kMinidumpVersion = 0x0000A793;

enum MinidumpStreamType : uint32_t {
  kMinidumpStreamTypeThreadList = 3,
  kMinidumpStreamTypeModuleList = 4,
  kMinidumpStreamTypeMemoryList = 5,
  kMinidumpStreamTypeException = 6,
  kMinidumpStreamTypeSystemInfo = 7,
  kMinidumpStreamTypeHandleData = 12,
  kMinidumpStreamTypeUnloadedModuleList = 14,
  kMinidumpStreamTypeMiscInfo = 15,
  kMinidumpStreamTypeMemoryInfoList = 16,
  kMinidumpStreamTypeThreadNameList = 24,
  // The library's own information stream (the first of its range 0x53570001-0x5357FFFF).
  kMinidumpStreamTypeSnagwellInfo = 0x53570001,
};

#pragma pack(push, 4)

struct MinidumpLocationDescriptor {
  uint32_t DataSize;
  RVA Rva;
};

struct MinidumpHeader {
  uint32_t Signature;
  uint32_t Version;
  uint32_t NumberOfStreams;
  RVA StreamDirectoryRva;
  uint32_t CheckSum;
  uint32_t TimeDateStamp;
  uint64_t Flags;
};

struct MinidumpDirectory {
  uint32_t StreamType;
  MinidumpLocationDescriptor Location;
};

struct MinidumpMemoryDescriptor {
  uint64_t StartOfMemoryRange;
  MinidumpLocationDescriptor Memory;
};

struct MinidumpThread {
  uint32_t ThreadId;
  uint32_t SuspendCount;
  uint32_t PriorityClass;
  uint32_t Priority;
  uint64_t Teb;
  MinidumpMemoryDescriptor Stack;
  MinidumpLocationDescriptor ThreadContext;
};

#pragma pack(pop)

// The exception stream's fixed part: thread id, alignment, the 152-byte exception record,
// then the location of the thread's context (crash/minidump/minidump_format.h lays it out).
inline constexpr uint32_t kMinidumpExceptionStreamSize = 168;
inline constexpr uint32_t kMinidumpExceptionContextOffset = 160;

static_assert(sizeof(MinidumpHeader) == 32);
static_assert(sizeof(MinidumpDirectory) == 12);
static_assert(sizeof(MinidumpMemoryDescriptor) == 16);
static_assert(sizeof(MinidumpThread) == 48);

}  // namespace snagwell

#endif  // CRASH_UTIL_MISC_MINIDUMP_LAYOUT_H_

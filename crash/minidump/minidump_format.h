// File: crash/minidump/minidump_format.h
//
// The records of the minidump file format as this writer lays them out: the published
// Windows minidump records (little-endian, 4-byte packed) and the library's own records,
// over the file's frame (header, directory, stream types, thread and memory records) of
// crash/util/misc/minidump_layout.h, which the report database reads too. Only layouts live
// here; the writers fill them.

#ifndef CRASH_MINIDUMP_MINIDUMP_FORMAT_H_
#define CRASH_MINIDUMP_MINIDUMP_FORMAT_H_

#include <stddef.h>
#include <stdint.h>

#include "crash/util/misc/minidump_layout.h"

namespace snagwell {

// Header flag: the misc info stream carries extended-state configuration.
inline constexpr uint64_t kMinidumpWithAvxXStateContext = 0x00200000;

#pragma pack(push, 4)

// Under pack 4 the 64-bit RVA starts at offset 4, so this record is 12 bytes rather than the 16
// natural alignment would give, as the size check below confirms.
struct MinidumpLocationDescriptor64 {
  uint64_t DataSize;
  RVA64 Rva;
};

struct MinidumpThreadName {
  uint32_t ThreadId;
  RVA64 RvaOfThreadName;
};

struct MinidumpException {
  uint32_t ExceptionCode;
  uint32_t ExceptionFlags;
  uint64_t ExceptionRecord;
  uint64_t ExceptionAddress;
  uint32_t NumberParameters;
  // Explicit padding puts ExceptionInformation at offset 32, so the record is 4+4+8+8+4+4+15*8 =
  // 152 bytes whatever the packing.
  uint32_t unused_alignment;
  uint64_t ExceptionInformation[15];
};

struct MinidumpExceptionStream {
  uint32_t ThreadId;
  uint32_t alignment;
  MinidumpException ExceptionRecord;
  // ThreadContext sits at 4+4+152 = 160. It is checked against kMinidumpExceptionContextOffset
  // from the layout header, so the two headers cannot disagree.
  MinidumpLocationDescriptor ThreadContext;
};

struct MinidumpVSFixedFileInfo {
  uint32_t dwSignature;
  uint32_t dwStrucVersion;
  uint32_t dwFileVersionMS;
  uint32_t dwFileVersionLS;
  uint32_t dwProductVersionMS;
  uint32_t dwProductVersionLS;
  uint32_t dwFileFlagsMask;
  uint32_t dwFileFlags;
  uint32_t dwFileOS;
  uint32_t dwFileType;
  uint32_t dwFileSubtype;
  uint32_t dwFileDateMS;
  uint32_t dwFileDateLS;
};

// The fields sum to 8+4*4+52+2*8+2*8 = 108 bytes with no padding. Pack 4 lets Reserved0 start at
// offset 92, which is not a multiple of 8.
struct MinidumpModule {
  uint64_t BaseOfImage;
  uint32_t SizeOfImage;
  uint32_t CheckSum;
  uint32_t TimeDateStamp;
  RVA ModuleNameRva;
  MinidumpVSFixedFileInfo VersionInfo;
  MinidumpLocationDescriptor CvRecord;
  MinidumpLocationDescriptor MiscRecord;
  uint64_t Reserved0;
  uint64_t Reserved1;
};

struct MinidumpUnloadedModule {
  uint64_t BaseOfImage;
  uint32_t SizeOfImage;
  uint32_t CheckSum;
  uint32_t TimeDateStamp;
  RVA ModuleNameRva;
};

struct MinidumpUnloadedModuleList {
  uint32_t SizeOfHeader;
  uint32_t SizeOfEntry;
  uint32_t NumberOfEntries;
};

// The fixed part is 4+16+4 = 24 bytes. Code that reads the name must look past sizeof, because the
// name is not a member.
struct MinidumpCodeViewPdb70 {
  uint32_t signature;  // "RSDS"
  uint8_t uuid[16];
  uint32_t age;
  // The PDB name and its NUL follow.
};
inline constexpr uint32_t kCodeViewPdb70Signature = 0x53445352;
inline constexpr uint32_t kCodeViewBuildIdSignature = 0x4B74454C;  // "LEtK"

// The two alignment fields hold RegionSize at offset 24 and round the record to 48 bytes. The
// layout is the same under pack 4 or natural alignment.
struct MinidumpMemoryInfo {
  uint64_t BaseAddress;
  uint64_t AllocationBase;
  uint32_t AllocationProtect;
  uint32_t __alignment1;
  uint64_t RegionSize;
  uint32_t State;
  uint32_t Protect;
  uint32_t Type;
  uint32_t __alignment2;
};

// Unlike the other list headers, NumberOfEntries is 64-bit, so this header is 4+4+8 = 16 bytes.
struct MinidumpMemoryInfoList {
  uint32_t SizeOfHeader;
  uint32_t SizeOfEntry;
  uint64_t NumberOfEntries;
};

struct MinidumpHandleDataStream {
  uint32_t SizeOfHeader;
  uint32_t SizeOfDescriptor;
  uint32_t NumberOfDescriptors;
  uint32_t Reserved;
};

// 8+4*6 = 32 bytes. TypeNameRva and ObjectNameRva are file offsets, not inline text.
struct MinidumpHandleDescriptor {
  uint64_t Handle;
  RVA TypeNameRva;
  RVA ObjectNameRva;
  uint32_t Attributes;
  uint32_t GrantedAccess;
  uint32_t HandleCount;
  uint32_t PointerCount;
};

// The union takes the size of its larger member: X86CpuInfo is 6*4 = 24 bytes, against 16 for
// OtherCpuInfo.
struct MinidumpCpuInfo {
  union {
    struct {
      uint32_t VendorId[3];
      uint32_t VersionInformation;
      uint32_t FeatureInformation;
      uint32_t AMDExtendedCpuFeatures;
    } X86CpuInfo;
    struct {
      uint64_t ProcessorFeatures[2];
    } OtherCpuInfo;
  };
};

// The fields before Cpu take 2*3+1+1+4*4+4+2+2 = 32 bytes, and the 24-byte Cpu union brings the
// total to 56.
struct MinidumpSystemInfo {
  uint16_t ProcessorArchitecture;
  uint16_t ProcessorLevel;
  uint16_t ProcessorRevision;
  uint8_t NumberOfProcessors;
  uint8_t ProductType;
  uint32_t MajorVersion;
  uint32_t MinorVersion;
  uint32_t BuildNumber;
  uint32_t PlatformId;
  RVA CSDVersionRva;
  uint16_t SuiteMask;
  uint16_t Reserved2;
  MinidumpCpuInfo Cpu;
};

struct MinidumpSystemTime {
  uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};

// 4+64+16+4+64+16+4 = 172 bytes. Each name holds 32 UTF-16 units.
struct MinidumpTimeZoneInformation {
  int32_t Bias;
  char16_t StandardName[32];
  MinidumpSystemTime StandardDate;
  int32_t StandardBias;
  char16_t DaylightName[32];
  MinidumpSystemTime DaylightDate;
  int32_t DaylightBias;
};

struct MinidumpXStateFeature {
  uint32_t Offset;
  uint32_t Size;
};

// 4+4+8 bytes of header plus 64 features of 8 bytes gives 528.
struct MinidumpXStateConfigFeatureMscInfo {
  uint32_t SizeOfInfo;
  uint32_t ContextSize;
  uint64_t EnabledFeatures;
  MinidumpXStateFeature Features[64];
};

// The fifteen 32-bit fields take 60 bytes, and with the 172-byte TimeZone BuildString lands at
// 232. The two strings add 520+80, which puts XStateData at 832. With the 528-byte XStateData and
// ProcessCookie the record ends at 1364.
struct MinidumpMiscInfo5 {
  uint32_t SizeOfInfo;
  uint32_t Flags1;
  uint32_t ProcessId;
  uint32_t ProcessCreateTime;
  uint32_t ProcessUserTime;
  uint32_t ProcessKernelTime;
  uint32_t ProcessorMaxMhz;
  uint32_t ProcessorCurrentMhz;
  uint32_t ProcessorMhzLimit;
  uint32_t ProcessorMaxIdleState;
  uint32_t ProcessorCurrentIdleState;
  uint32_t ProcessIntegrityLevel;
  uint32_t ProcessExecuteFlags;
  uint32_t ProtectedProcess;
  uint32_t TimeZoneId;
  MinidumpTimeZoneInformation TimeZone;
  char16_t BuildString[260];
  char16_t DbgBldStr[40];
  MinidumpXStateConfigFeatureMscInfo XStateData;
  uint32_t ProcessCookie;
};

// 832 is the offset of XStateData, so this size covers the record up to the extended-state data.
// The flags below are bits for Flags1 that mark which field groups are filled.
inline constexpr uint32_t kMinidumpMiscInfo4Size = 832;
inline constexpr uint32_t kMinidumpMiscInfo5Size = 1364;
inline constexpr uint32_t kMinidumpMisc1ProcessId = 0x1;
inline constexpr uint32_t kMinidumpMisc1ProcessTimes = 0x2;
inline constexpr uint32_t kMinidumpMisc1ProcessorPowerInfo = 0x4;
inline constexpr uint32_t kMinidumpMisc3Timezone = 0x40;
inline constexpr uint32_t kMinidumpMisc4Buildstring = 0x100;
inline constexpr uint32_t kMinidumpMisc5ProcessCookie = 0x200;

// The library's own information stream.
struct MinidumpSnagwellInfo {
  // 4+16+16+8+8+4+8 = 64 bytes. The reserved field moves address_mask from 52 to 56.
  uint32_t version;
  uint8_t report_id[16];
  uint8_t client_id[16];
  MinidumpLocationDescriptor simple_annotations;
  MinidumpLocationDescriptor module_list;
  uint32_t reserved;
  uint64_t address_mask;
};

struct MinidumpModuleSnagwellInfoLink {
  // Links a module by its index in the module list to the location of that module's extra record,
  // 4+8 = 12 bytes.
  uint32_t minidump_module_list_index;
  MinidumpLocationDescriptor location;
};

// A version word and three descriptors, 4+3*8 = 28 bytes.
struct MinidumpModuleSnagwellInfo {
  uint32_t version;
  MinidumpLocationDescriptor list_annotations;
  MinidumpLocationDescriptor simple_annotations;
  MinidumpLocationDescriptor annotation_objects;
};

// Key and value are both file offsets, so the entry is 8 bytes however long the strings are.
struct MinidumpSimpleStringDictionaryEntry {
  RVA key;
  RVA value;
};

// 4+2+2+4 = 12 bytes. The reserved field keeps value at offset 8.
struct MinidumpAnnotation {
  RVA name;
  uint16_t type;
  uint16_t reserved;
  RVA value;
};

#pragma pack(pop)

// These checks fix each record's size and key offsets at compile time. A changed field or packing
// fails the build instead of writing a file with a different layout.
static_assert(sizeof(MinidumpThreadName) == 12);
static_assert(sizeof(MinidumpExceptionStream) == kMinidumpExceptionStreamSize);
static_assert(offsetof(MinidumpExceptionStream, ThreadContext) == kMinidumpExceptionContextOffset);
static_assert(sizeof(MinidumpModule) == 108);
static_assert(sizeof(MinidumpUnloadedModule) == 24);
static_assert(sizeof(MinidumpCodeViewPdb70) == 24);
static_assert(sizeof(MinidumpMemoryInfo) == 48);
static_assert(sizeof(MinidumpMemoryInfoList) == 16);
static_assert(sizeof(MinidumpHandleDescriptor) == 32);
static_assert(sizeof(MinidumpSystemInfo) == 56);
static_assert(sizeof(MinidumpTimeZoneInformation) == 172);
static_assert(sizeof(MinidumpXStateConfigFeatureMscInfo) == 528);
static_assert(sizeof(MinidumpMiscInfo5) == 1364);
static_assert(offsetof(MinidumpMiscInfo5, BuildString) == 232);
static_assert(offsetof(MinidumpMiscInfo5, XStateData) == 832);
static_assert(sizeof(MinidumpSnagwellInfo) == 64);
static_assert(sizeof(MinidumpModuleSnagwellInfoLink) == 12);
static_assert(sizeof(MinidumpModuleSnagwellInfo) == 28);
static_assert(sizeof(MinidumpAnnotation) == 12);

}  // namespace snagwell

#endif  // CRASH_MINIDUMP_MINIDUMP_FORMAT_H_

/*
 * Reads a 64-bit PE image in its loaded layout. GetNTHeaders follows the DOS header's e_lfanew,
 * and RVAToAddr adds a relative address to the image base. GetDebugId uses both to walk the debug
 * directory to the first CodeView record, then copies out its GUID and age and points at its name.
 * Nothing is cached; every call reads the image again.
 */
#include "base/win/pe_image.h"

#include <cstring>

namespace base {

namespace {

constexpr uint32_t kCodeViewSignature = 0x53445352;  // "RSDS"
// Signature (4), GUID (16) and age (4) precede the name in a CodeView record.
constexpr size_t kCodeViewNameOffset = 24;
constexpr size_t kMinCodeViewSize = 28;
// The debug data directory must exist, and the optional header must be long enough to
// reach the end of its entry: offset of DataDirectory (112) + 7 entries of 8 bytes.
constexpr DWORD kDebugDirectoryIndex = IMAGE_DIRECTORY_ENTRY_DEBUG;  // 6
// 112 + 7 * 8 = 168.
constexpr WORD kMinOptionalHeaderSize = 168;

}  // namespace

const IMAGE_NT_HEADERS64* PeImage::GetNTHeaders() const {
  int32_t e_lfanew;
  // The field is copied out with memcpy instead of being read through a cast pointer into the
  // image bytes.
  std::memcpy(&e_lfanew, module_ + offsetof(IMAGE_DOS_HEADER, e_lfanew), sizeof(e_lfanew));
  return reinterpret_cast<const IMAGE_NT_HEADERS64*>(module_ + e_lfanew);
}

const void* PeImage::RVAToAddr(uint64_t rva) const {
  // Rva 0 marks an absent directory or record, and null makes callers skip it.
  if (rva == 0)
    return nullptr;
  return module_ + rva;
}

bool PeImage::GetDebugId(GUID* guid, uint32_t* age, const char** pdb_name,
                         size_t* pdb_name_length) const {
  const IMAGE_NT_HEADERS64* nt = GetNTHeaders();
  // Both checks come before DataDirectory[6] is read. With NumberOfRvaAndSizes 6, or
  // SizeOfOptionalHeader 167, the call returns false and translates no address.
  if (nt->OptionalHeader.NumberOfRvaAndSizes < kDebugDirectoryIndex + 1 ||
      nt->FileHeader.SizeOfOptionalHeader < kMinOptionalHeaderSize) {
    return false;
  }
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[kDebugDirectoryIndex];
  const auto* entries = static_cast<const IMAGE_DEBUG_DIRECTORY*>(RVAToAddr(dir.VirtualAddress));
  // IMAGE_DEBUG_DIRECTORY is 28 bytes, so a Size of 27 gives a count of 0 and the call fails.
  const size_t count = dir.Size / sizeof(IMAGE_DEBUG_DIRECTORY);
  if (!entries || count == 0)
    return false;

  for (size_t i = 0; i < count; ++i) {
    const IMAGE_DEBUG_DIRECTORY& entry = entries[i];
    // Entries of another type, and records under 28 bytes, are skipped rather than failing the
    // call, so a later entry can still match.
    if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.SizeOfData < kMinCodeViewSize)
      continue;
    const auto* record = static_cast<const uint8_t*>(RVAToAddr(entry.AddressOfRawData));
    if (!record)
      continue;
    uint32_t signature;
    std::memcpy(&signature, record, sizeof(signature));
    if (signature != kCodeViewSignature)
      continue;

    if (guid)
      std::memcpy(guid, record + 4, sizeof(GUID));
    if (age)
      std::memcpy(age, record + 20, sizeof(uint32_t));
    const char* name = reinterpret_cast<const char*>(record + kCodeViewNameOffset);
    if (pdb_name)
      *pdb_name = name;
    if (pdb_name_length)
      *pdb_name_length = strnlen(name, entry.SizeOfData - kCodeViewNameOffset);
    // The first match wins, and later CodeView records are never examined.
    return true;
  }
  return false;
}

}  // namespace base

/*
 * Reads the structures of a PE image that lies in another process's memory, through module_, a
 * range over that memory. These are the NT headers, the section table, the library-info record,
 * the CodeView record of the debug directory and the fixed version record. The NT headers and the
 * section table are read once and kept in mutable members for later lookups by the same reader.
 * The section and data-directory lookups build on those headers, and the record readers build on
 * the lookups. The 32- or 64-bit layout follows module_.Is64Bit(), and Initialize must come first.
 */
#include "crash/snapshot/win/pe_image_reader.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "crash/snapshot/win/pe_image_resource_reader.h"

namespace snagwell {
namespace {

constexpr uint32_t kCodeViewRsdsSignature = 0x53445352;  // "RSDS"
constexpr size_t kRsdsHeaderSize = 24;                   // Signature, GUID, age; the name follows.

// The start of VS_VERSIONINFO up to and including its VS_FIXEDFILEINFO.
struct VersionInfoHead {
  uint16_t length;
  uint16_t value_length;
  uint16_t type;
  wchar_t key[16];  // L"VS_VERSION_INFO" and its terminator.
  uint16_t padding;
  VS_FIXEDFILEINFO fixed;
};
// 2+2+2 bytes, 32 bytes of key and 2 of padding make 40; the 52-byte VS_FIXEDFILEINFO brings it to
// 92.
static_assert(sizeof(VersionInfoHead) == 92);

template <class NtHeaders>
constexpr size_t OptionalHeaderReach(size_t index) {
  return offsetof(decltype(NtHeaders::OptionalHeader), DataDirectory) +
         (index + 1) * sizeof(IMAGE_DATA_DIRECTORY);
}

}  // namespace

bool PEImageReader::Initialize(const ProcessMemory* memory, bool is_64_bit, uint64_t base,
                               uint64_t size, const std::string& name) {
  return module_.Initialize(memory, is_64_bit, base, size, name);
}

template <class NtHeaders>
bool PEImageReader::ReadNtHeaders(NtHeaders* headers, uint64_t* address) const {
  // The headers do not change while the process is suspended: read once, kept for every
  // later lookup. A failed read is not kept, so every caller sees its message.
  std::optional<NtHeaders>* cached;
  // The cache is chosen by the size of the headers type, which differs between the two widths.
  if constexpr (sizeof(NtHeaders) == sizeof(IMAGE_NT_HEADERS64))
    cached = &nt_headers64_;
  else
    cached = &nt_headers32_;
  if (!cached->has_value()) {
    IMAGE_DOS_HEADER dos;
    if (!module_.ReadMemory(Address(), sizeof(dos), &dos)) {
      LOG(WARNING) << "could not read dos header from " << module_.name();
      return false;
    }
    if (dos.e_magic != IMAGE_DOS_SIGNATURE) {
      LOG(WARNING) << "invalid e_magic in dos header of " << module_.name();
      return false;
    }
    // e_lfanew is taken as unsigned, so the headers are looked for at or above the image base.
    const uint64_t headers_address = Address() + static_cast<uint32_t>(dos.e_lfanew);
    NtHeaders read;
    if (!module_.ReadMemory(headers_address, sizeof(read), &read)) {
      LOG(WARNING) << "could not read nt headers from " << module_.name();
      return false;
    }
    if (read.Signature != IMAGE_NT_SIGNATURE) {
      LOG(WARNING) << "invalid signature in nt headers of " << module_.name();
      return false;
    }
    *cached = read;
    nt_headers_address_ = headers_address;
  }
  *headers = **cached;
  // Callers that need only the headers pass null.
  if (address)
    *address = nt_headers_address_;
  return true;
}

template <class NtHeaders>
bool PEImageReader::GetSectionByName(const std::string& name, IMAGE_SECTION_HEADER* section) const {
  // Section names hold at most IMAGE_SIZEOF_SHORT_NAME (8) bytes, so a longer name could never
  // match.
  if (name.size() > IMAGE_SIZEOF_SHORT_NAME) {
    LOG(WARNING) << "supplied section name too long " << name;
    return false;
  }
  NtHeaders headers;
  uint64_t headers_address;
  if (!ReadNtHeaders(&headers, &headers_address))
    return false;
  // strncmp stops after 8 bytes, so an 8-byte name that fills the field without a NUL still
  // matches.
  const auto matches = [&name](const IMAGE_SECTION_HEADER& candidate) {
    return strncmp(reinterpret_cast<const char*>(candidate.Name), name.c_str(),
                   IMAGE_SIZEOF_SHORT_NAME) == 0;
  };
  // The file header, and so the section table, is the same in both widths.
  const uint64_t first_section = headers_address + offsetof(NtHeaders, OptionalHeader) +
                                 headers.FileHeader.SizeOfOptionalHeader;
  const uint32_t count = headers.FileHeader.NumberOfSections;
  // Each section header is 40 bytes, so 5 sections make a 200-byte table.
  const uint64_t table_size = uint64_t{sizeof(*section)} * count;
  // The table is read whole only when it lies inside the image; the checks subtract before
  // comparing, so no sum can wrap.
  if (!sections_.has_value() && count != 0 && first_section >= Address() &&
      first_section - Address() <= Size() && table_size <= Size() - (first_section - Address())) {
    // The whole table in one read, kept for the module's later lookups.
    std::vector<IMAGE_SECTION_HEADER> table(count);
    // A failed read leaves sections_ empty, so a later lookup tries again.
    if (module_.ReadMemory(first_section, static_cast<size_t>(table_size), table.data()))
      sections_ = std::move(table);
  }
  // With a cached table, a name that is not found gives false without a message.
  if (sections_.has_value()) {
    for (const IMAGE_SECTION_HEADER& candidate : *sections_) {
      if (matches(candidate)) {
        *section = candidate;
        return true;
      }
    }
    return false;
  }
  // A table that leaves the image or cannot be read whole: one header at a time, up to the
  // first that cannot be read.
  for (uint32_t i = 0; i < count; ++i) {
    // The first header that cannot be read ends the search with false.
    if (!module_.ReadMemory(first_section + uint64_t{sizeof(*section)} * i, sizeof(*section),
                            section)) {
      LOG(WARNING) << "could not read section " << i << " from " << module_.name();
      return false;
    }
    if (matches(*section))
      return true;
  }
  return false;
}

// Both widths are instantiated here, where the templates are defined.
template bool PEImageReader::ReadNtHeaders(IMAGE_NT_HEADERS32*, uint64_t*) const;
template bool PEImageReader::ReadNtHeaders(IMAGE_NT_HEADERS64*, uint64_t*) const;
template bool PEImageReader::GetSectionByName<IMAGE_NT_HEADERS32>(const std::string&,
                                                                  IMAGE_SECTION_HEADER*) const;
template bool PEImageReader::GetSectionByName<IMAGE_NT_HEADERS64>(const std::string&,
                                                                  IMAGE_SECTION_HEADER*) const;

bool PEImageReader::GetSectionByNameAnyWidth(const std::string& name,
                                             IMAGE_SECTION_HEADER* section) const {
  return module_.Is64Bit() ? GetSectionByName<IMAGE_NT_HEADERS64>(name, section)
                           : GetSectionByName<IMAGE_NT_HEADERS32>(name, section);
}

bool PEImageReader::GetSnagwellInfoSection(uint64_t* address, uint64_t* size) const {
  IMAGE_SECTION_HEADER section;
  if (!GetSectionByNameAnyWidth(kSnagwellInfoSectionName, &section))
    return false;
  // A section under 8 bytes is rejected with a warning.
  if (section.Misc.VirtualSize < 8) {
    LOG(WARNING) << "small snagwell info section size " << section.Misc.VirtualSize << ", "
                 << module_.name();
    return false;
  }
  // The reported size is capped at the record size of the module's width: a 0x1000-byte section in
  // a 64-bit module gives sizeof(SnagwellInfo64).
  const uint64_t cap = module_.Is64Bit() ? sizeof(SnagwellInfo64) : sizeof(SnagwellInfo32);
  *address = Address() + section.VirtualAddress;
  *size = section.Misc.VirtualSize < cap ? section.Misc.VirtualSize : cap;
  return true;
}

template <class Info>
bool PEImageReader::ReadSnagwellInfo(Info* info) const {
  IMAGE_SECTION_HEADER section;
  if (!GetSectionByNameAnyWidth(kSnagwellInfoSectionName, &section))
    return false;
  const uint32_t virtual_size = section.Misc.VirtualSize;
  if (virtual_size < 8) {
    LOG(WARNING) << "small snagwell info section size " << virtual_size << ", " << module_.name();
    return false;
  }
  constexpr uint32_t kCap = sizeof(Info);
  // The smaller of section and record, so a section shorter than Info is read only as far as it
  // goes.
  const uint32_t read_size = virtual_size < kCap ? virtual_size : kCap;
  // Zeroed first, so any bytes past a short read stay zero.
  memset(info, 0, sizeof(*info));
  if (!module_.ReadMemory(Address() + section.VirtualAddress, read_size, info)) {
    LOG(WARNING) << "could not read snagwell info from " << module_.name();
    return false;
  }
  // Bytes past the record's own size are cleared when that size is below both the read size and
  // the cap. For example, with a cap of 0x80, a 0x80-byte read and an info->size of 0x40, bytes
  // 0x40 to 0x80 are cleared.
  if (info->size < kCap && info->size < read_size)
    memset(reinterpret_cast<char*>(info) + info->size, 0, kCap - info->size);
  // Formats the signature in hex and the version into one message, and returns false for the
  // caller to pass on.
  auto unexpected = [&]() {
    char text[80];
    snprintf(text, sizeof(text), "unexpected snagwell info signature 0x%x, version %u in ",
             info->signature, info->version);
    LOG(WARNING) << text << module_.name();
    return false;
  };
  if (info->signature != kSnagwellInfoSignature)
    return unexpected();
  // Before the version: a record larger than its section was not read far enough to have
  // one.
  if (virtual_size < info->size) {
    LOG(WARNING) << "snagwell info struct size " << info->size << " large for section size "
                 << virtual_size << " in " << module_.name();
    return false;
  }
  if (info->version != kSnagwellInfoVersion)
    return unexpected();
  // A larger record is still accepted; only its first sizeof(Info) bytes were read.
  if (info->size > kCap) {
    LOG(INFO) << "large snagwell info size " << info->size << ", " << module_.name();
  }
  return true;
}

bool PEImageReader::GetSnagwellInfo32(SnagwellInfo32* info) const {
  return ReadSnagwellInfo(info);
}

bool PEImageReader::GetSnagwellInfo64(SnagwellInfo64* info) const {
  return ReadSnagwellInfo(info);
}

template <class NtHeaders>
bool PEImageReader::ImageDataDirectoryEntryT(size_t index, IMAGE_DATA_DIRECTORY* entry) const {
  NtHeaders headers;
  if (!ReadNtHeaders(&headers, nullptr))
    return false;
  // Both the optional header size and NumberOfRvaAndSizes must reach entry `index`; if either
  // falls short, there is no entry.
  if (headers.FileHeader.SizeOfOptionalHeader < OptionalHeaderReach<NtHeaders>(index) ||
      headers.OptionalHeader.NumberOfRvaAndSizes < index + 1) {
    return false;
  }
  *entry = headers.OptionalHeader.DataDirectory[index];
  // A zero address or a zero size means the directory is absent.
  return entry->VirtualAddress != 0 && entry->Size != 0;
}

bool PEImageReader::ImageDataDirectoryEntry(size_t index, IMAGE_DATA_DIRECTORY* entry) const {
  return module_.Is64Bit() ? ImageDataDirectoryEntryT<IMAGE_NT_HEADERS64>(index, entry)
                           : ImageDataDirectoryEntryT<IMAGE_NT_HEADERS32>(index, entry);
}

bool PEImageReader::DebugDirectoryInformation(GUID* uuid, uint32_t* age,
                                              std::string* pdbname) const {
  IMAGE_DATA_DIRECTORY directory;
  if (!ImageDataDirectoryEntry(IMAGE_DIRECTORY_ENTRY_DEBUG, &directory))
    return false;
  // The size must be a whole number of 28-byte entries: 56 gives 2 entries, and 60 is rejected.
  if (directory.Size % sizeof(IMAGE_DEBUG_DIRECTORY) != 0)
    return false;
  size_t entries = directory.Size / sizeof(IMAGE_DEBUG_DIRECTORY);
  if (entries > kMaxDebugDirectoryEntries) {
    LOG(WARNING) << "debug directory of " << entries << " entries in " << module_.name()
                 << " cut at " << kMaxDebugDirectoryEntries;
    entries = kMaxDebugDirectoryEntries;
  }
  // The first CodeView entry holding an RSDS record gives the result; the others are passed over.
  for (size_t k = 0; k < entries; ++k) {
    IMAGE_DEBUG_DIRECTORY entry;
    if (!module_.ReadMemory(Address() + directory.VirtualAddress + k * sizeof(entry), sizeof(entry),
                            &entry)) {
      LOG(WARNING) << "could not read data directory from " << module_.name();
      return false;
    }
    if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.AddressOfRawData == 0)
      continue;
    // The record needs at least the 24-byte header plus 4 bytes of name.
    if (entry.SizeOfData < kRsdsHeaderSize + 4) {
      LOG(WARNING) << "CodeView debug entry of unexpected size in " << module_.name();
      continue;
    }
    // The name is text up to its NUL inside the record, read at most kMaxPdbNameLength
    // bytes (plus its terminator) far.
    size_t record_size = entry.SizeOfData;
    const size_t record_cap = kRsdsHeaderSize + kMaxPdbNameLength + 1;
    // A longer record is read only as far as the cap.
    if (record_size > record_cap)
      record_size = record_cap;
    std::vector<uint8_t> record(record_size);
    if (!module_.ReadMemory(Address() + entry.AddressOfRawData, record_size, record.data())) {
      LOG(WARNING) << "could not read debug directory from " << module_.name();
      // An unreadable record ends the search with false instead of moving on to later entries.
      return false;
    }
    uint32_t signature;
    memcpy(&signature, record.data(), sizeof(signature));
    if (signature != kCodeViewRsdsSignature) {
      LOG(WARNING) << "encountered non-7.0 CodeView debug record in " << module_.name();
      continue;
    }
    // The GUID follows the 4-byte signature, and the age sits at offset 20.
    memcpy(uuid, record.data() + 4, sizeof(*uuid));
    memcpy(age, record.data() + 20, sizeof(*age));
    const char* name = reinterpret_cast<const char*>(record.data() + kRsdsHeaderSize);
    const size_t room = record_size - kRsdsHeaderSize;
    // The NUL is searched for only within the bytes that were read.
    const void* nul = memchr(name, '\0', room);
    if (nul) {
      pdbname->assign(name, static_cast<const char*>(nul) - name);
    } else {
      // With no NUL the text is kept to kMaxPdbNameLength: a record read at the cap has
      // kMaxPdbNameLength + 1 name bytes, and the last one is dropped.
      const size_t kept = room < kMaxPdbNameLength ? room : kMaxPdbNameLength;
      LOG(WARNING) << "unterminated PDB name in " << module_.name() << " cut at " << kept
                   << " bytes";
      pdbname->assign(name, kept);
    }
    return true;
  }
  return false;
}

bool PEImageReader::VSFixedFileInfo(VS_FIXEDFILEINFO* info) const {
  IMAGE_DATA_DIRECTORY directory;
  if (!ImageDataDirectoryEntry(IMAGE_DIRECTORY_ENTRY_RESOURCE, &directory))
    return false;
  PEImageResourceReader resources;
  if (!resources.Initialize(module_, directory))
    return false;
  uint64_t address;
  uint64_t size;
  if (!resources.FindResourceByID(16 /* RT_VERSION */, 1 /* VS_VERSION_INFO */, 0, &address, &size,
                                  nullptr)) {
    return false;
  }
  // A resource smaller than the 92-byte head cannot hold the fixed record.
  if (size < sizeof(VersionInfoHead)) {
    LOG(WARNING) << "version info size " << size << " too small for structure of size "
                 << sizeof(VersionInfoHead) << " in " << module_.name();
    return false;
  }
  VersionInfoHead head;
  if (!module_.ReadMemory(address, sizeof(head), &head)) {
    LOG(WARNING) << "could not read version info from " << module_.name();
    return false;
  }
  // The head must claim at least its own 92 bytes, a value of exactly one 52-byte
  // VS_FIXEDFILEINFO, type 0, and the exact key with its terminator.
  if (head.length < sizeof(head) || head.value_length != sizeof(VS_FIXEDFILEINFO) ||
      head.type != 0 || memcmp(head.key, L"VS_VERSION_INFO", sizeof(head.key)) != 0) {
    LOG(WARNING) << "unexpected VS_VERSIONINFO in " << module_.name();
    return false;
  }
  // A structure version of 0x00010000 is version 1.0.
  if (head.fixed.dwSignature != VS_FFI_SIGNATURE || head.fixed.dwStrucVersion != 0x00010000) {
    LOG(WARNING) << "unexpected VS_FIXEDFILEINFO in " << module_.name();
    return false;
  }
  *info = head.fixed;
  // Only the flags the mask declares valid are kept: flags 0x3F under mask 0x01 give 0x01.
  info->dwFileFlags &= info->dwFileFlagsMask;
  return true;
}

}  // namespace snagwell

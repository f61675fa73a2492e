// File: crash/snapshot/win/pe_image_reader.h
//
// PEImageReader: reads the headers, sections, CodeView debug record, version resource and
// library-info record of a module image mapped in another process, without loading
// anything. Every read is confined to the module's address range, so a damaged or hostile
// image yields a warning and false, never a read elsewhere; the debug-directory walk and the
// PDB file name are capped (kMaxDebugDirectoryEntries, kMaxPdbNameLength).
//
//   snagwell::PEImageReader image;
//   if (image.Initialize(&memory, /*is_64_bit=*/true, base, size, "C:\\...\\brelto.dll")) {
//     GUID uuid; uint32_t age; std::string pdb;
//     if (image.DebugDirectoryInformation(&uuid, &age, &pdb)) ...
//   }
//
// The width of the image is the width of the process. The NT headers and the section table
// are read once (the table in one read) and kept: the image must not change while a reader
// is in use, as it does not in a suspended process. One thread at a time.

#ifndef CRASH_SNAPSHOT_WIN_PE_IMAGE_READER_H_
#define CRASH_SNAPSHOT_WIN_PE_IMAGE_READER_H_

#include <windows.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "crash/client/snagwell_info.h"
#include "crash/snapshot/win/process_subrange_reader.h"

namespace snagwell {

class PEImageReader {
 public:
  // Debug-directory entries looked at; a longer directory is cut with a warning.
  static constexpr size_t kMaxDebugDirectoryEntries = 1024;
  // Bytes of a PDB file name read; a longer name (or one without a terminator) is cut with
  // a warning.
  static constexpr size_t kMaxPdbNameLength = 4096;

  PEImageReader() = default;
  PEImageReader(const PEImageReader&) = delete;
  PEImageReader& operator=(const PEImageReader&) = delete;

  // A reader over the image at [base, base + size) of `memory` (borrowed), named `name`
  // (the module path in UTF-8) in messages.
  bool Initialize(const ProcessMemory* memory, bool is_64_bit, uint64_t base, uint64_t size,
                  const std::string& name);

  uint64_t Address() const { return module_.Base(); }
  uint64_t Size() const { return module_.Size(); }
  const ProcessSubrangeReader& module_reader() const { return module_; }

  // The "SNGWinfo" section: its address and the smaller of its virtual size and the
  // record's size in the image's width. False (silently) when there is none.
  bool GetSnagwellInfoSection(uint64_t* address, uint64_t* size) const;
  // The validated library-info record of the image, of that width; the bytes a shorter
  // record lacks read as zero.
  bool GetSnagwellInfo32(SnagwellInfo32* info) const;
  bool GetSnagwellInfo64(SnagwellInfo64* info) const;

  // The PDB 7.0 ("RSDS") CodeView record: GUID in its stored byte order, age and PDB name.
  bool DebugDirectoryInformation(GUID* uuid, uint32_t* age, std::string* pdbname) const;

  // The fixed version record of the image's version resource, its file flags reduced to
  // the flags mask.
  bool VSFixedFileInfo(VS_FIXEDFILEINFO* info) const;

  // The NT headers of type IMAGE_NT_HEADERS32 or IMAGE_NT_HEADERS64, and optionally their
  // address.
  template <class NtHeaders>
  bool ReadNtHeaders(NtHeaders* headers, uint64_t* address) const;

  // The section header named `name` (at most 8 characters, compared as strncmp over 8).
  template <class NtHeaders>
  bool GetSectionByName(const std::string& name, IMAGE_SECTION_HEADER* section) const;

  // The data-directory entry `index` when the optional header reaches it and it is not
  // empty.
  bool ImageDataDirectoryEntry(size_t index, IMAGE_DATA_DIRECTORY* entry) const;

 private:
  template <class NtHeaders>
  bool ImageDataDirectoryEntryT(size_t index, IMAGE_DATA_DIRECTORY* entry) const;
  bool GetSectionByNameAnyWidth(const std::string& name, IMAGE_SECTION_HEADER* section) const;
  template <class Info>
  bool ReadSnagwellInfo(Info* info) const;

  ProcessSubrangeReader module_;
  // What the lookups read once and keep: the NT headers (in the width asked for), their
  // address, and the section table.
  mutable std::optional<IMAGE_NT_HEADERS32> nt_headers32_;
  mutable std::optional<IMAGE_NT_HEADERS64> nt_headers64_;
  mutable uint64_t nt_headers_address_ = 0;
  mutable std::optional<std::vector<IMAGE_SECTION_HEADER>> sections_;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_WIN_PE_IMAGE_READER_H_

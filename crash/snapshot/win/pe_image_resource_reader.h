// PEImageResourceReader: finds a resource in the resource section of a module image in
// another process, by type, name and language, as the system's resource loader would
// choose it. Reads stay inside the resource data-directory range.
//
//   snagwell::PEImageResourceReader resources;
//   if (resources.Initialize(image.module_reader(), resource_directory) &&
//       resources.FindResourceByID(16, 1, 0, &address, &size, nullptr)) ...
//
// One thread at a time.

#ifndef CRASH_SNAPSHOT_WIN_PE_IMAGE_RESOURCE_READER_H_
#define CRASH_SNAPSHOT_WIN_PE_IMAGE_RESOURCE_READER_H_

#include <windows.h>
#include <stdint.h>

#include <vector>

#include "crash/snapshot/win/process_subrange_reader.h"

namespace snagwell {

class PEImageResourceReader {
 public:
  PEImageResourceReader() = default;
  PEImageResourceReader(const PEImageResourceReader&) = delete;
  PEImageResourceReader& operator=(const PEImageResourceReader&) = delete;

  // A reader over the resource data of the image that `module_reader` covers, named
  // "<module name> resources".
  bool Initialize(const ProcessSubrangeReader& module_reader,
                  const IMAGE_DATA_DIRECTORY& resources_directory_entry);

  // The resource of `type`, `name` and `language` (0: the system's language choice): its
  // address and size in the process, and optionally its code page.
  bool FindResourceByID(uint16_t type, uint16_t name, uint16_t language, uint64_t* address,
                        uint64_t* size, uint32_t* code_page) const;

  // The candidate languages tried for `language`, in order (exposed for tests).
  static std::vector<uint16_t> LanguageCandidates(uint16_t language);

 private:
  // The offset of the entry for `id` in the directory at `offset`, 0 when absent or of the
  // wrong kind.
  uint32_t GetEntryFromResourceDirectoryByID(uint32_t offset, uint16_t id,
                                             bool want_subdirectory) const;
  uint32_t GetEntryFromResourceDirectoryByLanguage(uint32_t offset, uint16_t language) const;
  bool ReadResourceDirectory(uint32_t offset, IMAGE_RESOURCE_DIRECTORY* directory,
                             std::vector<IMAGE_RESOURCE_DIRECTORY_ENTRY>* named_entries,
                             std::vector<IMAGE_RESOURCE_DIRECTORY_ENTRY>* id_entries) const;

  ProcessSubrangeReader resources_;
  uint64_t module_base_ = 0;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_WIN_PE_IMAGE_RESOURCE_READER_H_

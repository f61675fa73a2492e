/*
 * Locates a resource's bytes in another process's module by walking the resource directory tree
 * through three levels: type ID, then name ID, then language. Initialize must run first: it
 * records the module base and limits every later read to the resource data-directory range.
 * FindResourceByID descends with GetEntryFromResourceDirectoryByID twice and
 * GetEntryFromResourceDirectoryByLanguage once, and each reads one directory through
 * ReadResourceDirectory. A zero offset from any step ends the search with false. The language step
 * tries the list from LanguageCandidates in order, then falls back to the directory's first entry.
 */
#include "crash/snapshot/win/pe_image_resource_reader.h"

#include "base/logging.h"

namespace snagwell {
namespace {

// In an entry's Name, this bit marks a string name rather than an ID. In OffsetToData, it marks a
// subdirectory rather than a data entry.
constexpr uint32_t kHighBit = 0x80000000;

// Keeps the low 10 bits. For example, 0x0407 gives 0x007.
uint16_t PrimaryLanguage(uint16_t language) {
  return language & 0x3ff;
}

// The language, then its primary part alone when it has a sublanguage.
void AddWithPrimary(uint16_t language, std::vector<uint16_t>* candidates) {
  candidates->push_back(language);
  // Only values with bits above the low 10 have a separate primary part. 0x0407 adds 0x407 then
  // 0x007, while 0x0009 adds 0x009 alone.
  if (language >= 0x400)
    candidates->push_back(PrimaryLanguage(language));
}

}  // namespace

bool PEImageResourceReader::Initialize(const ProcessSubrangeReader& module_reader,
                                       const IMAGE_DATA_DIRECTORY& resources_directory_entry) {
  // Kept apart from the resource range because data entries give addresses relative to the module,
  // not to the resource directory.
  module_base_ = module_reader.Base();
  return resources_.InitializeSubrange(module_reader,
                                       module_base_ + resources_directory_entry.VirtualAddress,
                                       resources_directory_entry.Size, "resources");
}

// static
std::vector<uint16_t> PEImageResourceReader::LanguageCandidates(uint16_t language) {
  std::vector<uint16_t> candidates;
  // A language with a primary part is tried as given. One whose primary part is zero is replaced
  // by the thread, user and system locales' languages.
  if (PrimaryLanguage(language) != 0) {
    AddWithPrimary(language, &candidates);
  } else {
    // Only 0x800 skips the thread and user locales.
    if (language != 0x800) {
      AddWithPrimary(LANGIDFROMLCID(::GetThreadLocale()), &candidates);
      AddWithPrimary(LANGIDFROMLCID(::GetUserDefaultLCID()), &candidates);
    }
    // Only 0x400 skips the system locale, so plain 0 tries all three locales.
    if (language != 0x400)
      AddWithPrimary(LANGIDFROMLCID(::GetSystemDefaultLCID()), &candidates);
  }
  // Every list ends with 0 then 0x409. For 0x0407 the list is 0x407, 0x007, 0, 0x409. Duplicates
  // are kept and only cost a repeated scan.
  candidates.push_back(0);
  candidates.push_back(0x409);
  return candidates;
}

bool PEImageResourceReader::ReadResourceDirectory(
    uint32_t offset, IMAGE_RESOURCE_DIRECTORY* directory,
    std::vector<IMAGE_RESOURCE_DIRECTORY_ENTRY>* named_entries,
    std::vector<IMAGE_RESOURCE_DIRECTORY_ENTRY>* id_entries) const {
  // Directory offsets are relative to the start of the resource range, not the module.
  const uint64_t address = resources_.Base() + offset;
  if (!resources_.ReadMemory(address, sizeof(*directory), directory)) {
    LOG(WARNING) << "could not read resource directory from " << resources_.name();
    return false;
  }
  // The entry array follows the fixed header directly, with all named entries first and ID entries
  // after them.
  const uint64_t entries = address + sizeof(*directory);
  if (named_entries) {
    named_entries->resize(directory->NumberOfNamedEntries);
    if (!named_entries->empty() &&
        !resources_.ReadMemory(entries,
                               named_entries->size() * sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY),
                               named_entries->data())) {
      LOG(WARNING) << "could not read resource directory named entries from " << resources_.name();
      return false;
    }
  }
  if (id_entries) {
    id_entries->resize(directory->NumberOfIdEntries);
    // Widened before multiplying so the count times the entry size cannot wrap. With 2 named
    // entries of 8 bytes each, ID entries start 16 bytes past the header.
    const uint64_t first_id = entries + uint64_t{directory->NumberOfNamedEntries} *
                                            sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY);
    if (!id_entries->empty() &&
        !resources_.ReadMemory(first_id,
                               id_entries->size() * sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY),
                               id_entries->data())) {
      LOG(WARNING) << "could not read resource directory ID entries from " << resources_.name();
      return false;
    }
  }
  return true;
}

uint32_t PEImageResourceReader::GetEntryFromResourceDirectoryByID(uint32_t offset, uint16_t id,
                                                                  bool want_subdirectory) const {
  IMAGE_RESOURCE_DIRECTORY directory;
  std::vector<IMAGE_RESOURCE_DIRECTORY_ENTRY> entries;
  // The named entries are not read here, since only numeric IDs are searched.
  if (!ReadResourceDirectory(offset, &directory, nullptr, &entries))
    return 0;
  for (const IMAGE_RESOURCE_DIRECTORY_ENTRY& entry : entries) {
    // Named entries are skipped. An ID is compared through its low 16 bits, and the first match
    // decides.
    if ((entry.Name & kHighBit) || (entry.Name & 0xffff) != id)
      continue;
    const bool is_subdirectory = (entry.OffsetToData & kHighBit) != 0;
    // Finding the ID at the wrong level is treated as absent: the search stops with 0 instead of
    // trying a later entry.
    if (is_subdirectory != want_subdirectory) {
      LOG(WARNING) << "expected " << (want_subdirectory ? "" : "non-") << "directory for entry id "
                   << id << " in " << resources_.name();
      return 0;
    }
    // The flag bit is cleared, so the result is a plain offset that can be passed back into
    // ReadResourceDirectory.
    return entry.OffsetToData & ~kHighBit;
  }
  return 0;
}

uint32_t PEImageResourceReader::GetEntryFromResourceDirectoryByLanguage(uint32_t offset,
                                                                        uint16_t language) const {
  IMAGE_RESOURCE_DIRECTORY directory;
  std::vector<IMAGE_RESOURCE_DIRECTORY_ENTRY> entries;
  if (!ReadResourceDirectory(offset, &directory, nullptr, &entries) || entries.empty())
    return 0;
  // Candidates take priority over entry order: every entry is scanned for the first candidate
  // before the second is tried.
  for (uint16_t candidate : LanguageCandidates(language)) {
    for (const IMAGE_RESOURCE_DIRECTORY_ENTRY& entry : entries) {
      if ((entry.Name & kHighBit) || (entry.Name & 0xffff) != candidate)
        continue;
      if (entry.OffsetToData & kHighBit) {
        LOG(WARNING) << "expected non-directory for entry language " << candidate << " in "
                     << resources_.name();
        return 0;
      }
      return entry.OffsetToData;
    }
  }
  // When no candidate matches, the first listed entry is used, so any non-empty language directory
  // yields some data entry.
  if (entries[0].OffsetToData & kHighBit) {
    LOG(WARNING) << "expected non-directory for entry in " << resources_.name();
    return 0;
  }
  return entries[0].OffsetToData;
}

bool PEImageResourceReader::FindResourceByID(uint16_t type, uint16_t name, uint16_t language,
                                             uint64_t* address, uint64_t* size,
                                             uint32_t* code_page) const {
  // The root directory sits at offset 0 in the resource range.
  const uint32_t type_directory = GetEntryFromResourceDirectoryByID(0, type, true);
  if (!type_directory)
    return false;
  const uint32_t name_directory = GetEntryFromResourceDirectoryByID(type_directory, name, true);
  if (!name_directory)
    return false;
  const uint32_t data_offset = GetEntryFromResourceDirectoryByLanguage(name_directory, language);
  if (!data_offset)
    return false;
  IMAGE_RESOURCE_DATA_ENTRY data;
  if (!resources_.ReadMemory(resources_.Base() + data_offset, sizeof(data), &data)) {
    LOG(WARNING) << "could not read resource data entry from " << resources_.name();
    return false;
  }
  *address = module_base_ + data.OffsetToData;
  *size = data.Size;
  if (code_page)
    *code_page = data.CodePage;
  return true;
}

}  // namespace snagwell

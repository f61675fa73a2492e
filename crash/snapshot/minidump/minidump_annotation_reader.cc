/*
 * Reads three kinds of counted list from a minidump: string lists, simple string dictionaries and
 * annotation lists. Each reader treats RVA 0 as an absent list. Otherwise it uses
 * ReadMinidumpListEntries to check the size and read the fixed-size entries, then follows each
 * entry's RVAs to UTF-8 strings or length-prefixed bytes. Results are built in a local container
 * and swapped into the output only at the end, so the output is unchanged after any failure.
 */
#include "crash/snapshot/minidump/minidump_annotation_reader.h"

#include <utility>

#include "base/logging.h"
#include "crash/snapshot/minidump/minidump_string_reader.h"

namespace snagwell {

namespace {

// Reads the count and the entries of a list at `location`; `size_message` is logged for a
// data size below 4, `count_message` for a count that does not match it.
template <class Entry>
bool ReadMinidumpListEntries(FileReaderBase* file_reader,
                             const MinidumpLocationDescriptor& location, const char* size_message,
                             const char* count_message, std::vector<Entry>* entries) {
  // The count itself needs four bytes, so a smaller data size is rejected before any seek.
  if (location.DataSize < sizeof(uint32_t)) {
    LOG(ERROR) << size_message;
    return false;
  }
  uint32_t count;
  if (!file_reader->SeekSet(location.Rva) || !file_reader->ReadExactly(&count, sizeof(count)))
    return false;
  // The product is formed in 64 bits so a large count cannot wrap; for example, 3 dictionary
  // entries of 8 bytes each need a data size of exactly 3 × 8 + 4 = 28.
  if (uint64_t{count} * sizeof(Entry) + sizeof(count) != location.DataSize) {
    LOG(ERROR) << count_message;
    return false;
  }
  // Entries start right after the count, and the sum is formed in 64 bits.
  return ReadRecords(file_reader, uint64_t{location.Rva} + sizeof(count), count, entries);
}

}  // namespace

bool ReadMinidumpStringList(FileReaderBase* file_reader, const MinidumpLocationDescriptor& location,
                            std::vector<std::string>* list) {
  // RVA 0 means the list is absent: the output is emptied and the call succeeds.
  if (location.Rva == 0) {
    list->clear();
    return true;
  }
  std::vector<RVA> entries;
  if (!ReadMinidumpListEntries(file_reader, location, "string_list size mismatch",
                               "string_list size mismatch", &entries)) {
    return false;
  }
  std::vector<std::string> strings;
  strings.reserve(entries.size());
  // Any string that cannot be read fails the whole list, and the strings read so far are dropped.
  for (RVA rva : entries) {
    std::string text;
    if (!ReadUtf8String(file_reader, rva, &text))
      return false;
    strings.push_back(std::move(text));
  }
  list->swap(strings);
  return true;
}

bool ReadMinidumpSimpleStringDictionary(FileReaderBase* file_reader,
                                        const MinidumpLocationDescriptor& location,
                                        std::map<std::string, std::string>* dictionary) {
  if (location.Rva == 0) {
    dictionary->clear();
    return true;
  }
  std::vector<MinidumpSimpleStringDictionaryEntry> entries;
  if (!ReadMinidumpListEntries(file_reader, location, "simple_string_dictionary size mismatch",
                               "simple_string_dictionary size mismatch", &entries)) {
    return false;
  }
  std::map<std::string, std::string> read;
  for (const MinidumpSimpleStringDictionaryEntry& entry : entries) {
    std::string key;
    std::string value;
    if (!ReadUtf8String(file_reader, entry.key, &key) ||
        !ReadUtf8String(file_reader, entry.value, &value)) {
      return false;
    }
    // A repeated key fails the whole read instead of letting one value replace another.
    if (read.count(key)) {
      LOG(ERROR) << "duplicate key " << key;
      return false;
    }
    read.emplace(std::move(key), std::move(value));
  }
  dictionary->swap(read);
  return true;
}

bool ReadMinidumpAnnotationList(FileReaderBase* file_reader,
                                const MinidumpLocationDescriptor& location,
                                std::vector<AnnotationSnapshot>* list) {
  if (location.Rva == 0) {
    list->clear();
    return true;
  }
  std::vector<MinidumpAnnotation> records;
  if (!ReadMinidumpListEntries(file_reader, location, "annotation list size mismatch",
                               "annotation object size mismatch", &records)) {
    return false;
  }
  std::vector<AnnotationSnapshot> annotations;
  annotations.reserve(records.size());
  for (const MinidumpAnnotation& record : records) {
    AnnotationSnapshot annotation;
    annotation.type = record.type;
    if (!ReadUtf8String(file_reader, record.name, &annotation.name))
      return false;
    // A value RVA of 0 leaves the annotation's value empty; any other RVA points to a u32 length
    // followed by that many bytes.
    if (record.value != 0) {
      uint32_t length;
      if (!file_reader->SeekSet(record.value) ||
          !file_reader->ReadExactly(&length, sizeof(length)) ||
          !ReadBytes(file_reader, length, &annotation.value)) {
        return false;
      }
    }
    annotations.push_back(std::move(annotation));
  }
  list->swap(annotations);
  return true;
}

}  // namespace snagwell

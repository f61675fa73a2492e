/*
 * Keeps key/value pairs in a fixed array of entries with no allocation. A slot is free when its
 * key begins with NUL. Lookups scan every slot, comparing the stored key with the requested bytes,
 * and setting a key reuses its slot or claims the first free one. Removal clears only the first
 * byte of key and value, which is all that lookups and counting check.
 */
#include "crash/client/simple_string_dictionary.h"

#include <string.h>

namespace snagwell {
namespace {

// capacity must be at least 1. For example, 300 bytes copied into 256 keep the first 255 plus the
// terminator.
void CopyCut(char* destination, size_t capacity, std::string_view text) {
  const size_t size = text.size() < capacity - 1 ? text.size() : capacity - 1;
  memcpy(destination, text.data(), size);
  destination[size] = '\0';
}

}  // namespace

SimpleStringDictionary::SimpleStringDictionary() {
  memset(entries_, 0, sizeof(entries_));
}

const SimpleStringDictionary::Entry* SimpleStringDictionary::FindEntry(std::string_view key) const {
  // A key this long could never have been stored whole.
  if (key.size() >= kKeySize)
    return nullptr;
  for (const Entry& entry : entries_) {
    // Requiring NUL right after the compared bytes keeps "ab" from matching a stored "abc".
    if (entry.key[0] != '\0' && memcmp(entry.key, key.data(), key.size()) == 0 &&
        entry.key[key.size()] == '\0') {
      return &entry;
    }
  }
  return nullptr;
}

SimpleStringDictionary::Entry* SimpleStringDictionary::FindEntry(std::string_view key) {
  return const_cast<Entry*>(static_cast<const SimpleStringDictionary*>(this)->FindEntry(key));
}

void SimpleStringDictionary::SetKeyValue(std::string_view key,
                                         std::optional<std::string_view> value) {
  if (key.empty() || key[0] == '\0')
    return;
  Entry* entry = FindEntry(key);
  if (!value) {
    if (entry) {
      entry->key[0] = '\0';
      entry->value[0] = '\0';
    }
    return;
  }
  if (!entry) {
    for (Entry& candidate : entries_) {
      if (candidate.key[0] == '\0') {
        entry = &candidate;
        break;
      }
    }
    if (!entry)
      return;  // Full.
    // Only a new entry writes its key; an existing entry keeps its key.
    CopyCut(entry->key, kKeySize, key);
  }
  CopyCut(entry->value, kValueSize, *value);
}

const char* SimpleStringDictionary::GetValueForKey(std::string_view key) const {
  const Entry* entry = FindEntry(key);
  return entry ? entry->value : nullptr;
}

size_t SimpleStringDictionary::GetCount() const {
  size_t count = 0;
  for (const Entry& entry : entries_)
    count += entry.key[0] != '\0';
  return count;
}

}  // namespace snagwell

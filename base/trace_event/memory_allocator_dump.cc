/*
 * Implements a dump node. Entries are appended in call order, and lookups scan them linearly and
 * return the first match, so adding a name again never hides its first value. The name-based
 * identifier is the SHA-1 prefix hash of the text.
 */
#include "base/trace_event/memory_allocator_dump.h"

#include "base/hash/hash.h"
#include "base/immediate_crash.h"

namespace base {

MemoryAllocatorDumpGuid::MemoryAllocatorDumpGuid(const std::string& text)
    : value_(Sha1PrefixHash64(text)) {}

std::string MemoryAllocatorDumpGuid::ToString() const {
  return Uint64ToHexString(value_);
}

MemoryAllocatorDump::MemoryAllocatorDump(std::string absolute_name,
                                         MemoryDumpLevelOfDetail level_of_detail,
                                         MemoryAllocatorDumpGuid guid)
    : absolute_name_(std::move(absolute_name)), guid_(guid), level_of_detail_(level_of_detail) {}

// Duplicate names are not checked. Every call appends a new entry.
void MemoryAllocatorDump::AddScalar(const char* name, const char* units, uint64_t value) {
  Entry entry;
  entry.name = name;
  entry.units = units;
  entry.type = EntryType::kUint64;
  entry.value_uint64 = value;
  entries_.push_back(std::move(entry));
}

void MemoryAllocatorDump::AddString(const char* name, const char* units, const std::string& value) {
  // Background dumps carry numbers only, so that no text of the process leaves it.
  if (level_of_detail_ == MemoryDumpLevelOfDetail::kBackground)
    ImmediateCrash();
  Entry entry;
  entry.name = name;
  entry.units = units;
  entry.type = EntryType::kString;
  entry.value_string = value;
  entries_.push_back(std::move(entry));
}

// String entries with the same name are skipped, so only a kUint64 entry can match.
std::optional<uint64_t> MemoryAllocatorDump::GetScalar(const std::string& name) const {
  for (const Entry& entry : entries_) {
    if (entry.type == EntryType::kUint64 && entry.name == name)
      return entry.value_uint64;
  }
  return std::nullopt;
}

// The size is cached only after a match. A miss returns 0 without caching, so a size added later
// is still found on the next call. The match requires the name "size" and the units "bytes"
// exactly.
uint64_t MemoryAllocatorDump::GetSizeInternal() const {
  if (size_cached_)
    return cached_size_;
  for (const Entry& entry : entries_) {
    if (entry.type == EntryType::kUint64 && entry.name == "size" && entry.units == "bytes") {
      cached_size_ = entry.value_uint64;
      size_cached_ = true;
      return cached_size_;
    }
  }
  return 0;
}

}  // namespace base

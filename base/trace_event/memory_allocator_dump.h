// One named node of a process memory dump: scalar and string entries, an identifier that
// ownership edges refer to, and a weak flag for shared global dumps.

#ifndef BASE_TRACE_EVENT_MEMORY_ALLOCATOR_DUMP_H_
#define BASE_TRACE_EVENT_MEMORY_ALLOCATOR_DUMP_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "base/trace_event/memory_dump_provider.h"

namespace base {

// A 64-bit dump identifier; its text form is lower-case hexadecimal without a prefix.
class MemoryAllocatorDumpGuid {
 public:
  constexpr MemoryAllocatorDumpGuid() = default;
  constexpr explicit MemoryAllocatorDumpGuid(uint64_t value) : value_(value) {}
  // The identifier of a name: the SHA-1 prefix hash of the text.
  explicit MemoryAllocatorDumpGuid(const std::string& text);

  uint64_t ToUint64() const { return value_; }
  std::string ToString() const;
  friend bool operator==(MemoryAllocatorDumpGuid a, MemoryAllocatorDumpGuid b) {
    return a.value_ == b.value_;
  }
  friend bool operator<(MemoryAllocatorDumpGuid a, MemoryAllocatorDumpGuid b) {
    return a.value_ < b.value_;
  }

 private:
  uint64_t value_ = 0;
};

class MemoryAllocatorDump {
 public:
  enum Flags : int { kDefault = 0, kWeak = 1 };
  enum class EntryType : int { kUint64 = 0, kString = 1 };

  struct Entry {
    std::string name;
    std::string units;
    EntryType type = EntryType::kUint64;
    uint64_t value_uint64 = 0;
    std::string value_string;
  };

  MemoryAllocatorDump(std::string absolute_name, MemoryDumpLevelOfDetail level_of_detail,
                      MemoryAllocatorDumpGuid guid);
  MemoryAllocatorDump(const MemoryAllocatorDump&) = delete;
  MemoryAllocatorDump& operator=(const MemoryAllocatorDump&) = delete;

  void AddScalar(const char* name, const char* units, uint64_t value);
  // Not allowed in a background dump (the process ends).
  void AddString(const char* name, const char* units, const std::string& value);

  const std::string& absolute_name() const { return absolute_name_; }
  MemoryAllocatorDumpGuid guid() const { return guid_; }
  MemoryDumpLevelOfDetail level_of_detail() const { return level_of_detail_; }
  int flags() const { return flags_; }
  void set_flags(int flags) { flags_ |= flags; }
  void clear_flags(int flags) { flags_ &= ~flags; }
  const std::vector<Entry>& entries() const { return entries_; }

  // The value of the first unsigned entry named `name`, if any.
  std::optional<uint64_t> GetScalar(const std::string& name) const;
  // The "size" in "bytes", cached after the first read; 0 when there is none.
  uint64_t GetSizeInternal() const;

 private:
  const std::string absolute_name_;
  const MemoryAllocatorDumpGuid guid_;
  const MemoryDumpLevelOfDetail level_of_detail_;
  int flags_ = kDefault;
  mutable uint64_t cached_size_ = 0;
  mutable bool size_cached_ = false;
  std::vector<Entry> entries_;
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_MEMORY_ALLOCATOR_DUMP_H_

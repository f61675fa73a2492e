// File: crash/util/process/process_memory.h
//
// ProcessMemory: reads another process's memory. Unreadable memory is a failure value,
// never a fault in the reader. ProcessMemoryWin (process_memory_win.h) implements it over
// ReadProcessMemory; ProcessMemoryRange (process_memory_range.h) narrows it to a window.
//
//   uint64_t value;
//   if (!memory->Read(address, sizeof(value), &value)) return false;
//   std::string name;
//   if (!memory->ReadCStringSizeLimited(name_address, 256, &name)) return false;
//
// Readers keep no state beyond their initialisation; one thread at a time.

#ifndef CRASH_UTIL_PROCESS_PROCESS_MEMORY_H_
#define CRASH_UTIL_PROCESS_PROCESS_MEMORY_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace snagwell {

class ProcessMemory {
 public:
  virtual ~ProcessMemory() = default;

  // Reads exactly `size` bytes at `address`; false after logging ("short read" when an
  // attempt reads nothing). A size of 0 is true without a read. On failure the buffer's
  // content is undefined.
  bool Read(uint64_t address, size_t size, void* buffer) const;

  // A NUL-terminated string, without its NUL.
  bool ReadCString(uint64_t address, std::string* string) const {
    return ReadCStringInternal(address, false, 0, string);
  }
  // The same, failing ("unterminated string") when no NUL lies within `size` bytes.
  bool ReadCStringSizeLimited(uint64_t address, size_t size, std::string* string) const {
    return ReadCStringInternal(address, true, size, string);
  }

  // As much of [address, address + size) as one attempt gives: the count (possibly fewer
  // than `size`), or -1 after logging.
  virtual int64_t ReadUpTo(uint64_t address, size_t size, void* buffer) const = 0;

 protected:
  // Reads 4096-byte chunks (the rest of `limit` when less) until a NUL.
  virtual bool ReadCStringInternal(uint64_t address, bool has_limit, size_t limit,
                                   std::string* string) const;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_PROCESS_PROCESS_MEMORY_H_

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
// Readers keep no state beyond their initialisation and one reusable buffer for whole-range
// reads (ScratchBuffer); one thread at a time.

#ifndef CRASH_UTIL_PROCESS_PROCESS_MEMORY_H_
#define CRASH_UTIL_PROCESS_PROCESS_MEMORY_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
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

  // The largest buffer a reader keeps between reads.
  static constexpr size_t kMaxKeptBufferBytes = 8 * 1024 * 1024;

  // Room for one whole-range read of a reader's process, for the object's lifetime: the
  // buffer the reader keeps when it is free and `size` is at most kMaxKeptBufferBytes (it is
  // handed out again for the next range: a capture reads every thread stack whole, and under
  // Wine a fresh allocation's pages cost several times the read itself), else one of its own.
  // data() is null when that allocation failed. Nothing read is kept for anyone else.
  class ScratchBuffer {
   public:
    ScratchBuffer(const ProcessMemory* memory, size_t size);
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    ~ScratchBuffer();
    uint8_t* data() const { return data_; }
    bool kept() const { return !own_ && data_; }

   private:
    const ProcessMemory* memory_;
    std::unique_ptr<uint8_t[]> own_;
    uint8_t* data_ = nullptr;
  };

 protected:
  // Reads 4096-byte chunks (the rest of `limit` when less) until a NUL.
  virtual bool ReadCStringInternal(uint64_t address, bool has_limit, size_t limit,
                                   std::string* string) const;

 private:
  mutable std::unique_ptr<uint8_t[]> buffer_;  // Kept for ScratchBuffer.
  mutable size_t buffer_size_ = 0;
  mutable bool buffer_in_use_ = false;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_PROCESS_PROCESS_MEMORY_H_

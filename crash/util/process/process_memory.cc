/*
 * Builds the shared reader operations on the subclass's ReadUpTo: whole reads and C strings call
 * it repeatedly until done, and ScratchBuffer lends the reader's one kept buffer, marking it in
 * use from construction until the borrower's destruction.
 */
#include "crash/util/process/process_memory.h"

#include <string.h>

#include <new>

#include "base/logging.h"

namespace snagwell {

bool ProcessMemory::Read(uint64_t address, size_t size, void* buffer) const {
  auto* cursor = static_cast<char*>(buffer);
  while (size > 0) {
    // ReadUpTo may return fewer bytes than asked, so address, cursor and remaining size advance
    // together until all are read.
    const int64_t count = ReadUpTo(address, size, cursor);
    if (count < 0)
      return false;
    // A count of 0 would loop forever, so it ends the read as a failure.
    if (count == 0) {
      LOG(ERROR) << "short read";
      return false;
    }
    address += static_cast<uint64_t>(count);
    cursor += count;
    size -= static_cast<size_t>(count);
  }
  return true;
}

ProcessMemory::ScratchBuffer::ScratchBuffer(const ProcessMemory* memory, size_t size)
    : memory_(memory) {
  // The kept buffer goes to one borrower at a time; a nested request or one above
  // kMaxKeptBufferBytes falls through to an allocation of its own.
  if (!memory->buffer_in_use_ && size <= kMaxKeptBufferBytes) {
    // The kept buffer only grows; a smaller request reuses it as is. A size of 0 allocates one
    // byte so that data() is not null.
    if (size > memory->buffer_size_ || !memory->buffer_) {
      memory->buffer_.reset(new (std::nothrow) uint8_t[size == 0 ? 1 : size]);
      // After a failed allocation the recorded size drops to 0 and the request falls back to its
      // own allocation below.
      memory->buffer_size_ = memory->buffer_ ? size : 0;
    }
    if (memory->buffer_) {
      memory->buffer_in_use_ = true;
      data_ = memory->buffer_.get();
      return;
    }
  }
  own_.reset(new (std::nothrow) uint8_t[size == 0 ? 1 : size]);
  data_ = own_.get();
}

ProcessMemory::ScratchBuffer::~ScratchBuffer() {
  // Only the borrower of the kept buffer frees it for the next request; an own buffer is released
  // by its unique_ptr.
  if (kept())
    memory_->buffer_in_use_ = false;
}

bool ProcessMemory::ReadCStringInternal(uint64_t address, bool has_limit, size_t limit,
                                        std::string* string) const {
  constexpr size_t kChunk = 4096;
  string->clear();
  char chunk[kChunk];
  size_t remaining = limit;
  for (;;) {
    const size_t wanted = has_limit && remaining < kChunk ? remaining : kChunk;
    // A limit of 0 reads nothing and so ends as an unterminated string.
    const int64_t count = wanted == 0 ? 0 : ReadUpTo(address, wanted, chunk);
    if (count < 0)
      return false;
    if (count == 0) {
      LOG(ERROR) << "unterminated string";
      return false;
    }
    const void* nul = memchr(chunk, '\0', static_cast<size_t>(count));
    if (nul) {
      string->append(chunk, static_cast<const char*>(nul) - chunk);
      return true;
    }
    string->append(chunk, static_cast<size_t>(count));
    address += static_cast<uint64_t>(count);
    // With a limit of 5000, the first pass asks for 4096 bytes and the second for the remaining
    // 904; no NUL in either fails.
    if (has_limit) {
      remaining -= static_cast<size_t>(count);
      if (remaining == 0) {
        LOG(ERROR) << "unterminated string";
        return false;
      }
    }
  }
}

}  // namespace snagwell

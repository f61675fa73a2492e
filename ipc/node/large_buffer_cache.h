// File: large_buffer_cache.h
// Heap buffers of parcel and message data, kept for reuse once they hold 64 KiB or more. Memory
// that was never touched costs a page fault per page on its first touch, which for a message of
// megabytes costs far more than copying it into memory touched before; large messages tend to
// come again, each through the same few buffers (a parcel's data, the received copy, the
// driver's), and a window of them in flight holds one set per message. Process-wide, bounded in
// buffers and bytes, the least recently given freed first; thread-safe. What is kept is given
// back once the burst is over: a buffer unused for kIdleRelease is freed when the driver calls
// DriveIdleRelease (the cache starts no thread; the Windows driver calls it from its reader
// threads, which wait with a deadline at the next due time only while buffers are kept, and from
// a timer of the system's thread pool for when no reader runs), and everything kept is freed
// when the last user (a node or a transport) goes.
#ifndef IPC_NODE_LARGE_BUFFER_CACHE_H_
#define IPC_NODE_LARGE_BUFFER_CACHE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "absl/container/inlined_vector.h"

namespace pexa {

// A heap buffer and its size in bytes.
struct LargeBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0;
};

class LargeBufferCache {
 public:
  // Smaller buffers are never kept (the heap serves them well).
  static constexpr size_t kMinKeptBytes = size_t{64} << 10;
  // What the cache keeps at most, in buffers and in bytes: the bytes bound what idle buffers
  // may cost; the count is room for a window of 1 MiB messages in flight both ways, the bytes
  // room for a window of 16 parcels of 8 MiB that their receiver holds at once and the few
  // buffers each message passes through on its way (with less, every window takes fresh
  // memory for what the cache dropped when the last one came back).
  static constexpr size_t kMaxKeptBuffers = 64;
  static constexpr size_t kMaxKeptBytes = size_t{160} << 20;

  // A buffer of at least `num_bytes` bytes (at least 1), not initialized: the smallest kept one
  // that holds them without being more than four times as large (of equal ones the most
  // recently given), else a new one of exactly that size.
  static LargeBuffer Take(size_t num_bytes);
  // Keeps `buffer` for a later Take when it is large enough and no larger than the bytes bound
  // (the least recently given kept buffers make room for it); frees it otherwise.
  static void Give(LargeBuffer buffer);
  // Bytes in kept buffers.
  static size_t KeptBytes();
  // Frees every kept buffer.
  static void Clear();

  using Clock = std::chrono::steady_clock;
  // How long a kept buffer may go untaken before it is freed.
  static constexpr Clock::duration kIdleRelease = std::chrono::seconds(1);
  // Frees the buffers given back at or before `now` - kIdleRelease (times of Clock). Returns
  // when the next kept buffer comes due (Clock::time_point::max() with none kept).
  static Clock::time_point ReleaseIdle(Clock::time_point now);
  // The give-back's step for the threads that drive it: when a kept buffer may be due, reads
  // the clock and frees what is due (ReleaseIdle); returns when to call again.
  // Clock::time_point::max() while nothing is kept or a pause holds: then it costs one atomic
  // load, and the waker is called when that ends.
  static Clock::time_point DriveIdleRelease();
  // `waker` (null for none) is called, on the thread giving a buffer or ending a pause and under
  // no lock, when DriveIdleRelease goes from having nothing due to having a next due time: it
  // must make one of the driving threads call DriveIdleRelease soon. The driver sets it.
  static void SetIdleReleaseWaker(void (*waker)());
  // Users alive now.
  static size_t UsersForTesting();

  // Held by each node and transport while it lives; when the last one goes, every kept buffer is
  // freed (what parcels the application still holds comes back later and is given back when
  // idle).
  class User {
   public:
    User();
    User(const User&) = delete;
    User& operator=(const User&) = delete;
    ~User();
  };

  // While one lives, DriveIdleRelease frees nothing (ReleaseIdle still does): for tests that
  // count what is kept.
  class ScopedIdleReleasePauseForTesting {
   public:
    ScopedIdleReleasePauseForTesting();
    ScopedIdleReleasePauseForTesting(const ScopedIdleReleasePauseForTesting&) = delete;
    ScopedIdleReleasePauseForTesting& operator=(const ScopedIdleReleasePauseForTesting&) = delete;
    ~ScopedIdleReleasePauseForTesting();
  };
};

// Bytes that grow: inline while short, then in a LargeBufferCache buffer, which goes back to
// the cache when they go. Resizing zero-fills what it adds; growing past the buffer takes one
// of at least twice its size. For messages being built, joined or queued.
class CachedBytes {
 public:
  CachedBytes() = default;
  CachedBytes(CachedBytes&&) = default;
  CachedBytes& operator=(CachedBytes&& other);
  ~CachedBytes();

  size_t size() const { return large_.bytes ? large_size_ : small_.size(); }
  // Bytes held, whether used or not.
  size_t capacity() const { return large_.bytes ? large_.capacity : small_.capacity(); }
  uint8_t* data() { return large_.bytes ? large_.bytes.get() : small_.data(); }
  const uint8_t* data() const { return large_.bytes ? large_.bytes.get() : small_.data(); }
  uint8_t& operator[](size_t i) { return data()[i]; }
  void resize(size_t size, uint8_t zero);
  // Makes the buffer hold at least `capacity` bytes, keeping those there; a larger buffer is one
  // of exactly that many bytes, or a kept one that fits them (see LargeBufferCache::Take).
  void ReserveCapacity(size_t capacity);
  // Adds `size` bytes at the end, not initialized (the caller writes them); returns them.
  uint8_t* Extend(size_t size);
  // Makes the bytes a copy of `size` bytes at `bytes`.
  void Assign(const uint8_t* bytes, size_t size);

 private:
  // Makes room for `size` bytes, keeping those there; returns the old size.
  size_t Reserve(size_t size);
  // Moves the bytes into a LargeBufferCache buffer of at least `capacity` (not below the size).
  void MoveToBuffer(size_t capacity);

  absl::InlinedVector<uint8_t, 128> small_;
  LargeBuffer large_;
  size_t large_size_ = 0;
};

}  // namespace pexa

#endif  // IPC_NODE_LARGE_BUFFER_CACHE_H_

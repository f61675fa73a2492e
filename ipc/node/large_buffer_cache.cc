#include "ipc/node/large_buffer_cache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"

namespace pexa {
namespace {

using Clock = LargeBufferCache::Clock;

struct KeptBuffer {
  LargeBuffer buffer;
  Clock::time_point given_at;
};

struct Kept {
  absl::Mutex mutex;
  // In the order they were given back, the least recently given first.
  std::vector<KeptBuffer> buffers ABSL_GUARDED_BY(mutex);
  size_t bytes ABSL_GUARDED_BY(mutex) = 0;
  // Nodes and transports alive.
  size_t users ABSL_GUARDED_BY(mutex) = 0;
  size_t pauses ABSL_GUARDED_BY(mutex) = 0;
  // When the least recently given buffer comes due, as a count of Clock ticks; the largest count
  // while nothing is kept or a pause holds. Written under the mutex, read without it.
  std::atomic<Clock::rep> next_due{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<void (*)()> waker{nullptr};
};

Kept& KeptBuffers() {
  static Kept* kept = new Kept;
  return *kept;
}

constexpr Clock::rep kNeverDue = Clock::time_point::max().time_since_epoch().count();

// Records when the next kept buffer comes due; true when nothing was due before and something
// is now (the caller then wakes the driver's threads, after releasing the lock).
bool UpdateDueLocked(Kept& k) ABSL_EXCLUSIVE_LOCKS_REQUIRED(k.mutex) {
  const Clock::rep due = k.buffers.empty() || k.pauses != 0
                             ? kNeverDue
                             : (k.buffers.front().given_at + LargeBufferCache::kIdleRelease)
                                   .time_since_epoch()
                                   .count();
  return k.next_due.exchange(due, std::memory_order_relaxed) == kNeverDue && due != kNeverDue;
}

void Wake(Kept& k) {
  if (void (*waker)() = k.waker.load(std::memory_order_acquire))
    waker();
}

// Takes every kept buffer out (freed by the caller, after the lock is released).
std::vector<KeptBuffer> TakeAllLocked(Kept& k) ABSL_EXCLUSIVE_LOCKS_REQUIRED(k.mutex) {
  std::vector<KeptBuffer> all;
  all.swap(k.buffers);
  k.bytes = 0;
  UpdateDueLocked(k);
  return all;
}

// Frees (after the lock is released, through `dropped`) the buffers given back at or before
// `now` - kIdleRelease; returns when the next one comes due.
Clock::time_point ReleaseIdleLocked(Kept& k, Clock::time_point now,
                                    std::vector<KeptBuffer>& dropped)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(k.mutex) {
  // Given in order: those due are at the front.
  size_t due = 0;
  while (due < k.buffers.size() &&
         k.buffers[due].given_at + LargeBufferCache::kIdleRelease <= now) {
    k.bytes -= k.buffers[due].buffer.capacity;
    dropped.push_back(std::move(k.buffers[due++]));
  }
  k.buffers.erase(k.buffers.begin(), k.buffers.begin() + static_cast<ptrdiff_t>(due));
  UpdateDueLocked(k);
  return k.buffers.empty() ? Clock::time_point::max()
                           : k.buffers.front().given_at + LargeBufferCache::kIdleRelease;
}

}  // namespace

LargeBuffer LargeBufferCache::Take(size_t num_bytes) {
  const size_t wanted = std::max<size_t>(num_bytes, 1);
  if (wanted >= kMinKeptBytes) {
    Kept& k = KeptBuffers();
    absl::MutexLock lock(&k.mutex);
    // The smallest that fits; of equal ones the most recently given, whose pages are likelier
    // still in the processor's caches.
    auto best = k.buffers.end();
    for (auto it = k.buffers.begin(); it != k.buffers.end(); ++it) {
      const size_t capacity = it->buffer.capacity;
      if (capacity >= wanted && capacity / 4 <= wanted &&
          (best == k.buffers.end() || capacity <= best->buffer.capacity)) {
        best = it;
      }
    }
    if (best != k.buffers.end()) {
      LargeBuffer found = std::move(best->buffer);
      k.buffers.erase(best);
      k.bytes -= found.capacity;
      UpdateDueLocked(k);
      return found;
    }
  }
  return LargeBuffer{std::unique_ptr<uint8_t[]>(new uint8_t[wanted]), wanted};
}

void LargeBufferCache::Give(LargeBuffer buffer) {
  if (!buffer.bytes || buffer.capacity < kMinKeptBytes || buffer.capacity > kMaxKeptBytes)
    return;
  std::vector<KeptBuffer> dropped;  // Freed after the lock is released.
  bool wake = false;
  Kept& k = KeptBuffers();
  {
    absl::MutexLock lock(&k.mutex);
    k.bytes += buffer.capacity;
    k.buffers.push_back({std::move(buffer), Clock::now()});
    // The least recently given go first: what the current traffic uses stays, what an earlier
    // burst of other sizes left behind does not crowd it out.
    size_t drop = 0;
    size_t kept_bytes = k.bytes;
    while (k.buffers.size() - drop > kMaxKeptBuffers || kept_bytes > kMaxKeptBytes)
      kept_bytes -= k.buffers[drop++].buffer.capacity;
    for (size_t i = 0; i < drop; ++i)
      dropped.push_back(std::move(k.buffers[i]));
    k.buffers.erase(k.buffers.begin(), k.buffers.begin() + static_cast<ptrdiff_t>(drop));
    k.bytes = kept_bytes;
    wake = UpdateDueLocked(k);
  }
  if (wake)
    Wake(k);
}

size_t LargeBufferCache::KeptBytes() {
  Kept& k = KeptBuffers();
  absl::MutexLock lock(&k.mutex);
  return k.bytes;
}

void LargeBufferCache::Clear() {
  std::vector<KeptBuffer> dropped;
  Kept& k = KeptBuffers();
  absl::MutexLock lock(&k.mutex);
  dropped = TakeAllLocked(k);
}

LargeBufferCache::Clock::time_point LargeBufferCache::ReleaseIdle(Clock::time_point now) {
  std::vector<KeptBuffer> dropped;
  Kept& k = KeptBuffers();
  absl::MutexLock lock(&k.mutex);
  return ReleaseIdleLocked(k, now, dropped);
}

LargeBufferCache::Clock::time_point LargeBufferCache::DriveIdleRelease() {
  Kept& k = KeptBuffers();
  const Clock::rep next_due = k.next_due.load(std::memory_order_relaxed);
  if (next_due == kNeverDue)
    return Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  if (now < Clock::time_point(Clock::duration(next_due)))
    return Clock::time_point(Clock::duration(next_due));
  std::vector<KeptBuffer> dropped;
  absl::MutexLock lock(&k.mutex);
  if (k.pauses != 0)
    return Clock::time_point::max();
  return ReleaseIdleLocked(k, now, dropped);
}

void LargeBufferCache::SetIdleReleaseWaker(void (*waker)()) {
  Kept& k = KeptBuffers();
  k.waker.store(waker, std::memory_order_release);
}

size_t LargeBufferCache::UsersForTesting() {
  Kept& k = KeptBuffers();
  absl::MutexLock lock(&k.mutex);
  return k.users;
}

LargeBufferCache::User::User() {
  Kept& k = KeptBuffers();
  absl::MutexLock lock(&k.mutex);
  ++k.users;
}

LargeBufferCache::User::~User() {
  std::vector<KeptBuffer> dropped;
  Kept& k = KeptBuffers();
  absl::MutexLock lock(&k.mutex);
  if (--k.users == 0)
    dropped = TakeAllLocked(k);
}

LargeBufferCache::ScopedIdleReleasePauseForTesting::ScopedIdleReleasePauseForTesting() {
  Kept& k = KeptBuffers();
  absl::MutexLock lock(&k.mutex);
  ++k.pauses;
  UpdateDueLocked(k);
}

LargeBufferCache::ScopedIdleReleasePauseForTesting::~ScopedIdleReleasePauseForTesting() {
  Kept& k = KeptBuffers();
  bool wake;
  {
    absl::MutexLock lock(&k.mutex);
    --k.pauses;
    wake = UpdateDueLocked(k);
  }
  if (wake)
    Wake(k);
}

CachedBytes& CachedBytes::operator=(CachedBytes&& other) {
  LargeBufferCache::Give(std::move(large_));
  small_ = std::move(other.small_);
  large_ = std::move(other.large_);
  large_size_ = other.large_size_;
  return *this;
}

CachedBytes::~CachedBytes() {
  LargeBufferCache::Give(std::move(large_));
}

void CachedBytes::MoveToBuffer(size_t capacity) {
  const size_t old_size = size();
  LargeBuffer grown = LargeBufferCache::Take(capacity);
  std::memcpy(grown.bytes.get(), data(), old_size);
  LargeBufferCache::Give(std::move(large_));
  large_ = std::move(grown);
  large_size_ = old_size;
  small_.clear();
  small_.shrink_to_fit();
}

size_t CachedBytes::Reserve(size_t size) {
  const size_t old_size = this->size();
  if (!large_.bytes && size < LargeBufferCache::kMinKeptBytes) {
    small_.resize(size);
    return old_size;
  }
  if (!large_.bytes || size > large_.capacity)
    MoveToBuffer(large_.bytes ? std::max(size, 2 * large_.capacity) : size);
  large_size_ = size;
  return old_size;
}

void CachedBytes::ReserveCapacity(size_t capacity) {
  if (capacity <= this->capacity())
    return;
  if (!large_.bytes && capacity < LargeBufferCache::kMinKeptBytes)
    small_.reserve(capacity);
  else
    MoveToBuffer(capacity);
}

void CachedBytes::resize(size_t size, uint8_t zero) {
  const size_t old_size = Reserve(size);
  if (size > old_size)
    std::memset(data() + old_size, zero, size - old_size);
}

uint8_t* CachedBytes::Extend(size_t size) {
  const size_t old_size = Reserve(this->size() + size);
  return data() + old_size;
}

void CachedBytes::Assign(const uint8_t* bytes, size_t size) {
  Reserve(0);
  Reserve(size);
  if (size)
    std::memcpy(data(), bytes, size);
}

}  // namespace pexa

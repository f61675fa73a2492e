#include "ipc/node/large_buffer_cache.h"

#include <algorithm>
#include <cstring>
#include <thread>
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
  bool timer_running ABSL_GUARDED_BY(mutex) = false;
  // Signalled when everything kept was freed at once, so the timer stops without waiting.
  absl::CondVar timer_wake;
};

Kept& KeptBuffers() {
  static Kept* kept = new Kept;
  return *kept;
}

// Takes every kept buffer out (freed by the caller, after the lock is released).
std::vector<KeptBuffer> TakeAllLocked(Kept& k) ABSL_EXCLUSIVE_LOCKS_REQUIRED(k.mutex) {
  std::vector<KeptBuffer> all;
  all.swap(k.buffers);
  k.bytes = 0;
  k.timer_wake.Signal();
  return all;
}

// The timer: sleeps until the least recently given buffer comes due, frees what is due, and
// stops once nothing is kept. It holds nothing of its own, so it is never joined.
void RunTimer() {
  Kept& k = KeptBuffers();
  k.mutex.Lock();
  while (!k.buffers.empty()) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point due = k.buffers.front().given_at + LargeBufferCache::kIdleRelease;
    if (k.pauses != 0 || now < due) {
      k.timer_wake.WaitWithTimeout(
          &k.mutex, absl::FromChrono(k.pauses != 0 ? LargeBufferCache::kIdleRelease : due - now));
      continue;
    }
    k.mutex.Unlock();
    LargeBufferCache::ReleaseIdle(now);
    k.mutex.Lock();
  }
  k.timer_running = false;
  k.mutex.Unlock();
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
      return found;
    }
  }
  return LargeBuffer{std::unique_ptr<uint8_t[]>(new uint8_t[wanted]), wanted};
}

void LargeBufferCache::Give(LargeBuffer buffer) {
  if (!buffer.bytes || buffer.capacity < kMinKeptBytes || buffer.capacity > kMaxKeptBytes)
    return;
  std::vector<KeptBuffer> dropped;  // Freed after the lock is released.
  bool start_timer = false;
  {
    Kept& k = KeptBuffers();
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
    start_timer = !k.timer_running;
    k.timer_running = true;
  }
  if (start_timer)
    std::thread(RunTimer).detach();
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
  // Given in order: those due are at the front.
  size_t due = 0;
  while (due < k.buffers.size() && k.buffers[due].given_at + kIdleRelease <= now) {
    k.bytes -= k.buffers[due].buffer.capacity;
    dropped.push_back(std::move(k.buffers[due++]));
  }
  k.buffers.erase(k.buffers.begin(), k.buffers.begin() + static_cast<ptrdiff_t>(due));
  return k.buffers.empty() ? Clock::time_point::max() : k.buffers.front().given_at + kIdleRelease;
}

bool LargeBufferCache::TimerRunning() {
  Kept& k = KeptBuffers();
  absl::MutexLock lock(&k.mutex);
  return k.timer_running;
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
}

LargeBufferCache::ScopedIdleReleasePauseForTesting::~ScopedIdleReleasePauseForTesting() {
  Kept& k = KeptBuffers();
  absl::MutexLock lock(&k.mutex);
  --k.pauses;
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

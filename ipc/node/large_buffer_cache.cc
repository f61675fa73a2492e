#include "ipc/node/large_buffer_cache.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"

namespace pexa {
namespace {

struct Kept {
  absl::Mutex mutex;
  std::vector<LargeBuffer> buffers ABSL_GUARDED_BY(mutex);  // Ascending by capacity.
  size_t bytes ABSL_GUARDED_BY(mutex) = 0;
};

Kept& KeptBuffers() {
  static Kept* kept = new Kept;
  return *kept;
}

}  // namespace

LargeBuffer LargeBufferCache::Take(size_t num_bytes) {
  const size_t wanted = std::max<size_t>(num_bytes, 1);
  if (wanted >= kMinKeptBytes) {
    Kept& k = KeptBuffers();
    absl::MutexLock lock(&k.mutex);
    auto it = std::find_if(k.buffers.begin(), k.buffers.end(),
                           [&](const LargeBuffer& b) { return b.capacity >= wanted; });
    if (it != k.buffers.end() && it->capacity / 4 <= wanted) {
      LargeBuffer found = std::move(*it);
      k.buffers.erase(it);
      k.bytes -= found.capacity;
      return found;
    }
  }
  return LargeBuffer{std::unique_ptr<uint8_t[]>(new uint8_t[wanted]), wanted};
}

void LargeBufferCache::Give(LargeBuffer buffer) {
  if (!buffer.bytes || buffer.capacity < kMinKeptBytes || buffer.capacity > kMaxKeptBytes)
    return;
  std::vector<LargeBuffer> dropped;  // Freed after the lock is released.
  {
    Kept& k = KeptBuffers();
    absl::MutexLock lock(&k.mutex);
    k.bytes += buffer.capacity;
    auto at = std::upper_bound(
        k.buffers.begin(), k.buffers.end(), buffer.capacity,
        [](size_t capacity, const LargeBuffer& b) { return capacity < b.capacity; });
    k.buffers.insert(at, std::move(buffer));
    while (k.buffers.size() > kMaxKeptBuffers || k.bytes > kMaxKeptBytes) {
      k.bytes -= k.buffers.front().capacity;
      dropped.push_back(std::move(k.buffers.front()));
      k.buffers.erase(k.buffers.begin());
    }
  }
}

size_t LargeBufferCache::KeptBytes() {
  Kept& k = KeptBuffers();
  absl::MutexLock lock(&k.mutex);
  return k.bytes;
}

void LargeBufferCache::Clear() {
  std::vector<LargeBuffer> dropped;
  Kept& k = KeptBuffers();
  absl::MutexLock lock(&k.mutex);
  dropped.swap(k.buffers);
  k.bytes = 0;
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

size_t CachedBytes::Reserve(size_t size) {
  const size_t old_size = this->size();
  if (!large_.bytes && size < LargeBufferCache::kMinKeptBytes) {
    small_.resize(size);
    return old_size;
  }
  if (!large_.bytes || size > large_.capacity) {
    LargeBuffer grown =
        LargeBufferCache::Take(large_.bytes ? std::max(size, 2 * large_.capacity) : size);
    std::memcpy(grown.bytes.get(), data(), std::min(old_size, size));
    LargeBufferCache::Give(std::move(large_));
    large_ = std::move(grown);
    small_.clear();
    small_.shrink_to_fit();
  }
  large_size_ = size;
  return old_size;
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

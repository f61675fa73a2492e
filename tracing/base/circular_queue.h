// File: tracing/base/circular_queue.h
//
// CircularQueue<T>: a ring of elements whose capacity is a power of two. It grows by doubling
// (never shrinks), so a position is a mask away from its slot. begin and end only grow; the
// queue holds end - begin elements, element k (0 = oldest) at entries[(begin + k) & mask].
//
//   CircularQueue<uint64_t> offsets(64);
//   offsets.emplace_back(16);
//   offsets.erase_front(1);
//
// Thread-safety: none.

#ifndef TRACING_BASE_CIRCULAR_QUEUE_H_
#define TRACING_BASE_CIRCULAR_QUEUE_H_

#include <stddef.h>
#include <stdint.h>

#include <new>
#include <utility>

#include "tracing/base/logging.h"
#include "tracing/base/paged_memory.h"

namespace lumetra {

template <typename T>
class CircularQueue {
 public:
  static constexpr size_t kDefaultCapacity = 1024;

  // |initial_capacity| must be a power of two.
  explicit CircularQueue(size_t initial_capacity = kDefaultCapacity) { Grow(initial_capacity); }
  CircularQueue(const CircularQueue& other) {
    Grow(other.capacity_);
    for (uint64_t i = other.begin_; i < other.end_; ++i)
      emplace_back(other.entries_[i & (other.capacity_ - 1)]);
  }
  CircularQueue& operator=(const CircularQueue& other) {
    if (this != &other) {
      CircularQueue copy(other);
      Swap(copy);
    }
    return *this;
  }
  // The source is left an empty queue of the default capacity.
  CircularQueue(CircularQueue&& other) noexcept {
    Swap(other);
    other.Grow(kDefaultCapacity);
  }
  CircularQueue& operator=(CircularQueue&& other) noexcept {
    if (this != &other) {
      Destroy();
      Swap(other);
      other.Grow(kDefaultCapacity);
    }
    return *this;
  }
  ~CircularQueue() { Destroy(); }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size() == capacity_)
      Grow(0);
    T* slot = &entries_[end_ & (capacity_ - 1)];
    new (slot) T(std::forward<Args>(args)...);
    ++end_;
    return *slot;
  }

  // Destroys the |n| oldest elements; |n| must not exceed size().
  void erase_front(size_t n) {
    LUMETRA_CHECK(n <= size());
    for (size_t i = 0; i < n; ++i) {
      entries_[begin_ & (capacity_ - 1)].~T();
      ++begin_;
    }
  }
  void pop_front() { erase_front(1); }

  // Grows to |new_capacity| (a power of two above the current one; 0 doubles).
  void Grow(size_t new_capacity = 0) {
    if (new_capacity == 0)
      new_capacity = capacity_ * 2;
    LUMETRA_CHECK((new_capacity & (new_capacity - 1)) == 0);
    LUMETRA_CHECK(new_capacity > capacity_);
    ChangeCapacity(new_capacity);
  }

  T& operator[](size_t i) { return entries_[(begin_ + i) & (capacity_ - 1)]; }
  const T& operator[](size_t i) const { return entries_[(begin_ + i) & (capacity_ - 1)]; }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[size() - 1]; }

  // Inserts |value| before position |pos| (0 <= pos <= size()), moving the later elements.
  void insert(size_t pos, T value) {
    LUMETRA_CHECK(pos <= size());
    emplace_back(std::move(value));
    for (size_t i = size() - 1; i > pos; --i)
      std::swap((*this)[i], (*this)[i - 1]);
  }

  size_t size() const { return static_cast<size_t>(end_ - begin_); }
  bool empty() const { return end_ == begin_; }
  size_t capacity() const { return capacity_; }

 private:
  void ChangeCapacity(size_t new_capacity) {
    LUMETRA_CHECK(new_capacity >= size());
    T* fresh = static_cast<T*>(AlignedAlloc(8, new_capacity * sizeof(T)));
    const size_t n = size();
    for (size_t i = 0; i < n; ++i) {
      T& old = (*this)[i];
      new (&fresh[i]) T(std::move(old));
      old.~T();
    }
    if (entries_)
      AlignedFree(entries_);
    entries_ = fresh;
    capacity_ = new_capacity;
    begin_ = 0;
    end_ = n;
  }
  void Destroy() {
    if (!entries_)
      return;
    erase_front(size());
    AlignedFree(entries_);
    entries_ = nullptr;
    capacity_ = 0;
    begin_ = end_ = 0;
  }
  void Swap(CircularQueue& other) {
    std::swap(entries_, other.entries_);
    std::swap(capacity_, other.capacity_);
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
  }

  T* entries_ = nullptr;
  size_t capacity_ = 0;
  uint64_t begin_ = 0;
  uint64_t end_ = 0;
};

}  // namespace lumetra

#endif  // TRACING_BASE_CIRCULAR_QUEUE_H_

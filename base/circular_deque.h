// CircularDeque: a growable ring buffer with push and pop at both ends.
//
// The buffer keeps one slot free, so a buffer of `capacity` slots holds capacity - 1
// elements. It grows by a quarter (at least to the needed count, at least 4 slots) and,
// after a removal, shrinks once at least half of it is empty, so a long-lived deque does not
// keep its peak memory. Not thread-safe.
//
//   CircularDeque<FilePath> stack;
//   stack.push_back(root);
//   FilePath next = std::move(stack.back());
//   stack.pop_back();

#ifndef BASE_CIRCULAR_DEQUE_H_
#define BASE_CIRCULAR_DEQUE_H_

#include <stddef.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "base/immediate_crash.h"

namespace base {

template <typename T>
class CircularDeque {
 public:
  CircularDeque() = default;
  CircularDeque(const CircularDeque&) = delete;
  CircularDeque& operator=(const CircularDeque&) = delete;
  ~CircularDeque() {
    clear();
    Free(buffer_);
  }

  bool empty() const { return begin_ == end_; }
  size_t size() const { return end_ >= begin_ ? end_ - begin_ : end_ + capacity_ - begin_; }
  // Elements the current buffer holds without growing.
  size_t capacity() const { return capacity_ == 0 ? 0 : capacity_ - 1; }

  T& front() { return At(0); }
  T& back() { return At(size() - 1); }
  T& operator[](size_t i) { return At(i); }

  void push_back(T value) {
    GrowForOneMore();
    new (&buffer_[end_]) T(std::move(value));
    end_ = end_ + 1 == capacity_ ? 0 : end_ + 1;
  }

  void push_front(T value) {
    GrowForOneMore();
    begin_ = begin_ == 0 ? capacity_ - 1 : begin_ - 1;
    new (&buffer_[begin_]) T(std::move(value));
  }

  void pop_back() {
    if (empty())
      ImmediateCrash();
    end_ = end_ == 0 ? capacity_ - 1 : end_ - 1;
    buffer_[end_].~T();
    ShrinkIfSparse();
  }

  void pop_front() {
    if (empty())
      ImmediateCrash();
    buffer_[begin_].~T();
    begin_ = begin_ + 1 == capacity_ ? 0 : begin_ + 1;
    ShrinkIfSparse();
  }

  void clear() {
    while (!empty()) {
      end_ = end_ == 0 ? capacity_ - 1 : end_ - 1;
      buffer_[end_].~T();
    }
    begin_ = end_ = 0;
  }

 private:
  static constexpr size_t kMinSlots = 4;

  static T* Allocate(size_t slots) {
    return static_cast<T*>(::operator new(slots * sizeof(T), std::align_val_t(alignof(T))));
  }
  static void Free(T* buffer) {
    if (buffer)
      ::operator delete(buffer, std::align_val_t(alignof(T)));
  }

  T& At(size_t i) {
    if (i >= size())
      ImmediateCrash();
    size_t index = begin_ + i;
    if (index >= capacity_)
      index -= capacity_;
    return buffer_[index];
  }

  void GrowForOneMore() {
    const size_t count = size();
    const size_t usable = capacity();
    if (usable >= count + 1)
      return;
    Reallocate(std::max(std::max(count + 1, usable + usable / 4), kMinSlots - 1));
  }

  void ShrinkIfSparse() {
    const size_t usable = capacity();
    const size_t count = size();
    if (usable <= 3 || (usable - count) * 2 < usable)
      return;
    const size_t wanted = std::max<size_t>(count + count / 4, 3);
    if (wanted < usable)
      Reallocate(wanted);
  }

  // Moves the elements to the start of a new buffer of `usable` + 1 slots.
  void Reallocate(size_t usable) {
    const size_t count = size();
    T* buffer = Allocate(usable + 1);
    for (size_t i = 0; i < count; ++i) {
      T& element = At(i);
      new (&buffer[i]) T(std::move(element));
      element.~T();
    }
    Free(buffer_);
    buffer_ = buffer;
    capacity_ = usable + 1;
    begin_ = 0;
    end_ = count;
  }

  T* buffer_ = nullptr;
  size_t capacity_ = 0;  // Slots in `buffer_`, one of which always stays free.
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace base

#endif  // BASE_CIRCULAR_DEQUE_H_

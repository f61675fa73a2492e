// IntrusiveHeap: the min-heap of the scheduler (work-queue sets, wake-up queues, the delayed
// task heap). Elements live in a vector, the children of position i at 2i+1 and 2i+2, and
// every element written into a position is told that position through `IndexWriter::Set`
// (kNoIndex when it leaves the heap), so its owner can find it for erasing or re-keying.
//
// `Greater(a, b)` is true when a must sit below b. An element equal to its parent stays below
// it. Not thread-safe.

#ifndef BASE_TASK_SEQUENCE_MANAGER_INTERNAL_INTRUSIVE_HEAP_H_
#define BASE_TASK_SEQUENCE_MANAGER_INTERNAL_INTRUSIVE_HEAP_H_

#include <stddef.h>

#include <utility>
#include <vector>

#include "base/immediate_crash.h"

namespace base::sequence_manager::internal {

inline constexpr size_t kNoIndex = static_cast<size_t>(-1);

template <typename T, typename Greater, typename IndexWriter>
class IntrusiveHeap {
 public:
  IntrusiveHeap() = default;
  IntrusiveHeap(const IntrusiveHeap&) = delete;
  IntrusiveHeap& operator=(const IntrusiveHeap&) = delete;
  IntrusiveHeap(IntrusiveHeap&&) noexcept = default;
  IntrusiveHeap& operator=(IntrusiveHeap&&) noexcept = default;

  bool empty() const { return data_.empty(); }
  size_t size() const { return data_.size(); }
  const T& top() const {
    if (data_.empty())
      ImmediateCrash();
    return data_.front();
  }
  const T& at(size_t i) const {
    if (i >= data_.size())
      ImmediateCrash();
    return data_[i];
  }
  // Storage order, not sorted.
  const std::vector<T>& data() const { return data_; }

  void Insert(T value) {
    data_.push_back(std::move(value));
    SiftUp(data_.size() - 1);
  }

  // Removes and returns the element at `i`: the hole moves down to a leaf along the lesser
  // child (ties to the left), then the former last element moves up from there.
  T TakeAt(size_t i) {
    if (i >= data_.size())
      ImmediateCrash();
    T out = std::move(data_[i]);
    IndexWriter::Set(out, kNoIndex);
    const size_t last = data_.size() - 1;
    if (i == last) {
      data_.pop_back();
      return out;
    }
    T moved = std::move(data_[last]);
    IndexWriter::Set(moved, kNoIndex);
    data_.pop_back();
    const size_t n = data_.size();
    for (;;) {
      const size_t left = 2 * i + 1;
      if (left >= n)
        break;
      size_t child = left;
      if (left + 1 < n && greater_(data_[left], data_[left + 1]))
        child = left + 1;
      data_[i] = std::move(data_[child]);
      IndexWriter::Set(data_[i], i);
      i = child;
    }
    data_[i] = std::move(moved);
    SiftUp(i);
    return out;
  }
  T TakeTop() { return TakeAt(0); }
  void EraseAt(size_t i) { (void)TakeAt(i); }

  // Replaces the element at `i` with `value` (the same owner with a new key).
  void ReplaceAt(size_t i, T value) {
    if (i >= data_.size())
      ImmediateCrash();
    if (greater_(value, data_[i])) {
      IndexWriter::Set(data_[i], kNoIndex);
      SiftDownWith(i, std::move(value));
    } else {
      IndexWriter::Set(data_[i], kNoIndex);
      data_[i] = std::move(value);
      SiftUp(i);
    }
  }
  void ReplaceTop(T value) {
    if (data_.empty())
      ImmediateCrash();
    IndexWriter::Set(data_[0], kNoIndex);
    SiftDownWith(0, std::move(value));
  }

  // Moves every element out (each told it left), leaving the heap empty.
  std::vector<T> TakeAll() {
    std::vector<T> out = std::move(data_);
    data_.clear();
    for (T& t : out)
      IndexWriter::Set(t, kNoIndex);
    return out;
  }

  // Direct access for bulk edits; call Rebuild afterwards.
  std::vector<T>& mutable_data() { return data_; }
  // Restores the heap order over the whole array, then tells every element its position.
  void Rebuild() {
    const size_t n = data_.size();
    if (n > 1) {
      for (size_t p = (n - 2) / 2 + 1; p-- > 0;) {
        T v = std::move(data_[p]);
        size_t i = p;
        for (;;) {
          const size_t left = 2 * i + 1;
          if (left >= n)
            break;
          size_t child = left;
          if (left + 1 < n && greater_(data_[left], data_[left + 1]))
            child = left + 1;
          if (!greater_(v, data_[child]))
            break;
          data_[i] = std::move(data_[child]);
          i = child;
        }
        data_[i] = std::move(v);
      }
    }
    for (size_t i = 0; i < n; ++i)
      IndexWriter::Set(data_[i], i);
  }

 private:
  void SiftUp(size_t i) {
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!greater_(data_[parent], data_[i]))
        break;
      std::swap(data_[parent], data_[i]);
      IndexWriter::Set(data_[i], i);
      i = parent;
    }
    IndexWriter::Set(data_[i], i);
  }

  void SiftDownWith(size_t i, T value) {
    const size_t n = data_.size();
    for (;;) {
      const size_t left = 2 * i + 1;
      if (left >= n)
        break;
      size_t child = left;
      if (left + 1 < n && greater_(data_[left], data_[left + 1]))
        child = left + 1;
      if (!greater_(value, data_[child]))
        break;
      data_[i] = std::move(data_[child]);
      IndexWriter::Set(data_[i], i);
      i = child;
    }
    data_[i] = std::move(value);
    IndexWriter::Set(data_[i], i);
  }

  std::vector<T> data_;
  [[no_unique_address]] Greater greater_;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_INTERNAL_INTRUSIVE_HEAP_H_

// File: tracing/service/fragment_vector.h
//
// FragmentVector: the list of fragments a trace buffer collects while it reassembles a packet
// written across several chunks. The first 8 entries live inside the object (on the reader's
// stack), so the common packet allocates nothing; the first growth goes straight to 128
// entries and later ones double.
//
// Thread-safety: none.

#ifndef TRACING_SERVICE_FRAGMENT_VECTOR_H_
#define TRACING_SERVICE_FRAGMENT_VECTOR_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "tracing/base/paged_memory.h"

namespace lumetra {

// One collected fragment: where its body starts, its size and the record it lies in.
struct Fragment {
  const uint8_t* data;
  uint64_t size;
  uint64_t record_offset;
};
static_assert(sizeof(Fragment) == 24 && std::is_trivially_copyable_v<Fragment>);

class FragmentVector {
 public:
  static constexpr size_t kInlineCapacity = 8;
  static constexpr size_t kFirstHeapCapacity = 128;

  FragmentVector() = default;
  FragmentVector(const FragmentVector&) = delete;
  FragmentVector& operator=(const FragmentVector&) = delete;
  ~FragmentVector() {
    if (begin_ != inline_)
      AlignedFree(begin_);
  }

  void push_back(const Fragment& fragment) {
    if (end_ == capacity_end_)
      Grow();
    *end_++ = fragment;
  }
  void clear() { end_ = begin_; }

  Fragment* begin() { return begin_; }
  Fragment* end() { return end_; }
  Fragment& operator[](size_t i) { return begin_[i]; }
  size_t size() const { return static_cast<size_t>(end_ - begin_); }
  bool empty() const { return end_ == begin_; }
  size_t capacity() const { return static_cast<size_t>(capacity_end_ - begin_); }
  bool is_inline() const { return begin_ == inline_; }

 private:
  void Grow() {
    size_t new_capacity = capacity() * 2;
    if (new_capacity < kFirstHeapCapacity)
      new_capacity = kFirstHeapCapacity;
    Fragment* fresh = static_cast<Fragment*>(AlignedAlloc(8, new_capacity * sizeof(Fragment)));
    const size_t n = size();
    memcpy(static_cast<void*>(fresh), begin_, n * sizeof(Fragment));
    if (begin_ != inline_)
      AlignedFree(begin_);
    begin_ = fresh;
    end_ = fresh + n;
    capacity_end_ = fresh + new_capacity;
  }

  Fragment* begin_ = inline_;
  Fragment* end_ = inline_;
  Fragment* capacity_end_ = inline_ + kInlineCapacity;
  Fragment inline_[kInlineCapacity];
};

}  // namespace lumetra

#endif  // TRACING_SERVICE_FRAGMENT_VECTOR_H_

// File: base/internal/callback_stack.h
//
// The at-exit manager's stack of once-closures: a growable buffer with its own growth and
// shrink policy (usable capacity at least 3 once allocated; growth by a quarter; shrinking
// when at least half the slots are free).
//
// Thread-safety: none; the at-exit manager guards it with its lock.

#ifndef BASE_INTERNAL_CALLBACK_STACK_H_
#define BASE_INTERNAL_CALLBACK_STACK_H_

#include <stddef.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/callback.h"

namespace base::internal {

class CallbackStack {
 public:
  CallbackStack() = default;
  CallbackStack(CallbackStack&& other) noexcept
      : slots_(std::move(other.slots_)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  CallbackStack& operator=(CallbackStack&& other) noexcept {
    slots_ = std::move(other.slots_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // The usable capacity (the buffer has one slot more).
  size_t capacity() const { return capacity_; }

  void Push(OnceClosure closure) {
    if (capacity_ < size_ + 1)
      Reallocate(std::max<size_t>({size_ + 1, capacity_ + capacity_ / 4, 3}));
    slots_[size_++] = std::move(closure);
  }
  // The most recently pushed closure, moved out of its slot (the slot stays until Pop).
  OnceClosure TakeTop() { return std::move(slots_[size_ - 1]); }
  void Pop() {
    slots_[--size_].Reset();
    const size_t free_slots = capacity_ - size_;
    if (capacity_ > 3 && free_slots >= size_) {
      const size_t wanted = std::max<size_t>(size_ + size_ / 4, 3);
      if (wanted < capacity_)
        Reallocate(wanted);
    }
  }

 private:
  void Reallocate(size_t capacity) {
    auto slots = std::make_unique<OnceClosure[]>(capacity + 1);
    for (size_t i = 0; i < size_; ++i)
      slots[i] = std::move(slots_[i]);
    slots_ = std::move(slots);
    capacity_ = capacity;
  }

  std::unique_ptr<OnceClosure[]> slots_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

}  // namespace base::internal

#endif  // BASE_INTERNAL_CALLBACK_STACK_H_

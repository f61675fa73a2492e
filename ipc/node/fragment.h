// File: fragment.h
// Names for pieces of the shared memory of a node link: FragmentDescriptor (the 16-byte form
// that travels in messages: buffer id, offset, size) and Fragment (a descriptor plus, once its
// buffer is mapped here, its address). Plain values; thread-compatible.
#ifndef IPC_NODE_FRAGMENT_H_
#define IPC_NODE_FRAGMENT_H_

#include <cstdint>

namespace pexa {

using BufferId = uint64_t;
inline constexpr BufferId kInvalidBufferId = ~uint64_t{0};

struct FragmentDescriptor {
  BufferId buffer_id = kInvalidBufferId;
  uint32_t offset = 0;
  uint32_t size = 0;

  bool is_null() const { return buffer_id == kInvalidBufferId; }
  // Offset plus size, saturating at all ones.
  uint64_t end() const { return uint64_t{offset} + size; }
};
static_assert(sizeof(FragmentDescriptor) == 16, "16 bytes on the wire");

class Fragment {
 public:
  Fragment() = default;
  Fragment(const FragmentDescriptor& descriptor, void* address)
      : descriptor_(descriptor), address_(descriptor.is_null() ? nullptr : address) {}

  bool is_null() const { return descriptor_.is_null(); }
  bool is_pending() const { return !is_null() && address_ == nullptr; }
  bool is_addressable() const { return address_ != nullptr; }
  const FragmentDescriptor& descriptor() const { return descriptor_; }
  BufferId buffer_id() const { return descriptor_.buffer_id; }
  uint32_t offset() const { return descriptor_.offset; }
  uint32_t size() const { return descriptor_.size; }
  void* address() const { return address_; }

 private:
  FragmentDescriptor descriptor_;
  void* address_ = nullptr;
};

}  // namespace pexa

#endif  // IPC_NODE_FRAGMENT_H_

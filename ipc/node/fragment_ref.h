// File: fragment_ref.h
// FragmentRef: an owning reference to a reference-counted record that lives inside a node
// link's shared memory (its first word is an atomic u32 count shared by both processes). It
// owns one count of the record; dropping the last count frees the record's block through the
// link memory. Move-only; one thread at a time.
#ifndef IPC_NODE_FRAGMENT_REF_H_
#define IPC_NODE_FRAGMENT_REF_H_

#include "ipc/node/api_object.h"
#include "ipc/node/fragment.h"

namespace pexa {

class NodeLinkMemory;

class GenericFragmentRef {
 public:
  GenericFragmentRef();
  // Adopts one count of the record at `fragment` without touching it. A null `memory` never
  // frees the record (the initial link states of a primary buffer).
  GenericFragmentRef(Ref<NodeLinkMemory> memory, const Fragment& fragment);
  GenericFragmentRef(GenericFragmentRef&& other) noexcept;
  GenericFragmentRef& operator=(GenericFragmentRef&& other) noexcept;
  ~GenericFragmentRef();

  bool is_null() const { return fragment_.is_null(); }
  bool is_addressable() const { return fragment_.is_addressable(); }
  const Fragment& fragment() const { return fragment_; }
  NodeLinkMemory* memory() const { return memory_.get(); }

  // Drops the count: the last one frees the block (when the memory is known).
  void reset();
  // Hands the fragment out with its count (it travels with the descriptor); the reference is
  // left empty.
  Fragment release();

 private:
  Ref<NodeLinkMemory> memory_;
  Fragment fragment_;
};

template <typename T>
class FragmentRef : public GenericFragmentRef {
 public:
  FragmentRef() = default;
  FragmentRef(Ref<NodeLinkMemory> memory, const Fragment& fragment)
      : GenericFragmentRef(std::move(memory), fragment) {}
  T* get() const { return static_cast<T*>(fragment().address()); }
  T* operator->() const { return get(); }
};

}  // namespace pexa

#endif  // IPC_NODE_FRAGMENT_REF_H_

#include "crash/client/annotation.h"

#include "crash/client/snagwell_info.h"

namespace snagwell {

void Annotation::SetSize(uint32_t size) {
  size_ = size;
  AnnotationList::Get()->Add(this);
}

AnnotationList::AnnotationList()
    : tail_pointer_(&tail_),
      head_(Annotation::Type::kInvalid, nullptr, nullptr),
      tail_(Annotation::Type::kInvalid, nullptr, nullptr) {
  head_.link_node_.exchange(&tail_);
}

// static
AnnotationList* AnnotationList::GetIfCreated() {
  uint64_t* field = &GetSnagwellInfo()->annotations_list;
  return reinterpret_cast<AnnotationList*>(
      static_cast<uintptr_t>(__atomic_load_n(field, __ATOMIC_ACQUIRE)));
}

// static
AnnotationList* AnnotationList::Get() {
  if (AnnotationList* list = GetIfCreated())
    return list;
  // Published with a compare-and-swap on the record's field, so that two first users
  // agree on one list; the loser's is dropped.
  auto* created = new AnnotationList();
  uint64_t expected = 0;
  uint64_t* field = &GetSnagwellInfo()->annotations_list;
  if (__atomic_compare_exchange_n(field, &expected, reinterpret_cast<uintptr_t>(created), false,
                                  __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    return created;
  }
  delete created;
  return reinterpret_cast<AnnotationList*>(static_cast<uintptr_t>(expected));
}

void AnnotationList::Add(Annotation* annotation) {
  Annotation* first = head_.link_node_.load(std::memory_order_acquire);
  Annotation* unlinked = nullptr;
  // Already in a list: linked at most once.
  if (!annotation->link_node_.compare_exchange_strong(unlinked, first))
    return;
  while (!head_.link_node_.compare_exchange_weak(first, annotation)) {
    // `first` now holds the current front; re-point the annotation at it.
    annotation->link_node_.store(first);
  }
}

}  // namespace snagwell

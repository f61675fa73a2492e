// File: api_object.h
// The shared-object base of the node library: RefCounted (an atomic count starting at 1) and
// Ref, its owning pointer; APIObject, the base of every object a client holds a handle to;
// NodeName; and Box, which wraps a driver object or an application value so it can ride in a
// parcel. Reference counts are atomic; a Box is used by one thread at a time.
#ifndef IPC_NODE_API_OBJECT_H_
#define IPC_NODE_API_OBJECT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "ipc/node/driver.h"

namespace pexa {

class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;
  void AddRef() { count_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete this;
  }
  uint32_t ref_count_for_testing() const { return count_.load(); }

 protected:
  virtual ~RefCounted() = default;

 private:
  std::atomic<uint32_t> count_{1};
};

// Owning pointer of a RefCounted object. Adopt takes over an existing count.
template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}  // NOLINT: null converts implicitly
  explicit Ref(T* p) : p_(p) {
    if (p_)
      p_->AddRef();
  }
  static Ref Adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  // From a reference to a derived type; takes over its count.
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(Ref<U>&& o) : p_(o.release()) {}  // NOLINT: converts implicitly like a pointer
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_)
      p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { Ref().swap(*this); }
  void swap(Ref& o) { std::swap(p_, o.p_); }
  // Hands the count out as a raw pointer (a client handle).
  T* release() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

class APIObject : public RefCounted {
 public:
  enum Kind : uint32_t { kNode = 0, kPortal = 1, kBox = 2, kTransport = 3, kParcel = 4 };
  explicit APIObject(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  virtual Result Close() = 0;
  virtual bool CanSendFrom(APIObject* /*portal*/) { return false; }

 private:
  const Kind kind_;
};

struct NodeName {
  uint64_t high = 0;
  uint64_t low = 0;
  // 32 lowercase hexadecimal digits: the first word, then the second.
  std::string ToString() const;
  bool is_zero() const { return high == 0 && low == 0; }
  bool operator==(const NodeName& o) const { return high == o.high && low == o.low; }
  bool operator!=(const NodeName& o) const { return !(*this == o); }
  // Unsigned, first word first.
  bool operator<(const NodeName& o) const { return high != o.high ? high < o.high : low < o.low; }
  template <typename H>
  friend H AbslHashValue(H h, const NodeName& n) {
    return H::combine(std::move(h), n.high, n.low);
  }
};

class NodeLinkMemory;
class ParcelWrapper;

struct ApplicationObject {
  using Serializer = Result (*)(uint64_t object, uint32_t flags, const void* options, void* data,
                                size_t* num_bytes, DriverHandle* handles, size_t* num_handles);
  using Destructor = void (*)(uint64_t object, uint32_t flags, const void* options);
  uint64_t value = 0;
  bool owned = false;
  Serializer serializer = nullptr;
  Destructor destructor = nullptr;

  // A serializer is set and asking it for sizes does not fail outright.
  bool IsSerializable() const;
  // The value serialized into a new parcel (data in `memory` where it can provide it, the
  // serializer's handles as its objects), wrapped as a parcel object; null when the
  // serializer fails.
  Ref<ParcelWrapper> SerializeToSubparcel(NodeLinkMemory* memory) const;
};

// What a box hands out when unboxed (laid out as the API passes it).
struct BoxContents {
  uint64_t size;
  uint32_t type;  // 0 driver object, 1 application object, 2 subparcel
  uint64_t object;
  ApplicationObject::Serializer serializer;
  ApplicationObject::Destructor destructor;
};

class Box : public APIObject {
 public:
  enum class Holds { kEmpty, kDriverObject, kApplicationObject, kSubparcel };

  explicit Box(DriverObject object);
  explicit Box(ApplicationObject object);
  // A box carrying a subparcel (a placeholder filled when the subparcel arrives).
  explicit Box(Ref<ParcelWrapper> subparcel);

  // Destroys the contents and leaves the box empty; 0.
  Result Close() override;
  bool CanSendFrom(APIObject* portal) override;
  // Fills `contents`; 3 for an empty box. Without `peek`, ownership moves to the caller and
  // the box is left empty.
  Result Unbox(BoxContents* contents, bool peek);

  Holds holds() const { return holds_; }
  DriverObject& driver_object() { return driver_object_; }
  const ApplicationObject& application_object() const { return application_object_; }
  ParcelWrapper* subparcel() const { return subparcel_; }
  // Moves the contents out; the box is left empty.
  DriverObject TakeDriverObject();
  Ref<ParcelWrapper> TakeSubparcel();

 private:
  ~Box() override;
  Holds holds_ = Holds::kEmpty;
  DriverObject driver_object_;
  ApplicationObject application_object_;
  // Holds one reference (released in Close) while holds_ is kSubparcel.
  ParcelWrapper* subparcel_ = nullptr;
};

}  // namespace pexa

#endif  // IPC_NODE_API_OBJECT_H_

// File: ipc/pipes/object.h
// DoviObject: the base of every object the message-pipe layer hands to the node library as
// a driver handle (the handle is the object's address). An object carries an atomic
// reference count, starting at 1 for its creator, and a type fixed at construction; the
// node library closes it and asks it to serialize itself when it travels in a node message.
//
//   DoviRef<DoviTransmissibleHandle> object = MakeDoviObject<DoviTransmissibleHandle>(...);
//   pexa::DriverHandle handle = ToDriverHandle(object.get());
//
// Thread-safety: the reference count is atomic; what the kinds guard is said with each.
#ifndef IPC_PIPES_OBJECT_H_
#define IPC_PIPES_OBJECT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/scoped_refptr.h"
#include "ipc/node/api.h"
#include "ipc/node/driver.h"
#include "ipc/pipes/platform_handle.h"

namespace dovi {

class DoviTransport;

class DoviObject {
 public:
  // Object types. Only the transmissible handle's number travels; the others are local.
  enum Type : uint32_t {
    kDataPipe = 0,
    kSharedBuffer = 1,
    kBufferMapping = 2,
    kTransmissibleHandle = 3,
    kWrappedHandle = 4,
    kHandleBundle = 5,
    kTransport = 6,
    kTrap = 7,
  };

  explicit DoviObject(Type type) : type_(type) {}
  DoviObject(const DoviObject&) = delete;
  DoviObject& operator=(const DoviObject&) = delete;

  Type type() const { return type_; }

  // Adds a reference; a count that would overflow stops the process.
  void AddRef() const;
  // Drops a reference; the last one destroys the object.
  void Release() const;
  uint32_t ref_count_for_testing() const { return ref_count_.load(); }

  // What the node library's close entry does before dropping its reference.
  virtual void Close() {}
  virtual bool IsSerializable() { return false; }
  // Bytes and handles the object needs to travel over `transmitter`; false when it cannot.
  virtual bool GetSerializedDimensions(DoviTransport* transmitter, size_t* num_bytes,
                                       size_t* num_handles);
  // Writes the object into the spans, which have the sizes of GetSerializedDimensions; its
  // handles move into `handles`. False when it cannot be serialized.
  virtual bool Serialize(DoviTransport* transmitter, std::span<uint8_t> data,
                         std::span<DoviPlatformHandle> handles);

 protected:
  virtual ~DoviObject() = default;

 private:
  mutable std::atomic<uint32_t> ref_count_{1};
  const Type type_;
};

// A holder of one reference to a DoviObject.
template <typename T>
using DoviRef = base::ScopedRefPtr<T>;

// Takes over the creator's reference of a freshly made object.
template <typename T>
DoviRef<T> AdoptDoviObject(T* object) {
  DoviRef<T> ref(object);
  object->Release();
  return ref;
}

template <typename T, typename... Args>
DoviRef<T> MakeDoviObject(Args&&... args) {
  return AdoptDoviObject(new T(std::forward<Args>(args)...));
}

inline pexa::DriverHandle ToDriverHandle(const DoviObject* object) {
  return reinterpret_cast<pexa::DriverHandle>(object);
}
inline DoviObject* FromDriverHandle(pexa::DriverHandle handle) {
  return reinterpret_cast<DoviObject*>(handle);
}

// The node library's entry table, copied once (thread-safely) on first use; a failing copy
// stops the process.
const pexa::PexaAPI& GetPexaAPI();
// Closes a node-library handle (nothing for 0) and sets it to 0.
void ClosePexaHandle(uint64_t& handle);

}  // namespace dovi

#endif  // IPC_PIPES_OBJECT_H_

// File: parcel_wrapper.h
// ParcelWrapper: the API object (kind parcel) through which a client reads a parcel it
// received as an object of its own, and which carries subparcels inside boxes. Not locked:
// a client uses one handle from one thread at a time.
#ifndef IPC_NODE_PARCEL_WRAPPER_H_
#define IPC_NODE_PARCEL_WRAPPER_H_

#include <memory>

#include "ipc/node/api_object.h"
#include "ipc/node/parcel.h"

namespace pexa {

class ParcelWrapper : public APIObject {
 public:
  explicit ParcelWrapper(std::unique_ptr<Parcel> parcel);

  Parcel* parcel() const { return parcel_.get(); }
  std::unique_ptr<Parcel> TakeParcel() { return std::move(parcel_); }
  void SetParcel(std::unique_ptr<Parcel> parcel) { parcel_ = std::move(parcel); }

  Result Close() override { return kResultOk; }

  // Copies the data and moves the attached objects out as handles. Flag bit 0 accepts a
  // partial get. 6 while a two-phase get is in progress, 8 when a capacity is too small (the
  // needed sizes are written back), 3 for a capacity without its buffer.
  Result Get(uint32_t flags, void* data, size_t* num_bytes, uint64_t* handles, size_t* num_handles,
             uint64_t* parcel_handle);
  Result BeginGet(uint32_t flags, const void** data, size_t* num_bytes, uint64_t* handles,
                  size_t* num_handles, uintptr_t* transaction);
  Result EndGet(uintptr_t transaction, uint32_t flags, uint64_t* parcel_handle);
  // 9 for a parcel made on this node; otherwise tells the driver of the transport it came on.
  Result Reject(uintptr_t context);

 private:
  ~ParcelWrapper() override;
  std::unique_ptr<Parcel> parcel_;
  bool in_two_phase_get_ = false;
};

}  // namespace pexa

#endif  // IPC_NODE_PARCEL_WRAPPER_H_

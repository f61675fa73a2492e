/*
 * Exposes a parcel that a client received as an API object of its own, to be read in one call or
 * in two phases. Get copies the bytes out and hands the attached objects to the caller's handle
 * array through Parcel::ConsumeHandles. BeginGet instead lends a pointer to the parcel's own bytes
 * and sets in_two_phase_get_, which makes Get and a second BeginGet fail until EndGet gets back
 * the transaction BeginGet returned. Get and EndGet can each return one more reference to this
 * wrapper as a handle.
 */
#include "ipc/node/parcel_wrapper.h"

#include <algorithm>
#include <cstring>

#include "ipc/node/node_link.h"

namespace pexa {

ParcelWrapper::ParcelWrapper(std::unique_ptr<Parcel> parcel)
    : APIObject(kParcel), parcel_(std::move(parcel)) {}

ParcelWrapper::~ParcelWrapper() = default;

// A null size pointer counts as capacity zero. With flag bit 0 the sizes are clipped to the
// capacities: a 10-byte parcel read into 4 bytes copies 4 and reports 4. Without that bit, the
// full 10 is reported and the call fails before copying, so the caller can retry with the size it
// learned.
Result ParcelWrapper::Get(uint32_t flags, void* data, size_t* num_bytes, uint64_t* handles,
                          size_t* num_handles, uint64_t* parcel_handle) {
  if (in_two_phase_get_)
    return kResultAlreadyExists;
  size_t byte_capacity = num_bytes ? *num_bytes : 0;
  size_t handle_capacity = num_handles ? *num_handles : 0;
  if ((byte_capacity && !data) || (handle_capacity && !handles))
    return kResultInvalidArgument;
  size_t data_size = parcel_ ? parcel_->data_size() : 0;
  size_t objects = parcel_ ? parcel_->num_objects() : 0;
  const bool partial = flags & 1;
  if (partial) {
    data_size = std::min(data_size, byte_capacity);
    objects = std::min(objects, handle_capacity);
  }
  if (num_bytes)
    *num_bytes = data_size;
  if (num_handles)
    *num_handles = objects;
  if (!partial && (byte_capacity < data_size || handle_capacity < objects))
    return kResultResourceExhausted;
  if (data_size)
    std::memcpy(data, parcel_->data(), data_size);
  if (objects)
    parcel_->ConsumeHandles(handles, objects);
  if (parcel_handle) {
    // The handle is this wrapper's address as an APIObject, and the AddRef is the reference that
    // handle owns.
    AddRef();
    *parcel_handle = reinterpret_cast<uint64_t>(static_cast<APIObject*>(this));
  }
  return kResultOk;
}

Result ParcelWrapper::BeginGet(uint32_t flags, const void** data, size_t* num_bytes,
                               uint64_t* handles, size_t* num_handles, uintptr_t* transaction) {
  if ((flags & 2) || (num_handles && *num_handles && !handles))
    return kResultInvalidArgument;
  if (in_two_phase_get_)
    return kResultAlreadyExists;
  if (!parcel_)
    return kResultFailedPrecondition;
  if (data)
    *data = parcel_->data();
  if (num_bytes)
    *num_bytes = parcel_->data_size();
  size_t objects = parcel_->num_objects();
  size_t taken = 0;
  if (num_handles) {
    if (*num_handles < objects && !(flags & 1)) {
      *num_handles = objects;
      return kResultResourceExhausted;
    }
    taken = std::min(*num_handles, objects);
    *num_handles = taken;
  } else if (objects != 0 && !(flags & 1)) {
    return kResultResourceExhausted;
  }
  if (taken)
    parcel_->ConsumeHandles(handles, taken);
  *transaction = reinterpret_cast<uintptr_t>(parcel_.get());
  in_two_phase_get_ = true;
  return kResultOk;
}

Result ParcelWrapper::EndGet(uintptr_t transaction, uint32_t, uint64_t* parcel_handle) {
  if (!in_two_phase_get_ || transaction != reinterpret_cast<uintptr_t>(parcel_.get()))
    return kResultInvalidArgument;
  in_two_phase_get_ = false;
  if (parcel_handle) {
    AddRef();
    *parcel_handle = reinterpret_cast<uint64_t>(static_cast<APIObject*>(this));
  }
  return kResultOk;
}

Result ParcelWrapper::Reject(uintptr_t context) {
  NodeLink* source = parcel_ ? parcel_->remote_source() : nullptr;
  if (source == nullptr)
    return kResultFailedPrecondition;
  // The context goes unchanged to the driver of the transport that the parcel arrived on.
  const DriverObject& transport = source->transport()->driver_object();
  transport.driver()->ReportBadActivity(transport.handle(), context, 0, nullptr);
  return kResultOk;
}

}  // namespace pexa

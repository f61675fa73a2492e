/*
 * Implements the owning wrappers around the driver table. DriverObject closes its handle on reset
 * or overwrite, hands it over on release or a successful Serialize, and asks Serialize for sizes
 * by calling it with empty spans. DriverMemory checks a handle's size through GetMemoryInfo before
 * adopting it. Map produces a DriverMemoryMapping that keeps its own copy of the table so it can
 * close its mapping later.
 */
#include "ipc/node/driver.h"

namespace pexa {

// The move constructor routes through here on an empty object. The self check matters: without it,
// reset would close the very handle about to be adopted.
DriverObject& DriverObject::operator=(DriverObject&& other) noexcept {
  if (this != &other) {
    reset();
    driver_ = other.driver_;
    handle_ = other.handle_;
    other.driver_ = nullptr;
    other.handle_ = 0;
  }
  return *this;
}

void DriverObject::reset() {
  if (is_valid())
    driver_->Close(handle_, 0, nullptr);
  driver_ = nullptr;
  handle_ = 0;
}

DriverHandle DriverObject::release() {
  DriverHandle h = handle_;
  driver_ = nullptr;
  handle_ = 0;
  return h;
}

bool DriverObject::IsSerializable() const {
  if (!is_valid())
    return false;
  size_t bytes = 0, handles = 0;
  // Null data with zero counts makes this a size query, so the object is never consumed here. Any
  // other answer, including Ok, counts as not serializable.
  Result r = driver_->Serialize(handle_, 0, 0, nullptr, nullptr, &bytes, nullptr, &handles);
  return r == kResultResourceExhausted || r == kResultAborted;
}

bool DriverObject::CanTransmitOn(const DriverObject& transport) const {
  if (!is_valid())
    return false;
  size_t bytes = 0, handles = 0;
  // Unlike IsSerializable, a relay answer (Aborted) is false here.
  return driver_->Serialize(handle_, transport.handle(), 0, nullptr, nullptr, &bytes, nullptr,
                            &handles) == kResultResourceExhausted;
}

bool DriverObject::GetSerializedDimensions(const DriverObject& transport, size_t* num_bytes,
                                           size_t* num_handles) const {
  *num_bytes = 0;
  *num_handles = 0;
  if (!is_valid())
    return false;
  Result r = driver_->Serialize(handle_, transport.handle(), 0, nullptr, nullptr, num_bytes,
                                nullptr, num_handles);
  // Aborted, or any other failure, returns false; the counts may still hold whatever the driver
  // wrote.
  return r == kResultResourceExhausted || r == kResultOk;
}

bool DriverObject::Serialize(const DriverObject& transport, void* data, size_t num_bytes,
                             DriverHandle* handles, size_t num_handles) {
  if (!is_valid())
    return false;
  // The counts are local copies, so the driver's updates never reach the caller. On failure the
  // object keeps its handle.
  Result r = driver_->Serialize(handle_, transport.handle(), 0, nullptr, data, &num_bytes, handles,
                                &num_handles);
  if (r != kResultOk)
    return false;
  // The handle now travels in `handles`, so it must not be closed here.
  release();
  return true;
}

DriverObject DriverObject::Deserialize(const DriverObject& transport, const void* data,
                                       size_t num_bytes, const DriverHandle* handles,
                                       size_t num_handles) {
  // The new object uses the transport's driver; an empty transport yields an empty object.
  const DriverTable* driver = transport.driver();
  if (driver == nullptr)
    return DriverObject();
  DriverHandle handle = 0;
  if (driver->Deserialize(data, num_bytes, handles, num_handles, transport.handle(), 0, nullptr,
                          &handle) != kResultOk ||
      handle == 0) {
    return DriverObject();
  }
  return DriverObject(driver, handle);
}

DriverMemoryMapping& DriverMemoryMapping::operator=(DriverMemoryMapping&& other) noexcept {
  if (this != &other) {
    Reset();
    driver_ = other.driver_;
    handle_ = other.handle_;
    address_ = other.address_;
    size_ = other.size_;
    // The table stays in `other`, but with handle 0 its Reset closes nothing.
    other.handle_ = 0;
    other.address_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void DriverMemoryMapping::Reset() {
  // Mappings made without a handle, or with an empty table, skip Close.
  if (handle_ != 0 && driver_.Close != nullptr)
    driver_.Close(handle_, 0, nullptr);
  handle_ = 0;
  address_ = nullptr;
  size_ = 0;
}

namespace {
// The first field carries the struct's own size, as DriverTable's does.
struct MemoryInfo {
  uint64_t size;
  uint64_t region_num_bytes;
};
}  // namespace

DriverMemory::DriverMemory(DriverObject object) {
  if (!object.is_valid())
    return;
  MemoryInfo info = {sizeof(MemoryInfo), 0};
  // On either early return `object` is destroyed here, which closes its handle.
  if (object.driver()->GetMemoryInfo(object.handle(), 0, nullptr, &info) != kResultOk)
    return;
  object_ = std::move(object);
  size_ = static_cast<size_t>(info.region_num_bytes);
}

DriverMemory DriverMemory::Allocate(const DriverTable* driver, size_t num_bytes) {
  DriverMemory memory;
  DriverHandle handle = 0;
  // The size kept is the requested count, not one the driver reports.
  if (driver->AllocateMemory(num_bytes, 0, nullptr, &handle) == kResultOk && handle != 0) {
    memory.object_ = DriverObject(driver, handle);
    memory.size_ = num_bytes;
  }
  return memory;
}

DriverMemory DriverMemory::Clone() const {
  if (!is_valid())
    return DriverMemory();
  DriverHandle handle = 0;
  if (object_.driver()->DuplicateMemory(object_.handle(), 0, nullptr, &handle) != kResultOk ||
      handle == 0) {
    return DriverMemory();
  }
  // Goes through the adopting constructor, so the clone's size comes from a fresh GetMemoryInfo
  // query.
  return DriverMemory(DriverObject(object_.driver(), handle));
}

DriverMemoryMapping DriverMemory::Map() const {
  if (!is_valid())
    return DriverMemoryMapping();
  void* address = nullptr;
  DriverHandle mapping = 0;
  if (object_.driver()->MapMemory(object_.handle(), 0, nullptr, &address, &mapping) != kResultOk ||
      address == nullptr) {
    return DriverMemoryMapping();
  }
  // The mapping copies the whole table by value, so it does not depend on `object_` staying alive.
  return DriverMemoryMapping(*object_.driver(), mapping, address, size_);
}

}  // namespace pexa

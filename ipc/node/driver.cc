#include "ipc/node/driver.h"

namespace pexa {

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
  if (is_valid()) driver_->Close(handle_, 0, nullptr);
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
  if (!is_valid()) return false;
  size_t bytes = 0, handles = 0;
  Result r = driver_->Serialize(handle_, 0, 0, nullptr, nullptr, &bytes, nullptr, &handles);
  return r == kResultResourceExhausted || r == kResultUnimplemented;
}

bool DriverObject::CanTransmitOn(const DriverObject& transport) const {
  if (!is_valid()) return false;
  size_t bytes = 0, handles = 0;
  return driver_->Serialize(handle_, transport.handle(), 0, nullptr, nullptr, &bytes, nullptr,
                            &handles) == kResultResourceExhausted;
}

bool DriverObject::GetSerializedDimensions(const DriverObject& transport, size_t* num_bytes,
                                           size_t* num_handles) const {
  *num_bytes = 0;
  *num_handles = 0;
  if (!is_valid()) return false;
  Result r = driver_->Serialize(handle_, transport.handle(), 0, nullptr, nullptr, num_bytes,
                                nullptr, num_handles);
  return r == kResultResourceExhausted || r == kResultOk;
}

bool DriverObject::Serialize(const DriverObject& transport, void* data, size_t num_bytes,
                             DriverHandle* handles, size_t num_handles) {
  if (!is_valid()) return false;
  Result r = driver_->Serialize(handle_, transport.handle(), 0, nullptr, data, &num_bytes,
                                handles, &num_handles);
  if (r != kResultOk) return false;
  release();
  return true;
}

DriverObject DriverObject::Deserialize(const DriverObject& transport, const void* data,
                                       size_t num_bytes, const DriverHandle* handles,
                                       size_t num_handles) {
  const DriverTable* driver = transport.driver();
  if (driver == nullptr) return DriverObject();
  DriverHandle handle = 0;
  if (driver->Deserialize(data, num_bytes, handles, num_handles, transport.handle(), 0, nullptr,
                          &handle) != kResultOk ||
      handle == 0) {
    return DriverObject();
  }
  return DriverObject(driver, handle);
}

}  // namespace pexa

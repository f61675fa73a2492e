/*
 * Implements reference counting for the layer's objects, the default refusal to serialize, and a
 * single copy of the node library's entry table that is made on first use.
 */
#include "ipc/pipes/object.h"

#include "base/immediate_crash.h"

namespace dovi {

void DoviObject::AddRef() const {
  const uint32_t before = ref_count_.fetch_add(1, std::memory_order_relaxed);
  // A previous count of 0 means no reference was left to add to. 0xFFFFFFFF means the add wrapped
  // the count to 0. Both stop the process.
  if (before == 0 || before == 0xFFFFFFFFu)
    base::ImmediateCrash();
}

void DoviObject::Release() const {
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete this;
}

bool DoviObject::GetSerializedDimensions(DoviTransport*, size_t*, size_t*) {
  return false;
}

bool DoviObject::Serialize(DoviTransport*, std::span<uint8_t>, std::span<DoviPlatformHandle>) {
  return false;
}

const pexa::PexaAPI& GetPexaAPI() {
  static const pexa::PexaAPI api = [] {
    pexa::PexaAPI table = {sizeof(pexa::PexaAPI)};
    if (pexa::PexaGetAPI(&table) != pexa::kResultOk)
      base::ImmediateCrash();
    return table;
  }();
  return api;
}

void ClosePexaHandle(uint64_t& handle) {
  if (handle == 0)
    return;
  GetPexaAPI().Close(handle, 0, nullptr);
  handle = 0;
}

}  // namespace dovi

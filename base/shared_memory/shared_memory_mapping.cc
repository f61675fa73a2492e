/*
 * Tracks the address space reserved for shared-memory mappings in one process-wide counter, keeps
 * the process's unmap observer in a ServiceSlot, and supplies the default mapper. A mapping's
 * destructor undoes everything in a fixed order. First it releases the reservation, then it tells
 * the observer while the view is still mapped, and finally it unmaps through the mapping's mapper
 * from the start of the view's allocation-granularity block.
 */
#include "base/shared_memory/shared_memory_mapping.h"

#include <atomic>
#include <utility>

#include "base/immediate_crash.h"
#include "base/service_slot.h"
#include "base/shared_memory/platform_shared_memory_region.h"
#include "base/win/windows_version.h"

namespace base {
namespace {

// Relaxed ordering is enough because the counter is only added to, subtracted from and read, and
// never orders other memory.
std::atomic<int64_t> g_reserved_bytes{0};
// constinit makes the slot constant-initialized, so it is usable before any dynamic initializer
// runs.
constinit ServiceSlot<SharedMemoryUnmapObserver> g_unmap_observer;

class DefaultSharedMemoryMapper final : public SharedMemoryMapper {
 public:
  // The span returned covers only the requested `size` bytes, not the view's `mapped_size`.
  std::optional<std::span<uint8_t>> Map(HANDLE handle, bool write_allowed, uint64_t offset,
                                        size_t size) override {
    std::optional<SharedMemoryView> view = MapSharedMemory(handle, write_allowed, offset, size);
    if (!view)
      return std::nullopt;
    return std::span<uint8_t>(static_cast<uint8_t*>(view->address), size);
  }
  void Unmap(std::span<uint8_t> mapping) override { UnmapSharedMemory(mapping.data()); }
};

// `size` rounded up to the allocation granularity; overflow is a fatal error.
size_t RoundUpToGranularity(size_t size) {
  // The mask arithmetic assumes a power-of-two granularity. With a granularity of 65536, a size of
  // 100 becomes 65536.
  const size_t granularity = static_cast<size_t>(AllocationGranularity());
  const size_t rounded = (size + granularity - 1) & ~(granularity - 1);
  // Rounding a size within one granularity of SIZE_MAX wraps to a smaller value, and this catches
  // it.
  if (rounded < size)
    ImmediateCrash();
  return rounded;
}

}  // namespace

std::unique_ptr<SharedMemoryUnmapObserver> SetSharedMemoryUnmapObserver(
    std::unique_ptr<SharedMemoryUnmapObserver> observer) {
  return g_unmap_observer.Install(std::move(observer));
}

SharedMemoryMapper* GetDefaultSharedMemoryMapper() {
  static DefaultSharedMemoryMapper mapper;
  return &mapper;
}

int64_t GetSharedMemoryReservation() {
  return g_reserved_bytes.load(std::memory_order_relaxed);
}

void ReserveAddressSpaceForMapping(size_t size) {
  // Callers must pass the same size to ReleaseReservationForMapping for the counter to balance.
  g_reserved_bytes.fetch_add(static_cast<int64_t>(RoundUpToGranularity(size)),
                             std::memory_order_relaxed);
}

void ReleaseReservationForMapping(size_t size) {
  g_reserved_bytes.fetch_sub(static_cast<int64_t>(RoundUpToGranularity(size)),
                             std::memory_order_relaxed);
}

SharedMemoryMapping::SharedMemoryMapping() = default;

SharedMemoryMapping::SharedMemoryMapping(void* mapped_address, size_t span_size, size_t mapped_size,
                                         const Token& mapped_id, SharedMemoryMapper* mapper)
    : mapped_address_(mapped_address),
      span_size_(span_size),
      mapped_size_(mapped_size),
      mapped_id_(mapped_id),
      mapper_(mapper) {}

SharedMemoryMapping::~SharedMemoryMapping() {
  // A span size of 0 marks an empty mapping, so there is no reservation to release and no view to
  // unmap.
  if (span_size_ != 0) {
    ReleaseReservationForMapping(mapped_size_);
    // The observer is called before Unmap, so it can still read memory(), size() and guid() of a
    // live view.
    if (SharedMemoryUnmapObserver* observer = g_unmap_observer.Get())
      observer->OnWillUnmap(*this);

    // A mapping created without a mapper is unmapped through the default mapper.
    SharedMemoryMapper* mapper = mapper_ ? mapper_ : GetDefaultSharedMemoryMapper();
    const uintptr_t granularity = static_cast<uintptr_t>(AllocationGranularity());
    const uintptr_t address = reinterpret_cast<uintptr_t>(mapped_address_);
    // Rounds the address down to its granularity block: with a granularity of 0x10000, address
    // 0x10010 and span 0x100, base is 0x10000 and length is 0x110.
    const uintptr_t base = address & ~(granularity - 1);
    const size_t length = address + span_size_ - base;
    mapper->Unmap(std::span<uint8_t>(reinterpret_cast<uint8_t*>(base), length));
  }
  mapper_ = nullptr;
  mapped_address_ = nullptr;
}

}  // namespace base

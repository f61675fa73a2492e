// SharedMemoryMapping: the owner of one mapped view of shared memory. Destroying it releases
// the address-space reservation counted for it, tells the unmap observer (the metrics
// library's shared-memory tracker, installed during start-up by
// base::InstallMetricsPlatformServices) and unmaps the view through its mapper. The metrics code's
// shared persistent allocators hold one. A mapping is not thread-safe; the tracker and the
// reservation counter it updates are.

#ifndef BASE_SHARED_MEMORY_SHARED_MEMORY_MAPPING_H_
#define BASE_SHARED_MEMORY_SHARED_MEMORY_MAPPING_H_

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <span>

#include "base/token.h"

namespace base {

// Maps and unmaps views of shared memory.
class SharedMemoryMapper {
 public:
  virtual ~SharedMemoryMapper() = default;
  // Maps `size` bytes at `offset` of the section `handle`; nothing on failure.
  virtual std::optional<std::span<uint8_t>> Map(HANDLE handle, bool write_allowed, uint64_t offset,
                                                size_t size) = 0;
  // Unmaps the view that starts at `mapping`'s first byte.
  virtual void Unmap(std::span<uint8_t> mapping) = 0;
};

// The process's default mapper (MapViewOfFile / UnmapViewOfFile); never destroyed.
SharedMemoryMapper* GetDefaultSharedMemoryMapper();

// The bytes currently reserved for shared-memory mappings in this process.
int64_t GetSharedMemoryReservation();
// Counts `size` bytes, rounded up to the allocation granularity, as reserved for a mapping.
// Overflow of the rounding is a fatal error.
void ReserveAddressSpaceForMapping(size_t size);
// Releases the reservation of a mapping of `size` bytes (rounded up to the allocation
// granularity, as it was reserved). Overflow of the rounding is a fatal error.
void ReleaseReservationForMapping(size_t size);

class SharedMemoryMapping;

// Told of every mapping whose view is about to be unmapped; none is installed by default.
class SharedMemoryUnmapObserver {
 public:
  virtual ~SharedMemoryUnmapObserver() = default;
  virtual void OnWillUnmap(const SharedMemoryMapping& mapping) = 0;
};

// Installs `observer` (none for null) and hands back the observer installed before. What is
// installed is never destroyed by this library, so mappings destroyed during exit still
// reach it.
std::unique_ptr<SharedMemoryUnmapObserver> SetSharedMemoryUnmapObserver(
    std::unique_ptr<SharedMemoryUnmapObserver> observer);

class SharedMemoryMapping {
 public:
  // An empty mapping: no view, nothing to release.
  SharedMemoryMapping();
  // Takes ownership of a view: `mapped_address` is the first usable byte, `span_size` the
  // usable bytes from it, `mapped_size` the bytes reserved and tracked for it. `mapper` null
  // means the default mapper. The creator has reserved and tracked it.
  SharedMemoryMapping(void* mapped_address, size_t span_size, size_t mapped_size,
                      const Token& mapped_id, SharedMemoryMapper* mapper);
  SharedMemoryMapping(const SharedMemoryMapping&) = delete;
  SharedMemoryMapping& operator=(const SharedMemoryMapping&) = delete;
  virtual ~SharedMemoryMapping();

  void* memory() const { return mapped_address_; }
  size_t size() const { return span_size_; }
  size_t mapped_size() const { return mapped_size_; }
  const Token& guid() const { return mapped_id_; }
  SharedMemoryMapper* mapper() const { return mapper_; }

 private:
  void* mapped_address_ = nullptr;
  size_t span_size_ = 0;
  size_t mapped_size_ = 0;
  Token mapped_id_;
  SharedMemoryMapper* mapper_ = nullptr;
};

}  // namespace base

#endif  // BASE_SHARED_MEMORY_SHARED_MEMORY_MAPPING_H_

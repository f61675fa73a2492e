/*
 * Plugs the allocator into the platform library's AllocatorServices interface, so that the
 * library, which sits below the allocator, can allocate, free and report through it. Each override
 * forwards to one shim, out-of-memory, page-layer or thread-stack-registry function.
 * InstallPlatformServices hands a fresh instance to the library.
 */
#include "allocator/platform_services.h"

#include <memory>

#include "allocator/allocator_shim.h"
#include "allocator/out_of_memory.h"
#include "allocator/page_allocator.h"
#include "allocator/thread_stack_registry.h"
#include "base/process/memory.h"

namespace slabwick {
namespace {

class SlabwickServices final : public base::AllocatorServices {
 public:
  void* MallocUnchecked(size_t size) override { return ShimMallocUnchecked(size); }
  void* AlignedMallocUnchecked(size_t size, size_t alignment) override {
    return ShimAlignedMallocUnchecked(size, alignment);
  }
  void FreeBlock(void* block) override { ShimFree(block); }
  void SetNewMode(int mode) override { ShimSetNewMode(mode); }
  // The qualified name is needed: an unqualified call here would resolve to this override itself.
  bool ReleaseAddressSpaceReservation() override {
    return slabwick::ReleaseAddressSpaceReservation();
  }
  void RunOutOfMemoryCallback(size_t size) override { slabwick::RunOutOfMemoryCallback(size); }
  void RegisterThreadStack(void* stack_address) override {
    ThreadStackRegistry::Get().Register(stack_address);
  }
  void UnregisterThreadStack() override { ThreadStackRegistry::Get().Unregister(); }
};

}  // namespace

// The instance belongs to the platform library once handed over.
void InstallPlatformServices() {
  // Replaces (and so destroys) services installed before.
  base::SetAllocatorServices(std::make_unique<SlabwickServices>());
}

}  // namespace slabwick

#include "allocator/platform_services.h"

#include "allocator/allocator_shim.h"
#include "allocator/out_of_memory.h"
#include "allocator/page_allocator.h"
#include "allocator/thread_stack_registry.h"
#include "base/process/memory.h"

namespace slabwick {
namespace {

const base::AllocatorServices kServices = {
    .malloc_unchecked = &ShimMallocUnchecked,
    .aligned_malloc_unchecked = &ShimAlignedMallocUnchecked,
    .free_block = &ShimFree,
    .set_new_mode = [](int mode) { ShimSetNewMode(mode); },
    .release_address_space_reservation = &ReleaseAddressSpaceReservation,
    .run_out_of_memory_callback = &RunOutOfMemoryCallback,
    .register_thread_stack =
        [](void* stack_address) { ThreadStackRegistry::Get().Register(stack_address); },
    .unregister_thread_stack = [] { ThreadStackRegistry::Get().Unregister(); },
};

}  // namespace

void InstallPlatformServices() {
  base::SetAllocatorServices(&kServices);
}

}  // namespace slabwick

// The allocator's side of the platform library's allocator services (base/process/memory.h):
// unchecked allocation through the shim, the shim's new mode, giving back the spare
// address-space reservation, the out-of-memory callback and the registry of thread stacks.
// The platform library sits below the allocator and reaches it only through these.
//
//   slabwick::InstallPlatformServices();  // program entry and test main, before any thread
//
// Thread-safety: install once during start-up; the services are callable from any thread.

#ifndef ALLOCATOR_PLATFORM_SERVICES_H_
#define ALLOCATOR_PLATFORM_SERVICES_H_

namespace slabwick {

// Makes base::GetAllocatorServices() answer with this allocator.
void InstallPlatformServices();

}  // namespace slabwick

#endif  // ALLOCATOR_PLATFORM_SERVICES_H_

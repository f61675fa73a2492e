#include "base/process/memory.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "base/no_destructor.h"
#include "base/service_slot.h"

namespace base {

namespace {

// The services before the allocator installs its own.
class DefaultAllocatorServices final : public AllocatorServices {
 public:
  constexpr DefaultAllocatorServices() = default;

  void* MallocUnchecked(size_t size) override { return ::malloc(size); }
  void* AlignedMallocUnchecked(size_t, size_t) override { return nullptr; }
  void FreeBlock(void* block) override { ::free(block); }
  void SetNewMode(int) override {}
  bool ReleaseAddressSpaceReservation() override { return false; }
  void RunOutOfMemoryCallback(size_t) override {}
  void RegisterThreadStack(void*) override {}
  void UnregisterThreadStack() override {}
};

constinit NoDestructor<DefaultAllocatorServices> g_default_allocator_services;
constinit ServiceSlot<AllocatorServices> g_allocator_services;

using NewHandlerFunction = int(__cdecl*)(size_t);
using SetNewHandlerFunction = NewHandlerFunction(__cdecl*)(NewHandlerFunction);
using SetNewModeFunction = int(__cdecl*)(int);

// The C runtime's new-handler setters are exported under their C++ names only.
template <typename Function>
Function GetRuntimeFunction(const char* name) {
  HMODULE runtime = ::GetModuleHandleW(L"msvcrt.dll");
  return runtime
             ? reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(runtime, name)))
             : nullptr;
}

}  // namespace

volatile size_t last_out_of_memory_size = 0;

std::unique_ptr<AllocatorServices> SetAllocatorServices(
    std::unique_ptr<AllocatorServices> services) {
  return g_allocator_services.Install(std::move(services));
}

AllocatorServices& GetAllocatorServices() {
  AllocatorServices* installed = g_allocator_services.Get();
  return installed ? *installed : *g_default_allocator_services;
}

bool EnableTerminationOnHeapCorruption() {
  return !!::HeapSetInformation(nullptr, HeapEnableTerminationOnCorruption, nullptr, 0);
}

void EnableTerminationOnOutOfMemory() {
  // With new mode 1, a failed malloc (and so a failed operator new, which allocates with
  // malloc) calls the handler with the requested size.
  auto set_new_handler =
      GetRuntimeFunction<SetNewHandlerFunction>("?_set_new_handler@@YAP6AH_K@ZP6AH0@Z@Z");
  auto set_new_mode = GetRuntimeFunction<SetNewModeFunction>("?_set_new_mode@@YAHH@Z");
  if (set_new_handler)
    set_new_handler(&OnNoMemory);
  if (set_new_mode)
    set_new_mode(1);
  // The allocator's own mode: failed allocations through its shim consult the handler too.
  GetAllocatorServices().SetNewMode(1);
}

int OnNoMemory(size_t size) {
  // Giving back the allocator's spare address-space reservation may let a retry succeed.
  if (GetAllocatorServices().ReleaseAddressSpaceReservation())
    return 1;
  CrashOnOutOfMemory(size);
}

void CrashOnOutOfMemory(size_t size) {
  last_out_of_memory_size = size;
  // A copy in this frame for crash dumps.
  volatile size_t size_for_dump = size;
  (void)size_for_dump;

  ULONG_PTR arguments[3] = {size, static_cast<ULONG_PTR>(-1), static_cast<ULONG_PTR>(-1)};
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);  // 64
  if (::GlobalMemoryStatusEx(&status)) {
    arguments[1] = static_cast<ULONG_PTR>(status.ullTotalPageFile);
    arguments[2] = static_cast<ULONG_PTR>(status.ullAvailPageFile);
  }
  ::RaiseException(kOutOfMemoryExceptionCode, EXCEPTION_NONCONTINUABLE, 3, arguments);
  ::TerminateProcess(::GetCurrentProcess(), kOutOfMemoryExceptionCode);
  __builtin_unreachable();
}

void TerminateBecauseOutOfMemory(size_t size) {
  GetAllocatorServices().RunOutOfMemoryCallback(size);
  CrashOnOutOfMemory(size);
}

bool UncheckedMalloc(size_t size, void** result) {
  *result = GetAllocatorServices().MallocUnchecked(size);
  return *result != nullptr;
}

bool UncheckedCalloc(size_t count, size_t size, void** result) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    *result = nullptr;
    return false;
  }
  *result = GetAllocatorServices().MallocUnchecked(total);
  if (*result)
    memset(*result, 0, total);
  return *result != nullptr;
}

bool UncheckedAlignedAlloc(size_t size, size_t alignment, void** result) {
  // The allocator ends the process for an alignment that is not a power of two; callers of
  // this function get a refusal instead.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    *result = nullptr;
    return false;
  }
  *result = GetAllocatorServices().AlignedMallocUnchecked(size, alignment);
  return *result != nullptr;
}

void UncheckedFree(void* block) {
  GetAllocatorServices().FreeBlock(block);
}

}  // namespace base

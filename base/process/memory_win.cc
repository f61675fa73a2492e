#include "base/process/memory.h"

#include <windows.h>

#include <cstring>

namespace base {

namespace {

// The unchecked allocations take their blocks straight from the process heap, where no new
// handler can intervene. Each block is preceded by the address HeapAlloc returned, so that
// UncheckedFree releases plain and aligned blocks alike. (The partition allocator's own
// unchecked entry points are not part of this program's build.)
constexpr size_t kHeaderSize = sizeof(void*);

void* HeapAllocAligned(size_t size, size_t alignment) {
  if (alignment < kHeaderSize)
    alignment = kHeaderSize;
  if ((alignment & (alignment - 1)) != 0)
    return nullptr;
  if (size > SIZE_MAX - alignment - kHeaderSize)
    return nullptr;
  void* raw = ::HeapAlloc(::GetProcessHeap(), 0, size + alignment + kHeaderSize);
  if (!raw)
    return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw) + kHeaderSize;
  const uintptr_t aligned = (start + alignment - 1) & ~(alignment - 1);
  std::memcpy(reinterpret_cast<void*>(aligned - kHeaderSize), &raw, kHeaderSize);
  return reinterpret_cast<void*>(aligned);
}

using NewHandlerFunction = int(__cdecl*)(size_t);
using SetNewHandlerFunction = NewHandlerFunction(__cdecl*)(NewHandlerFunction);
using SetNewModeFunction = int(__cdecl*)(int);

// The C runtime's new-handler setters are exported under their C++ names only.
template <typename Function>
Function GetRuntimeFunction(const char* name) {
  HMODULE runtime = ::GetModuleHandleW(L"msvcrt.dll");
  return runtime ? reinterpret_cast<Function>(
                       reinterpret_cast<void*>(::GetProcAddress(runtime, name)))
                 : nullptr;
}

}  // namespace

volatile size_t last_out_of_memory_size = 0;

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
}

int OnNoMemory(size_t size) {
  // No spare address-space reservation is kept in this build, so nothing can be given back
  // for a retry.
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
  CrashOnOutOfMemory(size);
}

bool UncheckedMalloc(size_t size, void** result) {
  *result = HeapAllocAligned(size, kHeaderSize);
  return *result != nullptr;
}

bool UncheckedAlignedAlloc(size_t size, size_t alignment, void** result) {
  *result = HeapAllocAligned(size, alignment);
  return *result != nullptr;
}

void UncheckedFree(void* block) {
  if (!block)
    return;
  void* raw;
  std::memcpy(&raw, static_cast<uint8_t*>(block) - kHeaderSize, kHeaderSize);
  ::HeapFree(::GetProcessHeap(), 0, raw);
}

}  // namespace base

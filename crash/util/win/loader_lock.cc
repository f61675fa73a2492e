#include "crash/util/win/loader_lock.h"

#include <windows.h>
#include <stdint.h>

namespace snagwell {
namespace {

// Offsets in the 64-bit thread environment block and process environment block.
constexpr size_t kTebProcessEnvironmentBlock = 0x60;
constexpr size_t kTebUniqueThread = 0x48;
constexpr size_t kPebLoaderLock = 0x110;

}  // namespace

bool HoldsLoaderLock() {
  // The thread environment block's self pointer, read directly.
  const uint8_t* teb;
  asm("movq %%gs:0x30, %0" : "=r"(teb));
  const auto* peb = *reinterpret_cast<const uint8_t* const*>(teb + kTebProcessEnvironmentBlock);
  const auto* loader_lock =
      *reinterpret_cast<const RTL_CRITICAL_SECTION* const*>(peb + kPebLoaderLock);
  if (!loader_lock)
    return false;
  const HANDLE own_thread = *reinterpret_cast<const HANDLE*>(teb + kTebUniqueThread);
  return loader_lock->OwningThread == own_thread;
}

}  // namespace snagwell

/*
 * Forwards crash-key allocation, setting and clearing to the implementation held in a process-wide
 * slot that SetCrashKeyImplementation fills. Each wrapper reads the slot at call time, so a key
 * goes to whichever implementation is installed then, not necessarily the one that allocated it.
 * ScopedCrashKey pairs a set in its constructor with a clear in its destructor.
 */
#include "base/crash_key.h"

#include <utility>

#include "base/service_slot.h"

namespace base {
namespace {

constinit ServiceSlot<CrashKeyImplementation> g_implementation;

}  // namespace

void SetCrashKeyImplementation(std::unique_ptr<CrashKeyImplementation> implementation) {
  // The previous implementation is destroyed here; the keys it allocated are not its own.
  g_implementation.Install(std::move(implementation));
}

CrashKey AllocateCrashKey(const char* name, uint32_t size_class) {
  CrashKeyImplementation* const implementation = g_implementation.Get();
  if (!implementation)
    return nullptr;
  return implementation->Allocate(name, size_class);
}

void SetCrashKeyValue(CrashKey key, std::string_view value) {
  CrashKeyImplementation* const implementation = g_implementation.Get();
  // Both checks keep a null key from reaching the implementation.
  if (!implementation || !key)
    return;
  implementation->SetCrashKeyString(key, value);
}

void ClearCrashKeyValue(CrashKey key) {
  CrashKeyImplementation* const implementation = g_implementation.Get();
  if (!implementation || !key)
    return;
  implementation->ClearCrashKey(key);
}

ScopedCrashKey::ScopedCrashKey(CrashKey key, std::string_view value) : key_(key) {
  SetCrashKeyValue(key_, value);
}

ScopedCrashKey::~ScopedCrashKey() {
  ClearCrashKeyValue(key_);
  key_ = nullptr;
}

}  // namespace base

#include "base/crash_key.h"

#include <utility>

namespace base {
namespace {

CrashKeyImplementation* g_implementation = nullptr;

}  // namespace

void SetCrashKeyImplementation(std::unique_ptr<CrashKeyImplementation> implementation) {
  delete g_implementation;
  g_implementation = implementation.release();
}

CrashKey AllocateCrashKey(const char* name, uint32_t size_class) {
  if (!g_implementation)
    return nullptr;
  return g_implementation->Allocate(name, size_class);
}

void SetCrashKeyValue(CrashKey key, std::string_view value) {
  if (!g_implementation || !key)
    return;
  g_implementation->SetCrashKeyString(key, value);
}

void ClearCrashKeyValue(CrashKey key) {
  if (!g_implementation || !key)
    return;
  g_implementation->ClearCrashKey(key);
}

ScopedCrashKey::ScopedCrashKey(CrashKey key, std::string_view value) : key_(key) {
  SetCrashKeyValue(key_, value);
}

ScopedCrashKey::~ScopedCrashKey() {
  ClearCrashKeyValue(key_);
  key_ = nullptr;
}

}  // namespace base

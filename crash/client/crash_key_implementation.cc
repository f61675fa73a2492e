#include "crash/client/crash_key_implementation.h"

#include <string.h>

namespace snagwell {
namespace {

bool IsValidSizeClass(uint32_t size_class) {
  return size_class == 32 || size_class == 64 || size_class == 256 || size_class == 1024;
}

}  // namespace

CrashKeyString* CrashKeyStore::AllocateCrashKeyString(const char* name, uint32_t size_class) {
  if (!name || !IsValidSizeClass(size_class))
    return nullptr;
  auto key = std::make_unique<CrashKeyString>();
  key->name = name;
  key->size_class = size_class;
  key->value = std::make_unique<char[]>(size_class);
  std::lock_guard<std::mutex> hold(lock_);
  keys_.push_back(std::move(key));
  return keys_.back().get();
}

void CrashKeyStore::SetCrashKeyString(CrashKeyString* key, std::string_view value) {
  if (!key || !IsValidSizeClass(key->size_class))
    return;
  size_t size = value.size() < key->size_class ? value.size() : key->size_class;
  memcpy(key->value.get(), value.data(), size);
  key->reported_size = static_cast<uint32_t>(size);
}

void CrashKeyStore::ClearCrashKey(CrashKeyString* key) {
  if (key)
    key->reported_size = 0;
}

bool CrashKeyStore::GetReportedValue(std::string_view name, std::string* value) const {
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& key : keys_) {
    if (key->reported_size != 0 && name == key->name) {
      value->assign(key->value.get(), key->reported_size);
      return true;
    }
  }
  return false;
}

}  // namespace snagwell

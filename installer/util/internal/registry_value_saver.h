// Reads the raw bytes and type of a registry value so that a work item can put it back
// later. Used by the value-deleting and value-setting work items.

#ifndef INSTALLER_UTIL_INTERNAL_REGISTRY_VALUE_SAVER_H_
#define INSTALLER_UTIL_INTERNAL_REGISTRY_VALUE_SAVER_H_

#include <windows.h>

#include <cstdint>
#include <vector>

#include "base/win/registry.h"

namespace installer::internal {

// Reads value `name` of `key`, starting with a buffer of `size` bytes and growing it while
// the value grows under it. On success `data` holds exactly the value's bytes and `type` its
// type; returns the Win32 error of the last read.
LONG ReadRegistryValueBytes(const base::RegistryKey& key, const wchar_t* name, DWORD size,
                            DWORD* type, std::vector<uint8_t>* data);

}  // namespace installer::internal

#endif  // INSTALLER_UTIL_INTERNAL_REGISTRY_VALUE_SAVER_H_

// Reads the raw bytes and type of a registry value so that it can be put back later, and
// writes such bytes back exactly. Used by the registry work items and the key backup.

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

// Saves value `name` of `key` for a rollback, given the result, size and type of a size query
// that found it (`query_result` ERROR_SUCCESS) or could not be made. True when `type` and
// `data` now hold the value exactly; false (logged at verbose level 1) when it could not be
// read.
bool SaveRegistryValueForRollback(const base::RegistryKey& key, const wchar_t* name,
                                  LONG query_result, DWORD size, DWORD query_type, DWORD* type,
                                  std::vector<uint8_t>* data);

// Writes `data` as value `name` of `key` with exactly those bytes. The registry adds a
// terminator to a string value whose last unit is not 0 when the unit after the data happens
// to be 0 (and reads past the data to find out), so strings are written from a copy followed
// by a non-zero guard unit.
LONG WriteRegistryValueBytes(HKEY key, const wchar_t* name, DWORD type,
                             const std::vector<uint8_t>& data);

}  // namespace installer::internal

#endif  // INSTALLER_UTIL_INTERNAL_REGISTRY_VALUE_SAVER_H_

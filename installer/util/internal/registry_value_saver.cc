/*
 * Reads a registry value's raw bytes and type for a later rollback and writes such bytes back
 * unchanged. ReadRegistryValueBytes retries with a growing buffer. SaveRegistryValueForRollback
 * builds on it, using the result of an earlier size query. WriteRegistryValueBytes is the
 * restoring counterpart.
 */
#include "installer/util/internal/registry_value_saver.h"

#include "base/logging.h"

namespace installer::internal {

LONG ReadRegistryValueBytes(const base::RegistryKey& key, const wchar_t* name, DWORD size,
                            DWORD* type, std::vector<uint8_t>* data) {
  // A value that keeps growing between reads is given up after a few attempts.
  constexpr int kAttempts = 4;
  LONG result = ERROR_MORE_DATA;
  // The loop keeps going only while the registry reports that the buffer was too small.
  for (int attempt = 0; attempt < kAttempts && result == ERROR_MORE_DATA; ++attempt) {
    data->resize(size);
    DWORD read_size = size;
    // An empty buffer is passed as nullptr, which turns the call into a size query.
    result = key.ReadValueRaw(name, data->empty() ? nullptr : data->data(), &read_size, type);
    // A value that is still empty succeeds with read_size 0 and leaves `data` empty.
    if (result == ERROR_SUCCESS && data->empty() && read_size != 0) {
      // Only the size was asked for, and the value is no longer empty: read it.
      size = read_size;
      result = ERROR_MORE_DATA;
      continue;
    }
    if (result == ERROR_SUCCESS) {
      data->resize(read_size);
      return result;
    }
    if (result == ERROR_MORE_DATA)
      size = read_size > size ? read_size : size * 2;
  }
  // After another error or four short reads, `data` is emptied so that no partial bytes survive.
  data->clear();
  return result;
}

bool SaveRegistryValueForRollback(const base::RegistryKey& key, const wchar_t* name,
                                  LONG query_result, DWORD size, DWORD query_type, DWORD* type,
                                  std::vector<uint8_t>* data) {
  if (query_result != ERROR_SUCCESS)
    return false;
  *type = query_type;
  // A zero-size value has nothing to read; its type is already stored.
  if (size == 0) {
    data->clear();
    return true;
  }
  const LONG read = ReadRegistryValueBytes(key, name, size, type, data);
  if (read != ERROR_SUCCESS) {
    VLOG(1) << "Failed to save original value. Error: " << read;
    return false;
  }
  return true;
}

LONG WriteRegistryValueBytes(HKEY key, const wchar_t* name, DWORD type,
                             const std::vector<uint8_t>& data) {
  const DWORD size = static_cast<DWORD>(data.size());
  if (data.empty())
    return ::RegSetValueExW(key, name, 0, type, nullptr, 0);
  // Non-string types get no terminator from the registry, so their bytes are written directly.
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)
    return ::RegSetValueExW(key, name, 0, type, data.data(), size);
  std::vector<uint8_t> guarded(data);
  // The copy gains four 0xFF bytes while the size passed stays at the original, so the unit after
  // the data is never 0. For example, 3 bytes are padded to 7 and written as 3.
  guarded.resize(data.size() + 2 * sizeof(wchar_t), 0xFF);
  return ::RegSetValueExW(key, name, 0, type, guarded.data(), size);
}

}  // namespace installer::internal

/*
 * Copies a registry key into memory and writes it back later. RegistryKeyBackup::Initialize opens
 * the key for reading and passes its handle to KeyData::Initialize. That function reads every
 * value as raw name, type and bytes, collects the subkey names into a map, then recurses into each
 * subkey. It replaces the object's content only after the whole subtree has been read. WriteTo
 * walks the same tree the other way: it writes the values, then creates each subkey and recurses
 * into it, stopping at the first failure. A missing key is stored as a null KeyData, which turns a
 * later WriteTo into a no-op.
 */
#include "installer/util/registry_key_backup.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/util/internal/registry_value_saver.h"

namespace installer {

namespace {

// READ_CONTROL plus the enumerate and query rights cover RegQueryInfoKeyW, RegEnumValueW and
// RegEnumKeyExW, which are all the reads done here. Callers add the WOW64 view bit to this mask.
constexpr REGSAM kReadAccess = READ_CONTROL | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;
// KEY_WRITE covers the two things WriteTo does: setting values and creating subkeys.
constexpr REGSAM kWriteAccess = KEY_WRITE;
// Registry names are at most 16383 units; a buffer beyond this can never be needed.
constexpr size_t kMaxNameUnits = 32768;

}  // namespace

RegistryKeyBackup::KeyData::KeyData() = default;
RegistryKeyBackup::KeyData::~KeyData() = default;
RegistryKeyBackup::KeyData::KeyData(KeyData&&) noexcept = default;
RegistryKeyBackup::KeyData& RegistryKeyBackup::KeyData::operator=(KeyData&&) noexcept = default;

// Works only on local containers until the very end, so every early return leaves value_list_ and
// subkeys_ as they were.
bool RegistryKeyBackup::KeyData::Initialize(HKEY key) {
  DWORD num_subkeys = 0;
  DWORD max_subkey_name_len = 0;
  DWORD num_values = 0;
  DWORD max_value_name_len = 0;
  DWORD max_value_len = 0;
  LONG result = ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &num_subkeys,
                                   &max_subkey_name_len, nullptr, &num_values, &max_value_name_len,
                                   &max_value_len, nullptr, nullptr);
  if (result != ERROR_SUCCESS) {
    LOG(ERROR) << "Failed getting info of key to backup, result: " << result;
    return false;
  }

  // The reported maximum lengths exclude the terminator, hence the +1. One buffer serves both
  // value names and subkey names, sized for the longer. For example, maxima of 10 and 25 units
  // give a 26-unit buffer.
  std::vector<wchar_t> name(std::max(max_subkey_name_len, max_value_name_len) + 1, L'\0');
  std::vector<ValueData> values;
  std::map<std::wstring, KeyData> subkeys;

  if (num_values != 0) {
    // The buffer has at least one byte even when every value is empty (max_value_len 0 gives size
    // 1), so the data buffer is never zero-sized.
    std::vector<uint8_t> data(std::max<DWORD>(max_value_len, 1));
    values.reserve(num_values);
    // The index advances only on success. A retry after ERROR_MORE_DATA therefore reads the same
    // value again with the larger buffers.
    for (DWORD index = 0; index < num_values;) {
      // Both sizes are in-out parameters, so they are reset to the full buffer capacity on every
      // pass: units for the name, bytes for the data.
      DWORD name_size = static_cast<DWORD>(name.size());
      DWORD data_size = static_cast<DWORD>(data.size());
      DWORD type = REG_NONE;
      result = ::RegEnumValueW(key, index, name.data(), &name_size, nullptr, &type, data.data(),
                               &data_size);
      if (result == ERROR_SUCCESS) {
        ValueData value;
        // After a successful call, name_size is the length without the terminator and data_size is
        // the byte count actually stored. The copy therefore keeps exactly the stored bytes,
        // including empty data and strings without a terminator.
        value.name.assign(name.data(), name_size);
        value.type = type;
        value.data.assign(data.begin(), data.begin() + data_size);
        values.push_back(std::move(value));
        ++index;
      } else if (result == ERROR_MORE_DATA) {
        // The value grew since the key was queried: enlarge and read the same index again.
        bool grew = false;
        // On ERROR_MORE_DATA, data_size reports the byte count needed, so growing to that size is
        // enough for the retry.
        if (data_size > data.size()) {
          data.resize(data_size);
          grew = true;
        }
        if (name_size + 1 > name.size()) {
          name.resize(name_size + 1);
          grew = true;
        }
        // Doubling keeps the retry loop bounded. From 26 units the buffer goes to 52, 104 and so
        // on, and once it exceeds kMaxNameUnits the backup fails instead of retrying.
        if (!grew) {
          // The name alone did not fit and its length was not reported.
          if (name.size() > kMaxNameUnits) {
            LOG(ERROR) << "Failed backing up value " << index << ", result: " << result;
            return false;
          }
          name.resize(name.size() * 2);
        }
      } else if (result == ERROR_NO_MORE_ITEMS) {
        break;  // Values were removed meanwhile.
      } else {
        LOG(ERROR) << "Failed backing up value " << index << ", result: " << result;
        return false;
      }
    }
  }

  if (num_subkeys != 0) {
    // Subkey names are collected in this first pass, and each subkey is opened only in the second
    // pass below. The retry rule matches the one for values.
    for (DWORD index = 0; index < num_subkeys;) {
      DWORD name_size = static_cast<DWORD>(name.size());
      result =
          ::RegEnumKeyExW(key, index, name.data(), &name_size, nullptr, nullptr, nullptr, nullptr);
      if (result == ERROR_SUCCESS) {
        // try_emplace inserts an empty KeyData that the second pass fills in. A name reported
        // twice keeps a single entry.
        subkeys.try_emplace(std::wstring(name.data(), name_size));
        ++index;
      } else if (result == ERROR_MORE_DATA) {
        if (name.size() > kMaxNameUnits) {
          LOG(ERROR) << "Failed getting name of subkey " << index
                     << " for backup, result: " << result;
          return false;
        }
        // Grows to the larger of the reported size plus terminator and double the current size, so
        // each retry makes progress even when no size was reported.
        name.resize(std::max<size_t>(name_size + 1, name.size() * 2));
      } else if (result == ERROR_NO_MORE_ITEMS) {
        break;
      } else {
        LOG(ERROR) << "Failed getting name of subkey " << index
                   << " for backup, result: " << result;
        return false;
      }
    }
    // Each subkey is read through its own handle, which closes at the end of the iteration.
    // Recursion depth equals the depth of the key tree, and a failure anywhere in the subtree
    // fails the whole backup.
    for (auto& [subkey_name, subkey_data] : subkeys) {
      base::RegistryKey subkey;
      result = subkey.Open(key, subkey_name.c_str(), kReadAccess);
      if (result != ERROR_SUCCESS) {
        LOG(ERROR) << "Failed opening subkey \"" << subkey_name
                   << "\" for backup, result: " << result;
        return false;
      }
      if (!subkey_data.Initialize(subkey.Handle())) {
        LOG(ERROR) << "Failed backing up subkey \"" << subkey_name << "\"";
        return false;
      }
    }
  }

  // The content is replaced only here, after the full subtree was read successfully.
  value_list_ = std::move(values);
  subkeys_ = std::move(subkeys);
  return true;
}

// Values are written first, then subkeys in map (name) order. Create opens a subkey that already
// exists, so writing merges into what is there and removes nothing.
bool RegistryKeyBackup::KeyData::WriteTo(HKEY key) const {
  for (const ValueData& value : value_list_) {
    const LONG result = internal::WriteRegistryValueBytes(
        key, value.name.empty() ? nullptr : value.name.c_str(), value.type, value.data);
    if (result != ERROR_SUCCESS) {
      LOG(ERROR) << "Failed writing value \"" << value.name << "\", result: " << result;
      return false;
    }
  }
  for (const auto& [subkey_name, subkey_data] : subkeys_) {
    base::RegistryKey subkey;
    const LONG result = subkey.Create(key, subkey_name.c_str(), kWriteAccess);
    if (result != ERROR_SUCCESS) {
      LOG(ERROR) << "Failed creating subkey \"" << subkey_name << "\", result: " << result;
      return false;
    }
    if (!subkey_data.WriteTo(subkey.Handle())) {
      LOG(ERROR) << "Failed writing subkey \"" << subkey_name << "\", result: " << result;
      return false;
    }
  }
  return true;
}

RegistryKeyBackup::RegistryKeyBackup() = default;
RegistryKeyBackup::~RegistryKeyBackup() = default;

// wow64_access selects the 32-bit or 64-bit view and is or-ed into the read mask.
bool RegistryKeyBackup::Initialize(HKEY root, const wchar_t* key_path, REGSAM wow64_access) {
  base::RegistryKey key;
  const LONG result = key.Open(root, key_path, kReadAccess | wow64_access);
  // A missing key is not an error. The backup becomes empty, so a later WriteTo leaves the path
  // absent.
  if (result == ERROR_FILE_NOT_FOUND) {
    key_data_.reset();
    return true;
  }
  if (result != ERROR_SUCCESS) {
    LOG(ERROR) << "Failed to open key at " << key_path << " to create backup, result: " << result;
    return false;
  }
  // A fresh KeyData is filled first and moved in only on success, so a failed read keeps the
  // previous backup.
  auto key_data = std::make_unique<KeyData>();
  if (!key_data->Initialize(key.Handle())) {
    LOG(ERROR) << "Failed to backup key at " << key_path;
    return false;
  }
  key_data_ = std::move(key_data);
  return true;
}

bool RegistryKeyBackup::WriteTo(HKEY root, const wchar_t* key_path, REGSAM wow64_access) const {
  // An empty backup records that the key did not exist, so nothing is created.
  if (!key_data_)
    return true;
  base::RegistryKey key;
  // Create also opens an existing key, so the restore merges into whatever is already at the path.
  const LONG result = key.Create(root, key_path, kWriteAccess | wow64_access);
  if (result != ERROR_SUCCESS) {
    LOG(ERROR) << "Failed to create destination key at " << key_path
               << " to write backup, result: " << result;
    return false;
  }
  if (!key_data_->WriteTo(key.Handle())) {
    LOG(ERROR) << "Failed to write key data.";
    return false;
  }
  return true;
}

}  // namespace installer

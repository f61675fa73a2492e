/*
 * Reads and writes single values under the client-state key in the 32-bit registry view. The
 * readers take their hive from IsSystemInstall, the EULA flag always goes to HKLM, and the
 * progress writer uses the level its caller passes.
 */
#include "installer/util/client_state_values.h"

#include "base/win/registry.h"
#include "installer/util/install_details.h"

namespace installer {

bool SetEulaAcceptedValue(bool accepted) {
  base::RegistryKey key;
  // The && short-circuits, so the value is written only when the key was opened or created.
  return key.Create(HKEY_LOCAL_MACHINE, GetClientStateKeyPath().c_str(),
                    KEY_SET_VALUE | KEY_WOW64_32KEY) == ERROR_SUCCESS &&
         key.WriteValueDW(kRegEulaAcceptedField, accepted ? 1 : 0) == ERROR_SUCCESS;
}

bool ReadClientStateString(HKEY root, const wchar_t* value_name, std::wstring* value) {
  base::RegistryKey key;
  if (key.Open(root, GetClientStateKeyPath().c_str(), KEY_QUERY_VALUE | KEY_WOW64_32KEY) !=
      ERROR_SUCCESS) {
    return false;
  }
  // Reads into a local first, so `*value` keeps its old contents when the read fails.
  std::wstring text;
  if (key.ReadValue(value_name, &text) != ERROR_SUCCESS)
    return false;
  *value = std::move(text);
  return true;
}

bool GetUpdateClientLanguage(std::wstring* language) {
  return ReadClientStateString(IsSystemInstall() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                               kRegLangField, language);
}

bool GetUpdateClientBrand(std::wstring* brand) {
  return ReadClientStateString(IsSystemInstall() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                               kRegBrandField, brand);
}

void WriteInstallerProgress(bool system_level, const std::wstring& key_path, uint32_t progress) {
  base::RegistryKey key;
  key.Create(system_level ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, key_path.c_str(),
             KEY_SET_VALUE | KEY_WOW64_32KEY);
  // A failed Create is not reported, and Valid() skips the write in that case.
  if (key.Valid())
    key.WriteValueDW(kRegInstallerProgress, progress);
}

}  // namespace installer

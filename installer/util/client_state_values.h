// File: installer/util/client_state_values.h
//
// Single values that setup shares with the update client under the client-state key
// "Software\Vorelund" (always the 32-bit registry view): EULA acceptance, the client's UI
// language and brand, and the installer's progress.
//
// Thread-safety: no state of its own; registry calls may come from any thread. The
// level-dependent readers require the install details to be set.

#ifndef INSTALLER_UTIL_CLIENT_STATE_VALUES_H_
#define INSTALLER_UTIL_CLIENT_STATE_VALUES_H_

#include <windows.h>
#include <stdint.h>

#include <string>

namespace installer {

inline constexpr wchar_t kRegEulaAcceptedField[] = L"eulaaccepted";
inline constexpr wchar_t kRegLangField[] = L"lang";
inline constexpr wchar_t kRegBrandField[] = L"brand";
inline constexpr wchar_t kRegInstallerProgress[] = L"InstallerProgress";

// Writes HKLM\Software\Vorelund "eulaaccepted" = 1 or 0 (the machine hive at every level).
// True when the key opened and the value was written.
bool SetEulaAcceptedValue(bool accepted);

// Reads the string `value_name` of `root`\Software\Vorelund. False (and `*value` untouched)
// when the key or the value cannot be read.
bool ReadClientStateString(HKEY root, const wchar_t* value_name, std::wstring* value);

// "lang" and "brand" from the hive of the install level (IsSystemInstall).
bool GetUpdateClientLanguage(std::wstring* language);
bool GetUpdateClientBrand(std::wstring* brand);

// Writes "InstallerProgress" = `progress` under `key_path` of the level's hive, creating the
// key. Failures are ignored.
void WriteInstallerProgress(bool system_level, const std::wstring& key_path, uint32_t progress);

}  // namespace installer

#endif  // INSTALLER_UTIL_CLIENT_STATE_VALUES_H_

// Test helper: an install as setup leaves it, for tests of code that acts on an install only
// when its files are there. `WriteInstalledVersionFolder` puts setup's own copy into a
// version folder (what marks the folder as setup's: an executable naming the maker);
// `RecordInstall` adds the client state that names it ("pv" and "UninstallString", 32-bit view).
// Test-only; main thread.
//
//   ASSERT_TRUE(testing_support::RecordInstall(HKEY_CURRENT_USER, target, L"1.2.3.4"));

#ifndef TESTING_RECORDED_INSTALL_H_
#define TESTING_RECORDED_INSTALL_H_

#include <windows.h>

#include <string>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/win/registry.h"
#include "testing/versioned_file.h"

namespace testing_support {

// Writes `target`\`version`\Installer\setup.exe (creating the folders) as setup's own
// executable (a PE whose version resource names the product's maker); true on success.
inline bool WriteInstalledVersionFolder(const base::FilePath& target, const std::wstring& version) {
  const base::FilePath installer = target.Append(version).Append(L"Installer");
  return base::CreateDirectoryTree(installer) &&
         WriteProductExecutable(installer.Append(L"setup.exe"), version);
}

// Records `version` installed in `target` under `root`\Software\Vorelund and writes its
// version folder; true on success.
inline bool RecordInstall(HKEY root, const base::FilePath& target, const std::wstring& version) {
  base::RegistryKey key;
  const std::wstring setup = target.Append(version).Append(L"Installer\\setup.exe").value();
  return key.Create(root, L"Software\\Vorelund", KEY_SET_VALUE | KEY_WOW64_32KEY) ==
             ERROR_SUCCESS &&
         key.WriteValue(L"pv", version.c_str()) == ERROR_SUCCESS &&
         key.WriteValue(L"UninstallString", setup.c_str()) == ERROR_SUCCESS &&
         WriteInstalledVersionFolder(target, version);
}

}  // namespace testing_support

#endif  // TESTING_RECORDED_INSTALL_H_

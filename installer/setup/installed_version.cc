/*
 * Chooses the browser version a maintenance run of setup should act on, preferring a version
 * folder the install actually holds over setup's own version. GetVersionForInstall tries three
 * candidates in order: the version recorded for the installed product, the version folder
 * setup.exe runs from, and setup's own version. It accepts each only if Holds finds that folder
 * installed under the target path. RunningVersionFolder gets the second candidate by taking
 * setup.exe's path apart.
 */
#include "installer/setup/installed_version.h"

#include <string>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "installer/setup/installer_state.h"
#include "installer/util/installation_state.h"
#include "installer/util/installed_files.h"
#include "installer/util/installer_constants.h"

namespace installer {

namespace {

// Whether the target path holds `version`'s folder as setup installs it.
bool Holds(const base::FilePath& target, const base::Version& version) {
  // An invalid version or an empty target never counts as held, so an invalid candidate falls
  // through to the next one.
  return version.IsValid() && !target.empty() &&
         IsInstalledVersionDirectory(target.AppendUTF8(version.GetString()));
}

// The version folder of `target` in which `setup_exe` runs, as a version (setup at
// target\<version>\Installer\<name>); invalid when it runs anywhere else.
base::Version RunningVersionFolder(const base::FilePath& target, const base::FilePath& setup_exe) {
  const base::FilePath installer_dir = setup_exe.DirName();
  const base::FilePath version_dir = installer_dir.DirName();
  // At a root, DirName returns its input, so equal paths mean the path is too short to have these
  // levels. Names compare case-insensitively, and trailing separators are stripped so that
  // "target\" matches "target".
  if (target.empty() || installer_dir == setup_exe || version_dir == installer_dir ||
      !base::FilePath::CompareEqualIgnoreCase(installer_dir.BaseName().value(), kInstallerDir) ||
      !base::FilePath::CompareEqualIgnoreCase(
          version_dir.DirName().StripTrailingSeparators().value(),
          target.StripTrailingSeparators().value())) {
    return base::Version();
  }
  const std::wstring name = version_dir.BaseName().value();
  // A folder name that is not ASCII cannot be a version, so it is rejected before conversion.
  if (!base::IsStringAsciiWide(name))
    return base::Version();
  base::Version version(base::WideToASCII(name));
  // Only the folder's exact name is a version folder of the install ("1.2.3.04" is not
  // "1.2.3.4").
  if (!version.IsValid() || base::ASCIIToWide(version.GetString()) != name)
    return base::Version();
  return version;
}

}  // namespace

base::Version GetVersionForInstall(const base::Version& own_version,
                                   const InstallerState& installer_state,
                                   const InstallationState& installation_state,
                                   const base::FilePath& setup_exe) {
  const base::FilePath& target = installer_state.target_path();
  base::Version installed;
  const ProductState* product = installer_state.GetInstalledProduct(installation_state);
  // The recorded version wins only when its folder is held. Otherwise the running copy's folder is
  // tried.
  if (product && product->version() && Holds(target, *product->version())) {
    installed = *product->version();
  } else {
    const base::Version running = RunningVersionFolder(target, setup_exe);
    if (Holds(target, running))
      installed = running;
  }

  if (installed.IsValid()) {
    // Warns whenever the answer differs from setup's own version, including when that version is
    // invalid.
    if (!own_version.IsValid() || own_version.CompareTo(installed) != 0) {
      LOG(WARNING) << "setup.exe carries version " << own_version.GetString() << " but " << target
                   << " holds version " << installed.GetString() << "; using "
                   << installed.GetString() << ".";
    }
    return installed;
  }
  // Setup's own version is the last fallback, and it too must be held.
  if (Holds(target, own_version))
    return own_version;
  LOG(ERROR) << "No version folder of Brelto found in " << target << " (setup.exe carries "
             << own_version.GetString() << ").";
  return base::Version();
}

}  // namespace installer

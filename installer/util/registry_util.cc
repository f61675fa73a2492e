/*
 * Implements the registry deletion helpers and the predicates that guard conditional deletion. The
 * conditional functions read one string value, ask a RegistryValuePredicate about it, and delete
 * only on a match. A key or value that cannot be opened or read counts as not found rather than as
 * a failure. ExecutableMatchPredicate opens its executable once at construction and keeps that
 * file's volume serial number and file index. Each later comparison then only has to open the
 * candidate file. When that first open or query fails, the predicate compares path text alone.
 */
#include "installer/util/registry_util.h"

#include "base/command_line.h"
#include "base/files/file_kind.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"

namespace installer {

namespace {

// Opens `path`, a program path read from the registry, sharing everything so that a running
// executable can be examined; only a regular file is kept (anything else compares by name).
base::File OpenForIdentity(const base::FilePath& path) {
  return base::OpenRegularFile(path,
                               base::File::FLAG_OPEN_EXISTING | base::File::FLAG_SHARE_DELETE);
}

}  // namespace

StringEqualsPredicate::StringEqualsPredicate(const std::wstring& value_to_match)
    : value_to_match_(value_to_match) {}

bool StringEqualsPredicate::Evaluate(const std::wstring& value) const {
  return value == value_to_match_;
}

ExecutableMatchPredicate::ExecutableMatchPredicate(const base::FilePath& path)
    : path_(path), file_(OpenForIdentity(path)) {
  // An invalid file_ is the marker that IsSameExecutable checks to restrict itself to text
  // comparison.
  if (!file_.IsValid()) {
    PLOG(WARNING) << "Failed opening " << path_ << "; falling back to path string comparisons.";
    return;
  }
  if (!::GetFileInformationByHandle(file_.GetPlatformFile(), &info_)) {
    PLOG(WARNING) << "Failed getting information for " << path_
                  << "; falling back to path string comparisons.";
    // Closing makes file_ invalid, so a handle without identity information is never used for
    // comparison.
    file_.Close();
  }
}

ExecutableMatchPredicate::~ExecutableMatchPredicate() = default;

bool ExecutableMatchPredicate::Evaluate(const std::wstring& value) const {
  // Only the first token of the command line counts. Quotes and arguments are dropped, so
  // "\"C:\\a.exe\" --x %1" yields C:\a.exe.
  const base::FilePath program = base::CommandLine::FromString(value).GetProgram();
  if (program.empty()) {
    LOG(WARNING) << "Failed to parse an executable name from command line: \"" << value << "\"";
    return false;
  }
  return IsSameExecutable(program);
}

bool ExecutableMatchPredicate::IsSameExecutable(const base::FilePath& program) const {
  // A path that differs only in case matches without touching the file system.
  if (base::FilePath::CompareIgnoreCase(program.value(), path_.value()) == 0)
    return true;
  if (!file_.IsValid())
    return false;
  // A program that cannot be opened, for example one that does not exist, never matches by
  // identity.
  base::File other = OpenForIdentity(program);
  if (!other.IsValid())
    return false;
  BY_HANDLE_FILE_INFORMATION other_info = {};
  if (!::GetFileInformationByHandle(other.GetPlatformFile(), &other_info))
    return false;
  // The volume serial number plus the 64-bit file index identify one file. A hard link or another
  // spelling of the same path therefore compares equal.
  return other_info.dwVolumeSerialNumber == info_.dwVolumeSerialNumber &&
         other_info.nFileIndexHigh == info_.nFileIndexHigh &&
         other_info.nFileIndexLow == info_.nFileIndexLow;
}

bool DeleteRegistryKey(HKEY root, const std::wstring& key_path, REGSAM wow64_access) {
  VLOG(1) << "Deleting registry key " << key_path;
  base::RegistryKey key;
  // Only DELETE access is requested. A missing key counts as already deleted.
  LONG result = key.Open(root, key_path.c_str(), DELETE | wow64_access);
  if (result == ERROR_FILE_NOT_FOUND)
    return true;
  if (result == ERROR_SUCCESS) {
    // An empty subkey name with recursive deletion removes the opened key itself together with its
    // whole subtree.
    result = key.DeleteKey(L"", /*recursive=*/true);
    if (result == ERROR_SUCCESS)
      return true;
  }
  LOG(ERROR) << "Failed to delete registry key: " << key_path << " error: " << result;
  return false;
}

bool DeleteRegistryValue(HKEY root, const std::wstring& key_path, REGSAM wow64_access,
                         const std::wstring& value_name) {
  base::RegistryKey key;
  LONG result = key.Open(root, key_path.c_str(), KEY_SET_VALUE | wow64_access);
  if (result == ERROR_SUCCESS)
    result = key.DeleteValue(value_name.c_str());
  // ERROR_FILE_NOT_FOUND from either the open or the delete means the key or value is already
  // absent, which counts as success.
  if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
    LOG(ERROR) << "Failed to delete registry value: " << value_name << " error: " << result;
    return false;
  }
  return true;
}

ConditionalDeleteResult DeleteRegistryKeyIf(HKEY root_key, const std::wstring& key_to_delete_path,
                                            const std::wstring& key_to_test_path,
                                            REGSAM wow64_access, const wchar_t* value_name,
                                            const RegistryValuePredicate& predicate) {
  {
    // This scope closes the test key's handle before the deletion, which may remove that very key
    // as part of the subtree.
    base::RegistryKey key;
    std::wstring actual;
    // Any failure to open the key or to read the value as a string returns kNotFound without
    // logging, the same as a predicate mismatch.
    if (key.Open(root_key, key_to_test_path.c_str(), KEY_QUERY_VALUE | wow64_access) !=
            ERROR_SUCCESS ||
        key.ReadValue(value_name, &actual) != ERROR_SUCCESS || !predicate.Evaluate(actual)) {
      return kNotFound;
    }
  }
  return DeleteRegistryKey(root_key, key_to_delete_path, wow64_access) ? kDeleted : kDeleteFailed;
}

ConditionalDeleteResult DeleteRegistryValueIf(HKEY root_key, const wchar_t* key_path,
                                              REGSAM wow64_access, const wchar_t* value_name,
                                              const RegistryValuePredicate& predicate) {
  base::RegistryKey key;
  std::wstring actual;
  // The key is opened once with both rights, so the same handle first reads the value and then
  // deletes it.
  if (key.Open(root_key, key_path, KEY_SET_VALUE | KEY_QUERY_VALUE | wow64_access) !=
          ERROR_SUCCESS ||
      key.ReadValue(value_name, &actual) != ERROR_SUCCESS || !predicate.Evaluate(actual)) {
    return kNotFound;
  }
  const LONG result = key.DeleteValue(value_name);
  if (result != ERROR_SUCCESS) {
    // A null value_name addresses the default value, which the log shows as (Default).
    LOG(ERROR) << "Failed to delete registry value: " << (value_name ? value_name : L"(Default)")
               << " error: " << result;
    return kDeleteFailed;
  }
  return kDeleted;
}

}  // namespace installer

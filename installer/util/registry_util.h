// Registry deletions for the installer, usable inside and outside work items.
// `DeleteRegistryKey` and `DeleteRegistryValue` treat a key or value that is already gone as
// deleted. `DeleteRegistryKeyIf` and `DeleteRegistryValueIf` delete only when a string value
// satisfies a `RegistryValuePredicate`, so that registrations that point at another
// installation are left alone:
//
//   ExecutableMatchPredicate ours(install_dir.Append(L"vorelund.exe"));
//   DeleteRegistryKeyIf(root, prog_id_key, command_key, 0, L"", ours);
//
// `wow64_access` (0, KEY_WOW64_32KEY or KEY_WOW64_64KEY) is or-ed into every access mask.
// Thread-safety: the functions keep no state; a predicate is used on one thread.

#ifndef INSTALLER_UTIL_REGISTRY_UTIL_H_
#define INSTALLER_UTIL_REGISTRY_UTIL_H_

#include <windows.h>

#include <string>

#include "base/files/file.h"
#include "base/files/file_path.h"

namespace installer {

// Tests the string content of a registry value.
class RegistryValuePredicate {
 public:
  virtual ~RegistryValuePredicate() = default;
  virtual bool Evaluate(const std::wstring& value) const = 0;
};

// True for exactly `value_to_match` (case-sensitive, same length).
class StringEqualsPredicate : public RegistryValuePredicate {
 public:
  explicit StringEqualsPredicate(const std::wstring& value_to_match);
  bool Evaluate(const std::wstring& value) const override;

 private:
  const std::wstring value_to_match_;
};

// True when the value is a command line whose program is the executable given at
// construction: the same path ignoring case, or another path to the same file (hard link,
// short name, mapped drive) when that executable could be opened.
class ExecutableMatchPredicate : public RegistryValuePredicate {
 public:
  explicit ExecutableMatchPredicate(const base::FilePath& path);
  ExecutableMatchPredicate(const ExecutableMatchPredicate&) = delete;
  ExecutableMatchPredicate& operator=(const ExecutableMatchPredicate&) = delete;
  ~ExecutableMatchPredicate() override;

  bool Evaluate(const std::wstring& value) const override;
  // Whether `program` names the executable (by path, else by file identity).
  bool IsSameExecutable(const base::FilePath& program) const;

 private:
  const base::FilePath path_;
  base::File file_;
  BY_HANDLE_FILE_INFORMATION info_ = {};
};

enum ConditionalDeleteResult {
  // Missing, unreadable or not satisfying the predicate: nothing deleted.
  kNotFound = 0,
  kDeleted = 1,
  kDeleteFailed = 2,
};

// Deletes `key_path` with its subtree. True when it is gone (also when it never existed).
bool DeleteRegistryKey(HKEY root, const std::wstring& key_path, REGSAM wow64_access);

// Deletes one value. True when it is gone (also when the key or value never existed).
bool DeleteRegistryValue(HKEY root, const std::wstring& key_path, REGSAM wow64_access,
                         const std::wstring& value_name);

// Deletes `key_to_delete_path` when the string value `value_name` of `key_to_test_path`
// satisfies `predicate`.
ConditionalDeleteResult DeleteRegistryKeyIf(HKEY root_key, const std::wstring& key_to_delete_path,
                                            const std::wstring& key_to_test_path,
                                            REGSAM wow64_access, const wchar_t* value_name,
                                            const RegistryValuePredicate& predicate);

// Deletes the value `value_name` (null: the default value) of `key_path` when its string
// content satisfies `predicate`.
ConditionalDeleteResult DeleteRegistryValueIf(HKEY root_key, const wchar_t* key_path,
                                              REGSAM wow64_access, const wchar_t* value_name,
                                              const RegistryValuePredicate& predicate);

}  // namespace installer

#endif  // INSTALLER_UTIL_REGISTRY_UTIL_H_

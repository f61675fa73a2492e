// Entry-list application and testing, the registration suffix and the browser's
// identifiers. Browser registration and default-browser handling live in
// shell_util_browser_registration.cc and shell_util_default_browser.cc.

#include "installer/util/shell_util.h"

#include <memory>

// <wincrypt.h>, when a Windows header before this one reached it, defines X509_NAME, which
// BoringSSL declares as a type.
#undef X509_NAME
#include <openssl/md5.h>

#include "base/check.h"
#include "base/command_line.h"
#include "base/strings/number_conversions.h"
#include "base/win/registry.h"
#include "base/win/win_util.h"
#include "installer/util/base32.h"
#include "installer/util/install_details.h"
#include "installer/util/installer_constants.h"
#include "installer/util/registry_util.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"

namespace installer {

namespace {

// Upper bound for `GetAppUserModelId`. A longer id keeps its first and last 32 characters.
constexpr size_t kMaxAppModelIdLength = 64;
// Counts the leading dot, so at most 255 characters follow it.
constexpr size_t kMaxSuffixLength = 256;
constexpr wchar_t kRegClasses[] = L"Software\\Classes";
constexpr wchar_t kStartMenuInternet[] = L"Software\\Clients\\StartMenuInternet";
constexpr wchar_t kShellOpenCommand[] = L"\\shell\\open\\command";

// Narrows each SID character to its low byte, hashes the result with MD5 (16 bytes), and
// base32-encodes it without padding. 128 bits at 5 bits per character gives 26 characters, so the
// suffix is 27 with the dot. The CHECK ends the process if the SID cannot be read.
std::wstring ComputeUserSidSuffix() {
  std::wstring sid;
  CHECK(base::GetCurrentUserSidString(&sid));
  std::string narrow;
  narrow.reserve(sid.size());
  for (wchar_t c : sid)
    narrow.push_back(static_cast<char>(c & 0xFF));
  uint8_t digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const uint8_t*>(narrow.data()), narrow.size(), digest);
  return L"." + Base32Encode(digest, /*omit_padding=*/true);
}

// Reads the default value of `key_path` under `root`; false when it cannot be read.
bool ReadDefaultValue(HKEY root, const std::wstring& key_path, std::wstring* value) {
  base::RegistryKey key(root, key_path.c_str(), KEY_QUERY_VALUE);
  // Reading the empty value name reads the key's default value. A key that cannot be opened yields
  // false without attempting a read.
  return key.Valid() && key.ReadValue(L"", value) == ERROR_SUCCESS;
}

}  // namespace

bool ShellUtil::AddRegistryEntries(HKEY root, const RegistryEntryList& entries, bool best_effort) {
  std::unique_ptr<WorkItemList> items(WorkItem::CreateWorkItemList());
  // Items are added in entry order and `Do` runs them in that order. Rollback is enabled only when
  // a failure should undo earlier writes.
  items->set_rollback_enabled(!best_effort);
  items->set_best_effort(best_effort);
  for (const auto& entry : entries)
    entry->AddToWorkItemList(root, items.get());
  const bool result = items->Do();
  if (!result)
    items->Rollback();
  return result;
}

bool ShellUtil::AreEntriesInPlace(const RegistryEntryList& entries, uint32_t look_for) {
  for (const auto& entry : entries) {
    const bool wants_removal = entry->removal() != RegistryEntry::kNoRemoval;
    // Mismatch test. An entry that wants removal but still exists fails, and so does one to be
    // written that is absent. For example, a deletion entry whose value is present gives true ==
    // true, so the list is not in place.
    if (wants_removal == entry->ExistsInRegistry(look_for))
      return false;
  }
  return true;
}

std::wstring ShellUtil::GetUserSidSuffix() {
  // Computed once per process and deliberately never freed, so the cached suffix stays valid at
  // process exit.
  static const std::wstring* const suffix = new std::wstring(ComputeUserSidSuffix());
  CHECK(!suffix->empty());
  return *suffix;
}

std::wstring ShellUtil::GetUserNameSuffix() {
  wchar_t user_name[256];
  // On input `size` is the buffer capacity. On success it holds the character count including the
  // terminating null, hence `size - 1` below. A name that does not fit fails the call, and the
  // CHECK ends the process.
  DWORD size = static_cast<DWORD>(std::size(user_name));
  CHECK(::GetUserNameW(user_name, &size) && size != 0);
  return L"." + std::wstring(user_name, size - 1);
}

bool ShellUtil::IsValidRegistrationSuffix(const std::wstring& suffix) {
  if (suffix.empty())
    return true;
  // The empty suffix stands for an unsuffixed registration. "." alone fails the size test, and
  // ".ab" passes if no character below is rejected.
  if (suffix[0] != L'.' || suffix.size() < 2 || suffix.size() > kMaxSuffixLength)
    return false;
  for (wchar_t c : suffix) {
    if (c < 0x20 || c == 0x7F)
      return false;
    if (std::wstring_view(L"\"*+,/:;<=>?[\\]|").find(c) != std::wstring_view::npos)
      return false;
  }
  return true;
}

bool ShellUtil::CheckRegistration(const base::FilePath& browser_exe, const std::wstring& suffix,
                                  RegistrationCheck check_type) {
  std::wstring key_path;
  if (check_type == kCheckProgId) {
    key_path =
        std::wstring(kRegClasses) + L"\\" + GetBrowserProgIdPrefix() + suffix + kShellOpenCommand;
  } else {
    key_path = GetStartMenuInternetKey(suffix) + kShellOpenCommand;
  }
  const ExecutableMatchPredicate matches_exe(browser_exe);
  std::wstring command;
  // A readable HKEY_CURRENT_USER command decides even when it names another executable;
  // HKEY_LOCAL_MACHINE is consulted only when that read fails or the check is machine-only.
  if (check_type != kCheckStartMenuInternetMachineOnly &&
      ReadDefaultValue(HKEY_CURRENT_USER, key_path, &command)) {
    return matches_exe.Evaluate(command);
  }
  return ReadDefaultValue(HKEY_LOCAL_MACHINE, key_path, &command) && matches_exe.Evaluate(command);
}

bool ShellUtil::IsRegisteredAtMachineLevel(const base::FilePath& browser_exe,
                                           const std::wstring& suffix) {
  return CheckRegistration(browser_exe, suffix, kCheckStartMenuInternetMachineOnly);
}

std::wstring ShellUtil::GetCurrentInstallationSuffix(const base::FilePath& browser_exe) {
  if (IsSystemInstall())
    return std::wstring();
  const std::wstring sid_suffix = GetUserSidSuffix();
  // Probe order is the SID suffix, then the user-name suffix, then no suffix. When none matches,
  // the SID suffix is returned as the one a new registration would use.
  if (CheckRegistration(browser_exe, sid_suffix, kCheckProgId))
    return sid_suffix;
  const std::wstring user_suffix = GetUserNameSuffix();
  if (CheckRegistration(browser_exe, user_suffix, kCheckProgId))
    return user_suffix;
  if (CheckRegistration(browser_exe, std::wstring(), kCheckProgId))
    return std::wstring();
  return sid_suffix;
}

std::wstring ShellUtil::ChooseRegistrationSuffix(const base::FilePath& browser_exe) {
  if (IsSystemInstall())
    return std::wstring();
  // Unlike `GetCurrentInstallationSuffix`, this tests the StartMenuInternet key, and it prefers an
  // unsuffixed registration this executable already owns in either hive.
  if (CheckRegistration(browser_exe, std::wstring(), kCheckStartMenuInternet)) {
    return std::wstring();
  }
  const std::wstring user_suffix = GetUserNameSuffix();
  if (CheckRegistration(browser_exe, user_suffix, kCheckStartMenuInternet))
    return user_suffix;
  return GetUserSidSuffix();
}

std::wstring ShellUtil::GetAppUserModelId(bool per_user) {
  std::wstring app_id = GetBaseAppId();
  const base::CommandLine* command_line = base::CommandLine::ForCurrentProcess();
  std::wstring switch_suffix;
  if (command_line && command_line->HasSwitch(switches::kRegisterBreltoBrowserSuffix)) {
    switch_suffix = command_line->GetSwitchValueNative(switches::kRegisterBreltoBrowserSuffix);
  }
  // An invalid switch suffix is ignored. Per-user ids then fall back to the SID suffix, and other
  // ids get none.
  if (!switch_suffix.empty() && IsValidRegistrationSuffix(switch_suffix)) {
    app_id += switch_suffix;
  } else if (per_user) {
    // A switch suffix that could reach outside the key is not used; the user's own
    // suffix stands in for it.
    app_id += GetUserSidSuffix();
  }
  if (app_id.size() > kMaxAppModelIdLength) {
    const size_t half = kMaxAppModelIdLength / 2;
    // Example: a 70-character id keeps characters 0–31 and 38–69, giving 64. The two halves can
    // still collide for ids that differ only in the middle.
    app_id = app_id.substr(0, half) + app_id.substr(app_id.size() - half);
  }
  return app_id;
}

std::wstring ShellUtil::GetBrowserProgId(const std::wstring& suffix) {
  std::wstring prog_id = std::wstring(GetBrowserProgIdPrefix()) + suffix;
  // Only the SID-derived suffix has its length enforced: the prefix plus the 27-character suffix
  // must stay under 40 characters, or the process ends.
  if (!suffix.empty() && suffix == GetUserSidSuffix())
    CHECK(prog_id.size() < 40);
  return prog_id;
}

std::wstring ShellUtil::GetPdfProgId(const std::wstring& suffix) {
  std::wstring prog_id = std::wstring(GetPdfProgIdPrefix()) + suffix;
  // The same length rule as `GetBrowserProgId`, applied to the PDF ProgID.
  if (!suffix.empty() && suffix == GetUserSidSuffix())
    CHECK(prog_id.size() < 40);
  return prog_id;
}

std::wstring ShellUtil::GetStartMenuInternetKey(const std::wstring& suffix) {
  return std::wstring(kStartMenuInternet) + L"\\" + GetBaseAppName() + suffix;
}

std::wstring ShellUtil::GetRegisteredApplicationName(const base::FilePath& browser_exe) {
  return GetBaseAppName() + GetCurrentInstallationSuffix(browser_exe);
}

std::wstring ShellUtil::FormatIconLocation(const base::FilePath& path, int icon_index) {
  // Example: a path with index 0 becomes the path followed by ",0". Negative indices keep their
  // minus sign.
  return path.value() + L"," + base::IntToWString(icon_index);
}

}  // namespace installer

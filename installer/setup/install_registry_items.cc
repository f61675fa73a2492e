/*
 * Builds the registry work items an install appends to its list: the uninstall command and, for
 * installs not made by MSI, the Windows uninstall entry; the version values in the client-state
 * key; removal of the per-user Metro keys; and a brand code converted for device and cloud
 * management. Each Add function only appends items to the caller's WorkItemList, so nothing is
 * written until that list runs. The brand path reads the current brand, converts it for device
 * management, then converts that result for cloud management, and writes only when a step produced
 * a new code.
 */
#include "installer/setup/install_registry_items.h"

#include <stdint.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "base/win/win_util.h"
#include "installer/setup/install_params.h"
#include "installer/setup/installer_state.h"
#include "installer/util/client_state_values.h"
#include "installer/util/install_details.h"
#include "installer/util/install_util.h"
#include "installer/util/installer_constants.h"
#include "installer/util/l10n_string_util.h"
#include "installer/util/shell_util.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"

namespace installer {

namespace {

// Stored token value that marks the token unusable; compared after whitespace is trimmed from both
// ends.
constexpr char kInvalidDmToken[] = "INVALID_DM_TOKEN";
// First read buffer in bytes; a longer value costs one resize and a second read.
constexpr DWORD kInitialDmTokenBufferSize = 512;

// The update client's brand codes for unmanaged devices and their managed counterparts.
struct BrandPair {
  const wchar_t* unmanaged;
  const wchar_t* managed;
};
// Exact-match pairs for ConvertBrandForDevice: on a managed device "VORA" becomes "VORM", on an
// unmanaged one "VORM" becomes "VORA"; any other code gives an empty result.
constexpr BrandPair kDeviceBrands[] = {
    {L"VORA", L"VORM"},
    {L"VORB", L"VORN"},
    {L"VORC", L"VORP"},
};

// Prefixes of the brand codes of machines without and with cloud management; the fourth
// character of a code is kept across the conversion.
constexpr BrandPair kCloudBrandPrefixes[] = {
    {L"BRA", L"BCA"}, {L"BRB", L"BCB"}, {L"BRC", L"BCC"}, {L"BRD", L"BCD"},
    {L"BRE", L"BCE"}, {L"BRF", L"BCF"}, {L"BRG", L"BCG"}, {L"BRH", L"BCH"},
};
// A code of that family that always keeps its value.
constexpr wchar_t kNeverConvertedBrand[] = L"BRHZ";
// ConvertBrandForCloudManagement converts only codes of exactly this length.
constexpr size_t kBrandLength = 4;
// Only this many leading characters are matched; the character after them is appended unchanged.
constexpr size_t kBrandPrefixLength = 3;

// The six ASCII whitespace characters trimmed from a token before it is compared.
bool IsAsciiWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Whether a usable device-management token is stored at the location shared with the
// update client.
bool HasValidDmToken() {
  // Opened read-only at the update client's location; a key that cannot be opened counts as no
  // token.
  auto [key, value_name] = OpenDmTokenKey(/*read_only=*/true, /*browser_location=*/false);
  if (!key.Valid())
    return false;
  // `size` goes in as the buffer length and comes back as the byte count of the value.
  std::string data(kInitialDmTokenBufferSize, '\0');
  DWORD size = static_cast<DWORD>(data.size());
  DWORD type = REG_NONE;
  LONG result = key.ReadValueRaw(value_name.c_str(), data.data(), &size, &type);
  // ERROR_MORE_DATA leaves the needed length in `size`: the buffer grows to it and the value is
  // read once more; a second failure returns false.
  if (result == ERROR_MORE_DATA && data.size() < size) {
    data.resize(size);
    size = static_cast<DWORD>(data.size());
    result = key.ReadValueRaw(value_name.c_str(), data.data(), &size, &type);
  }
  if (result != ERROR_SUCCESS)
    return false;
  // Cuts the buffer to the bytes actually read; the min keeps `size` from growing the string.
  data.resize(std::min<size_t>(size, data.size()));
  return internal::IsDmTokenValid(type, data);
}

}  // namespace

namespace internal {

// Only a five-character "en-us", in any letter case, is cut to its first two characters with their
// case kept: "EN-US" gives "EN", "en-gb" stays "en-gb".
std::wstring LanguageTagForUpdateClient(const std::wstring& tag) {
  if (tag.size() == 5 && base::ToLowerAsciiWide(tag) == L"en-us")
    return tag.substr(0, 2);
  return tag;
}

// Valid only for non-empty REG_BINARY data whose trimmed text differs from the invalid marker: "
// INVALID_DM_TOKEN\r\n" is invalid, a REG_SZ value of any content is invalid.
bool IsDmTokenValid(DWORD type, const std::string& data) {
  if (type != REG_BINARY || data.empty())
    return false;
  size_t begin = 0;
  size_t end = data.size();
  while (begin < end && IsAsciiWhitespace(data[begin]))
    ++begin;
  while (end > begin && IsAsciiWhitespace(data[end - 1]))
    --end;
  return std::string_view(data).substr(begin, end - begin) != kInvalidDmToken;
}

}  // namespace internal

// The uninstall switch always, the MSI switch for MSI installs, then the child switches for
// install level and verbose logging.
void AppendUninstallCommandLineFlags(const InstallerState& installer_state,
                                     base::CommandLine* uninstall_cmd) {
  uninstall_cmd->AppendSwitch(switches::kUninstall);
  if (installer_state.is_msi())
    uninstall_cmd->AppendSwitch(switches::kMsi);
  InstallUtil::AppendChildSwitches(installer_state.system_install(),
                                   installer_state.verbose_logging(), uninstall_cmd);
}

// The client-state uninstall values are written for every install; the Windows uninstall entry
// only when no MSI package owns it.
void AddUninstallEntryWorkItems(const InstallParams& params, WorkItemList* list) {
  const InstallerState& installer_state = params.installer_state;
  const HKEY root = installer_state.root_key();
  const std::wstring client_state = GetClientStateKeyPath();
  // Setup's copy in the new version's installer directory, under the running setup's file name.
  const base::FilePath setup_copy = installer_state.GetInstallerDirectory(params.new_version)
                                        .Append(params.setup_path.BaseName());

  // An empty program, so the string holds only the switches: stored alone as UninstallArguments,
  // and appended after `setup_copy` to form the full UninstallString.
  base::CommandLine uninstall_arguments{base::FilePath()};
  AppendUninstallCommandLineFlags(installer_state, &uninstall_arguments);

  // The key is created before its values are set; the final `true` overwrites existing values.
  list->AddCreateRegKeyWorkItem(root, client_state, KEY_WOW64_32KEY);
  list->AddSetRegValueWorkItem(root, client_state, KEY_WOW64_32KEY, L"UninstallString",
                               setup_copy.value(), true);
  list->AddSetRegValueWorkItem(root, client_state, KEY_WOW64_32KEY, L"UninstallArguments",
                               uninstall_arguments.GetCommandLineString(), true);

  // An MSI package owns the Windows uninstall entry of an MSI install.
  if (installer_state.is_msi())
    return;

  const std::wstring uninstall_key = GetUninstallRegistryPath();
  const std::wstring version = base::ASCIIToWide(params.new_version.GetString());
  base::CommandLine uninstall_command(setup_copy);
  uninstall_command.AppendArguments(uninstall_arguments, /*include_program=*/false);

  list->AddCreateRegKeyWorkItem(root, uninstall_key, KEY_WOW64_32KEY);
  list->AddSetRegValueWorkItem(root, uninstall_key, KEY_WOW64_32KEY, L"DisplayName",
                               InstallUtil::GetProductName(), true);
  list->AddSetRegValueWorkItem(root, uninstall_key, KEY_WOW64_32KEY, L"UninstallString",
                               uninstall_command.GetCommandLineString(), true);
  list->AddSetRegValueWorkItem(root, uninstall_key, KEY_WOW64_32KEY, L"InstallLocation",
                               installer_state.target_path().value(), true);
  list->AddSetRegValueWorkItem(root, uninstall_key, KEY_WOW64_32KEY, L"EstimatedSize",
                               static_cast<DWORD>(params.installed_size_kib), true);
  list->AddSetRegValueWorkItem(
      root, uninstall_key, KEY_WOW64_32KEY, L"DisplayIcon",
      ShellUtil::FormatIconLocation(installer_state.target_path().Append(kBrowserExe),
                                    GetAppIconIndex()),
      true);
  list->AddSetRegValueWorkItem(root, uninstall_key, KEY_WOW64_32KEY, L"NoModify",
                               static_cast<DWORD>(1), true);
  list->AddSetRegValueWorkItem(root, uninstall_key, KEY_WOW64_32KEY, L"NoRepair",
                               static_cast<DWORD>(1), true);
  list->AddSetRegValueWorkItem(root, uninstall_key, KEY_WOW64_32KEY, L"Publisher",
                               InstallUtil::GetCompanyDisplayName(), true);
  list->AddSetRegValueWorkItem(root, uninstall_key, KEY_WOW64_32KEY, L"Version", version, true);
  list->AddSetRegValueWorkItem(root, uninstall_key, KEY_WOW64_32KEY, L"DisplayVersion", version,
                               true);
  list->AddSetRegValueWorkItem(root, uninstall_key, KEY_WOW64_32KEY, L"InstallDate",
                               InstallUtil::GetCurrentDate(), true);

  const std::vector<uint32_t>& components = params.new_version.components();
  if (components.size() == 4) {
    list->AddSetRegValueWorkItem(root, uninstall_key, KEY_WOW64_32KEY, L"VersionMajor",
                                 static_cast<DWORD>(components[2]), true);
    list->AddSetRegValueWorkItem(root, uninstall_key, KEY_WOW64_32KEY, L"VersionMinor",
                                 static_cast<DWORD>(components[3]), true);
  }
}

void AddVersionKeyWorkItems(const InstallParams& params, WorkItemList* list) {
  const InstallerState& installer_state = params.installer_state;
  const HKEY root = installer_state.root_key();
  const std::wstring client_state = GetClientStateKeyPath();

  list->AddCreateRegKeyWorkItem(root, client_state, KEY_WOW64_32KEY);
  list->AddSetRegValueWorkItem(root, client_state, KEY_WOW64_32KEY, L"name",
                               InstallUtil::GetProductName(), true);
  // Removes "oopcrashes" from the client-state key on every install.
  list->AddDeleteRegValueWorkItem(root, client_state, KEY_WOW64_32KEY, L"oopcrashes");
  if (!installer_state.system_install()) {
    // An existing "lang" is the user's choice in the update client: keep it.
    list->AddSetRegValueWorkItem(root, client_state, KEY_WOW64_32KEY, L"lang",
                                 internal::LanguageTagForUpdateClient(GetSelectedLanguageTag()),
                                 false);
  }
  // "pv" is set last in the list, after the key exists and the other values are in place.
  list->AddSetRegValueWorkItem(root, client_state, KEY_WOW64_32KEY, L"pv",
                               base::ASCIIToWide(params.new_version.GetString()), true);
}

void AddMetroKeyCleanupWorkItems(WorkItemList* list) {
  VLOG(1) << "Adding unregistration items for per-user Metro keys.";
  const std::wstring metro_key = GetRegistryPath() + L"\\Metro";
  // The key is deleted from both the 32-bit and 64-bit registry views.
  list->AddDeleteRegKeyWorkItem(HKEY_CURRENT_USER, metro_key, KEY_WOW64_32KEY);
  list->AddDeleteRegKeyWorkItem(HKEY_CURRENT_USER, metro_key, KEY_WOW64_64KEY);
}

// With no brand stored nothing is added. "VORM" on an unmanaged device becomes "VORA"; the cloud
// step then finds no prefix match, so "VORA" is written. "BRA7" has no device pair; on a
// cloud-managed machine it becomes "BCA7", which is written.
void AddEnterpriseTokenWorkItems(const InstallerState& installer_state, WorkItemList* list) {
  std::wstring brand;
  if (!GetUpdateClientBrand(&brand))
    return;

  std::wstring candidate;
  std::wstring converted = ConvertBrandForDevice(brand, base::IsManagedDevice());
  if (!converted.empty()) {
    brand = converted;
    candidate = converted;
  }

  // Cloud management means a usable DM token or a non-empty enrollment token.
  const bool cloud_managed = HasValidDmToken() || !ReadEnrollmentToken().empty();
  converted = ConvertBrandForCloudManagement(brand, cloud_managed);
  if (!converted.empty())
    candidate = converted;

  if (candidate.empty())
    return;
  list->AddSetRegValueWorkItem(installer_state.root_key(), GetClientStateKeyPath(), KEY_WOW64_32KEY,
                               L"brand", candidate, true);
}

// A code that is already in the form for `managed` matches no pair and gives an empty result.
std::wstring ConvertBrandForDevice(const std::wstring& brand, bool managed) {
  for (const BrandPair& pair : kDeviceBrands) {
    if (managed && brand == pair.unmanaged)
      return pair.managed;
    if (!managed && brand == pair.managed)
      return pair.unmanaged;
  }
  return std::wstring();
}

// Wrong-length codes and "BRHZ" give an empty result. Otherwise the prefix is looked up on the
// side matching `cloud_managed`: "BCC5" with cloud_managed false becomes "BRC5"; "BRC5" with false
// matches nothing.
std::wstring ConvertBrandForCloudManagement(const std::wstring& brand, bool cloud_managed) {
  if (brand.size() != kBrandLength || brand == kNeverConvertedBrand)
    return std::wstring();
  const std::wstring_view prefix = std::wstring_view(brand).substr(0, kBrandPrefixLength);
  for (const BrandPair& pair : kCloudBrandPrefixes) {
    const wchar_t* from = cloud_managed ? pair.unmanaged : pair.managed;
    const wchar_t* to = cloud_managed ? pair.managed : pair.unmanaged;
    if (prefix == from)
      return std::wstring(to) + brand[kBrandPrefixLength];
  }
  return std::wstring();
}

}  // namespace installer

/*
 * Keeps one process-wide InstallDetails behind a raw global pointer and answers every
 * product-name, registry-path, service-name, COM-id and icon query from the install mode it points
 * at. SetInstallDetails replaces and frees the previous object. GetInstallDetails and CurrentMode
 * stop the process through CHECK when nothing is set or the mode is null, so details with a mode
 * must be installed before any getter runs. Text fields copied into std::wstring go through
 * CopyText, which also stops on null. An InstallDetails owns its strings and a Payload whose text
 * pointers refer to them.
 */
#include "installer/util/install_details.h"

#include <cwctype>
#include <utility>

#include "base/check.h"

namespace installer {

namespace {

// Owned by this file once set: SetInstallDetails deletes the previous object, and nothing frees
// the last one at exit.
InstallDetails* g_install_details = nullptr;

// Both checks run on every call, so a getter fails the same way whether the details or only their
// mode is missing.
const InstallMode& CurrentMode() {
  CHECK(g_install_details != nullptr);
  const InstallMode* mode = g_install_details->payload()->mode;
  CHECK(mode != nullptr);
  return *mode;
}

// A null text field is a broken build, not a recoverable state.
std::wstring CopyText(const wchar_t* text) {
  CHECK(text != nullptr);
  return std::wstring(text);
}

// The base app name followed by `suffix`, optionally without any white space.
std::wstring ServiceName(const wchar_t* suffix, bool strip_white_space) {
  std::wstring name = CopyText(CurrentMode().base_app_name);
  name.append(suffix);
  if (strip_white_space) {
    // Compacts in place: `out` trails the read position and only non-space characters are written
    // back, so "Vorelund" + " Elevation Service" becomes "VorelundElevationService" before resize
    // drops the leftover tail.
    size_t out = 0;
    for (wchar_t c : name) {
      if (!std::iswspace(static_cast<wint_t>(c)))
        name[out++] = c;
    }
    name.resize(out);
  }
  return name;
}

}  // namespace

// payload_ points at storage inside this same object, so a copy would point at the source's
// storage; that is why copying is deleted. The {} zeroes every payload field, so mode and the
// override, ap and cohort pointers start null, channel_length starts 0 and channel points at the
// empty owned string.
InstallDetails::InstallDetails() : payload_(&payload_storage_), payload_storage_{} {
  payload_storage_.size = sizeof(Payload);
  payload_storage_.product_version = kProductVersion;
  payload_storage_.channel = channel_.c_str();
}

InstallDetails::~InstallDetails() = default;

// The payload keeps a pointer into channel_, so it is re-pointed after each assignment.
// channel_length is recorded because GetChannelName builds its result from pointer and length;
// "beta", for example, gives length 4.
void InstallDetails::set_channel(const std::wstring& channel) {
  channel_ = channel;
  payload_->channel = channel_.c_str();
  payload_->channel_length = channel_.size();
}

// Same copy-then-point order as set_channel but with no length; set_update_ap and
// set_update_cohort_name follow the same pattern.
void InstallDetails::set_channel_override(const std::wstring& channel_override) {
  channel_override_ = channel_override;
  payload_->channel_override = channel_override_.c_str();
}

void InstallDetails::set_update_ap(const std::wstring& ap) {
  update_ap_ = ap;
  payload_->update_ap = update_ap_.c_str();
}

void InstallDetails::set_update_cohort_name(const std::wstring& cohort_name) {
  update_cohort_name_ = cohort_name;
  payload_->update_cohort_name = update_cohort_name_.c_str();
}

ChannelInfo DetermineChannel(const InstallMode& /*mode*/, bool /*system_level*/,
                             const std::wstring* /*channel_override*/) {
  // A single-channel build: the `channel` switch selects nothing.
  return ChannelInfo();
}

const InstallDetails& GetInstallDetails() {
  CHECK(g_install_details != nullptr);
  return *g_install_details;
}

const InstallDetails* GetInstallDetailsIfSet() {
  return g_install_details;
}

// The old object is freed before the new one is stored, so any pointer or reference obtained from
// it, including a mode reference from CurrentMode, must not be used afterwards; passing null
// leaves nothing set.
void SetInstallDetails(std::unique_ptr<InstallDetails> details) {
  delete g_install_details;
  g_install_details = details.release();
}

bool IsSystemInstall() {
  return GetInstallDetails().system_level();
}

// Example: with "Vorelund" for both path names and suffix " Beta", "C:\x\" becomes
// "C:\x\Vorelund\Vorelund Beta"; a null suffix stops the process only when include_suffix is true.
std::wstring& AppendInstallSubDirectory(const InstallMode& mode, bool include_suffix,
                                        std::wstring& path) {
  path.append(kCompanyPathName).append(1, L'\\').append(kProductPathName);
  if (include_suffix)
    path.append(CopyText(mode.install_suffix));
  return path;
}

std::wstring GetInstallSubDirectory() {
  std::wstring result;
  return AppendInstallSubDirectory(CurrentMode(), /*include_suffix=*/true, result);
}

std::wstring GetRegistryPath() {
  std::wstring result(L"Software\\");
  return AppendInstallSubDirectory(CurrentMode(), /*include_suffix=*/true, result);
}

std::wstring GetClientStateKeyPath() {
  // Still needs the details set, because CurrentMode runs before the GUID is ignored.
  return GetClientStateKeyPathForGuid(CurrentMode().app_guid);
}

std::wstring GetClientStateKeyPathForGuid(const wchar_t* /*app_guid*/) {
  // One product key for every mode: the update client's id does not select a sub-key.
  return std::wstring(L"Software\\").append(kProductPathName);
}

std::wstring GetClientStateKeyPath(const InstallDetails& details) {
  return GetClientStateKeyPathForGuid(details.mode().app_guid);
}

// Company and product are joined by a space here, not a backslash as in AppendInstallSubDirectory,
// and the suffix is always added, for example "...\Uninstall\Vorelund Vorelund Beta".
std::wstring GetUninstallRegistryPath() {
  return std::wstring(L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\")
      .append(kCompanyPathName)
      .append(1, L' ')
      .append(kProductPathName)
      .append(CopyText(CurrentMode().install_suffix));
}

std::wstring GetActiveSetupPath() {
  return std::wstring(L"Software\\Microsoft\\Active Setup\\Installed Components\\")
      .append(CopyText(CurrentMode().active_setup_guid));
}

std::wstring GetBaseAppName() {
  return CopyText(CurrentMode().base_app_name);
}
// Returns the mode's pointer as stored, without the null check that CopyText applies; the COM-id,
// ProgId, URL-scheme, flag and icon getters below likewise read fields directly.
const wchar_t* GetBaseAppId() {
  return CurrentMode().base_app_id;
}

std::wstring GetElevationServiceName() {
  return ServiceName(L" Elevation Service", true);
}
std::wstring GetElevationServiceDisplayName() {
  return ServiceName(L" Elevation Service", false);
}
std::wstring GetTracingServiceName() {
  return ServiceName(L" Tracing Service", true);
}
std::wstring GetTracingServiceDisplayName() {
  return ServiceName(L" Tracing Service", false);
}

const CLSID& GetToastActivatorClsid() {
  return CurrentMode().toast_activator_clsid;
}
const CLSID& GetElevatorClsid() {
  return CurrentMode().elevator_clsid;
}
const IID& GetElevatorIid() {
  return CurrentMode().elevator_iid;
}
const CLSID& GetTracingServiceClsid() {
  return CurrentMode().tracing_service_clsid;
}
const IID& GetTracingServiceIid() {
  return CurrentMode().tracing_service_iid;
}

const wchar_t* GetBrowserProgIdPrefix() {
  return CurrentMode().browser_prog_id_prefix;
}
const wchar_t* GetBrowserProgIdDescription() {
  return CurrentMode().browser_prog_id_description;
}
const wchar_t* GetPdfProgIdPrefix() {
  return CurrentMode().pdf_prog_id_prefix;
}
const wchar_t* GetPdfProgIdDescription() {
  return CurrentMode().pdf_prog_id_description;
}
const char* GetBrowserUrlScheme() {
  return CurrentMode().url_scheme;
}

std::wstring GetDelegateExecuteClsid() {
  return CopyText(CurrentMode().legacy_command_execute_clsid);
}

bool SupportsSetAsDefaultBrowser() {
  return CurrentMode().supports_set_as_default_browser;
}
bool SupportsSystemLevel() {
  return CurrentMode().supports_system_level;
}
int32_t GetAppIconIndex() {
  return CurrentMode().app_icon_resource_index;
}
int32_t GetHtmlFileIconIndex() {
  return CurrentMode().html_doc_icon_resource_index;
}
int32_t GetPdfFileIconIndex() {
  return CurrentMode().pdf_doc_icon_resource_index;
}

// The extended check comes first, so a flagged install reports "extended" only when asked.
// Otherwise the text is rebuilt from channel and channel_length, which hold "" and 0 for fresh
// details.
std::wstring GetChannelName(bool with_extended_stable) {
  const InstallDetails& details = GetInstallDetails();
  if (with_extended_stable && details.is_extended_stable_channel())
    return L"extended";
  const InstallDetails::Payload* payload = details.payload();
  CHECK(payload->channel != nullptr);
  return std::wstring(payload->channel, static_cast<size_t>(payload->channel_length));
}

}  // namespace installer

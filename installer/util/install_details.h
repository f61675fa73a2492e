// File: installer/util/install_details.h
//
// The process-wide install details: the build's product version, the install mode of this
// run, the update channel and whether the run works at system level, plus the getters that
// build the product's registry paths, directory names and service names from them.
//
//   auto details = std::make_unique<installer::InstallDetails>();
//   details->set_mode(&installer::kInstallModes[installer::PRIMARY_INSTALL_INDEX]);
//   details->set_system_level(true);
//   installer::SetInstallDetails(std::move(details));
//   std::wstring path = installer::GetRegistryPath();  // "Software\Vorelund\Vorelund"
//
// Thread-safety: set once on the main thread during start-up, read-only afterwards; there
// is no lock. Every getter requires the details to be set (the process stops otherwise).

#ifndef INSTALLER_UTIL_INSTALL_DETAILS_H_
#define INSTALLER_UTIL_INSTALL_DETAILS_H_

#include <windows.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "installer/util/install_modes.h"

// The build defines it (CMake's BRELTO_PRODUCT_VERSION), for setup's version resource too.
#ifndef BRELTO_PRODUCT_VERSION
#error "BRELTO_PRODUCT_VERSION is set by the build"
#endif

namespace installer {

// The product version of this build: dotted text of four numbers.
inline constexpr char kProductVersion[] = BRELTO_PRODUCT_VERSION;

// Where the channel name came from.
enum class ChannelOrigin : int32_t {
  kInstallMode = 0,
  kPolicy = 1,  // The `channel` switch of the command line.
};

class InstallDetails {
 public:
  // The plain record other code reads. Text pointers refer to constant data or to strings
  // owned by the InstallDetails holding the payload.
  struct Payload {
    uint64_t size;
    const char* product_version;
    const InstallMode* mode;
    const wchar_t* channel;
    uint64_t channel_length;
    ChannelOrigin channel_origin;
    const wchar_t* channel_override;  // Set only for ChannelOrigin::kPolicy.
    const wchar_t* update_ap;
    const wchar_t* update_cohort_name;
    bool system_level;
    bool is_extended_stable_channel;
  };

  // Empty strings, zeroed payload with its size and the build's product version.
  InstallDetails();
  InstallDetails(const InstallDetails&) = delete;
  InstallDetails& operator=(const InstallDetails&) = delete;
  virtual ~InstallDetails();

  const Payload* payload() const { return payload_; }
  const InstallMode& mode() const { return *payload_->mode; }
  const char* product_version() const { return payload_->product_version; }
  bool system_level() const { return payload_->system_level; }
  const std::wstring& channel() const { return channel_; }
  ChannelOrigin channel_origin() const { return payload_->channel_origin; }
  // The `channel` switch value, or null when the channel did not come from it.
  const wchar_t* channel_override() const { return payload_->channel_override; }
  const wchar_t* update_ap() const { return payload_->update_ap; }
  const wchar_t* update_cohort_name() const { return payload_->update_cohort_name; }
  bool is_extended_stable_channel() const { return payload_->is_extended_stable_channel; }

  void set_mode(const InstallMode* mode) { payload_->mode = mode; }
  void set_system_level(bool system_level) { payload_->system_level = system_level; }
  // Copies `channel` into the owned string and points the payload at it.
  void set_channel(const std::wstring& channel);
  void set_channel_origin(ChannelOrigin origin) { payload_->channel_origin = origin; }
  // Copies the override into the owned string and points the payload at it.
  void set_channel_override(const std::wstring& channel_override);
  void set_update_ap(const std::wstring& ap);
  void set_update_cohort_name(const std::wstring& cohort_name);
  void set_is_extended_stable_channel(bool extended) {
    payload_->is_extended_stable_channel = extended;
  }

 private:
  Payload* payload_;
  std::wstring channel_;
  std::wstring channel_override_;
  std::wstring update_ap_;
  std::wstring update_cohort_name_;
  Payload payload_storage_;
};

// The channel determination's answer.
struct ChannelInfo {
  std::wstring channel_name;
  ChannelOrigin origin = ChannelOrigin::kInstallMode;
  bool is_extended_stable = false;
  std::wstring update_ap;
  std::wstring update_cohort_name;
};

// Decides the update channel of `mode`. This build has a single unnamed channel: the name,
// ap and cohort are empty and the origin is the install mode, whatever the inputs.
ChannelInfo DetermineChannel(const InstallMode& mode, bool system_level,
                             const std::wstring* channel_override);

// The process-wide details (null until set).
const InstallDetails& GetInstallDetails();
const InstallDetails* GetInstallDetailsIfSet();
// Destroys the current details, if any, and keeps `details` (never freed at exit).
void SetInstallDetails(std::unique_ptr<InstallDetails> details);

bool IsSystemInstall();
// "Vorelund\Vorelund" plus the install suffix.
std::wstring GetInstallSubDirectory();
// Appends company and product path names (and the mode's suffix when `include_suffix`) to
// `path`; returns `path`.
std::wstring& AppendInstallSubDirectory(const InstallMode& mode, bool include_suffix,
                                        std::wstring& path);
// "Software\Vorelund\Vorelund" plus the install suffix.
std::wstring GetRegistryPath();
// "Software\Vorelund": the installer's per-product state key (hive chosen by the caller).
std::wstring GetClientStateKeyPath();
std::wstring GetClientStateKeyPathForGuid(const wchar_t* app_guid);
std::wstring GetClientStateKeyPath(const InstallDetails& details);
// "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vorelund Vorelund" plus suffix.
std::wstring GetUninstallRegistryPath();
// "Software\Microsoft\Active Setup\Installed Components\" + the mode's Active Setup GUID.
std::wstring GetActiveSetupPath();
std::wstring GetBaseAppName();
const wchar_t* GetBaseAppId();
// Service names have every white-space character removed; display names keep them.
std::wstring GetElevationServiceName();
std::wstring GetElevationServiceDisplayName();
std::wstring GetTracingServiceName();
std::wstring GetTracingServiceDisplayName();
const CLSID& GetToastActivatorClsid();
const CLSID& GetElevatorClsid();
const IID& GetElevatorIid();
const CLSID& GetTracingServiceClsid();
const IID& GetTracingServiceIid();
const wchar_t* GetBrowserProgIdPrefix();
const wchar_t* GetBrowserProgIdDescription();
const wchar_t* GetPdfProgIdPrefix();
const wchar_t* GetPdfProgIdDescription();
const char* GetBrowserUrlScheme();
std::wstring GetDelegateExecuteClsid();
bool SupportsSetAsDefaultBrowser();
bool SupportsSystemLevel();
int32_t GetAppIconIndex();
int32_t GetHtmlFileIconIndex();
int32_t GetPdfFileIconIndex();
// "extended" when `with_extended_stable` and the details say extended; else the channel.
std::wstring GetChannelName(bool with_extended_stable);

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALL_DETAILS_H_

// File: installer/util/install_modes.h
//
// The product's identity: its path names and the one constant install mode this build
// carries (names, ProgIDs, registry and Active Setup ids, service COM classes, capability
// flags, icon indices). Everything that names the product asks these records (or the
// getters of install_details.h) instead of spelling names itself.
//
// Thread-safety: the records are constant data; read them from any thread.

#ifndef INSTALLER_UTIL_INSTALL_MODES_H_
#define INSTALLER_UTIL_INSTALL_MODES_H_

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

namespace installer {

// First segment of the install sub-directory and of the product registry path.
inline constexpr wchar_t kCompanyPathName[] = L"Vorelund";
// Second segment of both; also names the client-state key.
inline constexpr wchar_t kProductPathName[] = L"Vorelund";

// One install mode. Field order is the record's layout; `size` is sizeof the record.
struct InstallMode {
  uint64_t size;
  int32_t index;                  // 0: the primary mode.
  const char* install_switch;     // Empty for the primary mode.
  const wchar_t* install_suffix;  // Appended to the install dir, registry path, uninstall name.
  const wchar_t* logo_suffix;     // For the visual-elements logo names.
  const wchar_t* app_guid;        // The update client's id of this mode.
  const wchar_t* base_app_name;   // Stem of service names and display names.
  const wchar_t* base_app_id;     // Unsuffixed application user-model id.
  const wchar_t* browser_prog_id_prefix;
  const wchar_t* browser_prog_id_description;
  const char* url_scheme;  // Empty: no own URL scheme.
  const wchar_t* pdf_prog_id_prefix;
  const wchar_t* pdf_prog_id_description;
  const wchar_t* active_setup_guid;
  const wchar_t* legacy_command_execute_clsid;  // Retired delegate-execute handler (braced).
  GUID toast_activator_clsid;
  GUID elevator_clsid;
  GUID elevator_iid;
  GUID tracing_service_clsid;
  GUID tracing_service_iid;
  const wchar_t* default_channel_name;  // Not read by this program.
  int32_t channel_strategy;             // Not read by this program.
  bool supports_system_level;
  bool supports_set_as_default_browser;
  bool supports_retention_experiments;  // Not read by this program.
  int32_t app_icon_resource_index;
  int32_t app_icon_resource_id;  // Not read by this program.
  int32_t html_doc_icon_resource_index;
  int32_t pdf_doc_icon_resource_index;
  const wchar_t* sandbox_sid_prefix;  // App-container SID prefix; not read by this program.
};

// Indices of the build's install modes.
enum InstallConstantIndex : int32_t {
  PRIMARY_INSTALL_INDEX = 0,
  NUM_INSTALL_MODES = 1,
};

// The build's install modes, indexed by InstallConstantIndex.
extern const InstallMode kInstallModes[NUM_INSTALL_MODES];

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALL_MODES_H_

// File: installer/util/installer_util_strings.h
//
// Message ids of the installer's localized strings. A message's translations are the 82
// consecutive string resources starting at its id (one per language, in language-table
// order), so ids step by 82. Constant data.

#ifndef INSTALLER_UTIL_INSTALLER_UTIL_STRINGS_H_
#define INSTALLER_UTIL_INSTALLER_UTIL_STRINGS_H_

namespace installer {

inline constexpr int kLocalizedLanguageCount = 82;

inline constexpr int IDS_ABOUT_VERSION_COMPANY_NAME_BASE = 1600;
inline constexpr int IDS_APP_SHORTCUTS_SUBDIR_NAME_BASE = 1682;
inline constexpr int IDS_ELEVATION_SERVICE_DESCRIPTION_BASE = 1764;
inline constexpr int IDS_INBOUND_MDNS_RULE_DESCRIPTION_BASE = 1846;
inline constexpr int IDS_INBOUND_MDNS_RULE_NAME_BASE = 1928;
inline constexpr int IDS_INSTALL_HIGHER_VERSION_SYSTEM_LEVEL_BASE = 2010;
inline constexpr int IDS_INSTALL_FAILED_BASE = 2092;
inline constexpr int IDS_INSTALL_HIGHER_VERSION_BASE = 2174;
inline constexpr int IDS_INSTALL_NON_ADMIN_INSTALL_BASE = 2256;
inline constexpr int IDS_INSTALL_INVALID_ARCHIVE_BASE = 2338;
inline constexpr int IDS_INSTALL_OS_ERROR_BASE = 2420;
inline constexpr int IDS_INSTALL_OS_NOT_SUPPORTED_BASE = 2502;
inline constexpr int IDS_INSTALL_SINGLETON_ACQUISITION_FAILED_BASE = 2584;
inline constexpr int IDS_INSTALL_TEMP_DIR_FAILED_BASE = 2666;
inline constexpr int IDS_INSTALL_UNCOMPRESSION_FAILED_BASE = 2748;
inline constexpr int IDS_PRODUCT_DESCRIPTION_BASE = 2830;
inline constexpr int IDS_PRODUCT_NAME_BASE = 2912;
inline constexpr int IDS_SAME_VERSION_REPAIR_FAILED_BASE = 2994;
inline constexpr int IDS_SHORTCUT_NEW_WINDOW_BASE = 3076;
inline constexpr int IDS_SHORTCUT_TOOLTIP_BASE = 3158;
inline constexpr int IDS_TRACING_SERVICE_DESCRIPTION_BASE = 3240;

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALLER_UTIL_STRINGS_H_

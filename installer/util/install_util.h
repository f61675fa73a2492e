// File: installer/util/install_util.h
//
// InstallUtil: the installer's shared helpers. This file holds its localized-message
// access: every text that setup shows a user is a message id, loaded from the executable's
// string table in the UI language chosen once per process (see l10n_string_util.h).
//
//   std::wstring name = installer::InstallUtil::GetProductName();  // "Tamsolin" in English
//
// Thread-safety: all members may be called from any thread; the language choice is made
// once, on first use. The first use reads the update client's "lang" value, so the install
// details must be set before it.

#ifndef INSTALLER_UTIL_INSTALL_UTIL_H_
#define INSTALLER_UTIL_INSTALL_UTIL_H_

#include <string>
#include <vector>

namespace installer {

class InstallUtil {
 public:
  InstallUtil() = delete;

  // The message `message_id` in the selected language. A message missing from the string
  // table stops the process.
  static std::wstring GetLocalizedString(int message_id);

  // The message with "$1".."$9" replaced by `replacements` in order.
  static std::wstring GetLocalizedStringF(int message_id,
                                          const std::vector<std::wstring>& replacements);

  static std::wstring GetProductName();         // message 2912
  static std::wstring GetCompanyDisplayName();  // message 1600
  static std::wstring GetAppsFolderName();      // message 1682
  static std::wstring GetFullDescription();     // message 2830
  static std::wstring GetBriefDescription();    // message 3158
};

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALL_UTIL_H_

// The English texts of the localized messages that shell registration writes, and the
// product name. A stand-in kept private to shell registration until the installer's
// localized-string table is in place; replace its uses with
// InstallUtil::GetLocalizedString / InstallUtil::GetProductName then.
//
// Thread-safety: constant data.

#ifndef INSTALLER_UTIL_INTERNAL_SHELL_REGISTRATION_STRINGS_H_
#define INSTALLER_UTIL_INTERNAL_SHELL_REGISTRATION_STRINGS_H_

#include <string>

namespace installer {
namespace internal {

inline constexpr int kPublisherNameMessage = 1600;
inline constexpr int kAppDescriptionMessage = 2830;
inline constexpr int kProductNameMessage = 2912;
inline constexpr int kNewWindowMessage = 3076;
inline constexpr int kShortAppDescriptionMessage = 3158;

// The English text of `message_id`; empty for a message shell registration does not use.
std::wstring ShellRegistrationMessage(int message_id);

}  // namespace internal
}  // namespace installer

#endif  // INSTALLER_UTIL_INTERNAL_SHELL_REGISTRATION_STRINGS_H_

/*
 * Gives the fixed English text for each message id that shell registration uses, and an empty
 * string for any other id.
 */
#include "installer/util/internal/shell_registration_strings.h"

namespace installer {
namespace internal {

std::wstring ShellRegistrationMessage(int message_id) {
  // The ids match base ids in installer_util_strings.h; for example, 2912 is
  // IDS_PRODUCT_NAME_BASE.
  switch (message_id) {
    case kPublisherNameMessage:
      return L"The Tamsolin Authors";
    case kAppDescriptionMessage:
      return L"Tamsolin is a web browser that opens web pages and web apps quickly. It is "
             L"fast, stable and simple to use, and it guards you against malware and phishing "
             L"while you browse.";
    case kProductNameMessage:
      return L"Tamsolin";
    case kNewWindowMessage:
      return L"New window";
    case kShortAppDescriptionMessage:
      return L"Access the Internet";
    default:
      return std::wstring();
  }
}

}  // namespace internal
}  // namespace installer

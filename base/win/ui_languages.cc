/*
 * Reads the thread's preferred UI languages with a size query followed by a fill, then splits the
 * NUL-separated names onto the caller's vector.
 */
#include "base/win/ui_languages.h"

#include <windows.h>

#include <utility>

#include "base/strings/string_split.h"

namespace base {
namespace win {

bool GetThreadPreferredUILanguageList(std::vector<std::wstring>* languages) {
  constexpr DWORD kFlags = MUI_MERGE_SYSTEM_FALLBACK | MUI_MERGE_USER_FALLBACK | MUI_LANGUAGE_NAME;
  ULONG count = 0;
  ULONG length = 0;
  if (!::GetThreadPreferredUILanguages(kFlags, &count, nullptr, &length) || length == 0)
    return false;

  // A double-NUL-terminated list of names.
  std::wstring buffer(length, L'\0');
  if (!::GetThreadPreferredUILanguages(kFlags, &count, buffer.data(), &length) || count == 0)
    return false;

  // For example "en-US\0fr-FR\0\0" has length 13; resizing to 12 keeps the trailing separator,
  // whose empty piece kDropEmpty removes, which gives two names.
  buffer.resize(length - 1);  // Drop the final NUL; the names stay NUL-separated.
  for (std::wstring& name : SplitStringWide(buffer, std::wstring_view(L"\0", 1),
                                            SplitWhitespace::kKeep, SplitEmpty::kDropEmpty)) {
    languages->push_back(std::move(name));
  }
  return true;
}

}  // namespace win
}  // namespace base

// The user-interface languages the calling thread prefers, for choosing localized text. Safe
// to call on any thread.

#ifndef BASE_WIN_UI_LANGUAGES_H_
#define BASE_WIN_UI_LANGUAGES_H_

#include <string>
#include <vector>

namespace base {
namespace win {

// Appends the thread's preferred UI language names (e.g. L"en-US"), merged with the user's and
// the system's fallbacks, to `languages`, keeping what it already holds first. Returns false,
// appending nothing, when the system cannot list them or lists none.
bool GetThreadPreferredUILanguageList(std::vector<std::wstring>* languages);

}  // namespace win
}  // namespace base

#endif  // BASE_WIN_UI_LANGUAGES_H_

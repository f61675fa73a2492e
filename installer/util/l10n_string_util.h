// File: installer/util/l10n_string_util.h
//
// The process's UI language for installer messages and what hangs off it: the selected
// tag, the localized EULA page, and the raw string-table lookup behind
// InstallUtil::GetLocalizedString. The language is chosen once per process from the update
// client's "lang" value, then the thread's preferred Windows UI languages.
//
// Thread-safety: any thread; the choice is a thread-safe function-local static and the
// resource data is read-only.

#ifndef INSTALLER_UTIL_L10N_STRING_UTIL_H_
#define INSTALLER_UTIL_L10N_STRING_UTIL_H_

#include <optional>
#include <string>
#include <vector>

namespace installer {

// The selected language tag, e.g. "en-us".
std::wstring GetSelectedLanguageTag();

// "res://<executable>/#23/IDR_OEMPG_<TAG>.HTML" for the selected language (the English page
// when there is none), canonicalized; empty when the executable path is unavailable.
std::wstring GetEulaPageUrl();

// GetEulaPageUrl for the language `tag` ("pt-br" names "IDR_OEMPG_PT_BR.HTML").
std::wstring GetEulaPageUrlForLanguage(const std::wstring& tag);

// The language candidates in the order they are tried: the update client's language, then
// the thread's preferred UI languages.
std::vector<std::wstring> GetLanguageCandidates();

// String `resource_id` of this executable's string table, or nothing when its block is
// missing or malformed.
std::optional<std::wstring> LoadStringResource(int resource_id);

}  // namespace installer

#endif  // INSTALLER_UTIL_L10N_STRING_UTIL_H_

// Concatenation of any number of string views into a new string or onto an existing one,
// narrow and wide. Each call sums the lengths first and allocates at most once.
//
//   std::wstring key = base::StrCatWide({L"Software\\", company, L"\\", product});
//   base::StrAppend(&line, {"--", name, "=", value});
//
// Thread-safety: pure functions on the caller's data.

#ifndef BASE_STRINGS_STRCAT_H_
#define BASE_STRINGS_STRCAT_H_

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace base {

// The views one after another in a new string; no views give "".
std::string StrCat(std::span<const std::string_view> pieces);
std::string StrCat(std::initializer_list<std::string_view> pieces);
std::wstring StrCatWide(std::span<const std::wstring_view> pieces);
std::wstring StrCatWide(std::initializer_list<std::wstring_view> pieces);

// Appends the views to `*dest`. The views must not point into `*dest` itself.
void StrAppend(std::string* dest, std::span<const std::string_view> pieces);
void StrAppend(std::string* dest, std::initializer_list<std::string_view> pieces);
void StrAppendWide(std::wstring* dest, std::span<const std::wstring_view> pieces);
void StrAppendWide(std::wstring* dest, std::initializer_list<std::wstring_view> pieces);

}  // namespace base

#endif  // BASE_STRINGS_STRCAT_H_

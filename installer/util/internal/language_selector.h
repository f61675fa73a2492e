// The installer's UI-language choice: the language table (82 tags sorted in code-unit
// order; a tag's row is its string-resource offset) and the rules that map candidate
// language names (update-client language, then the Windows UI languages) onto it.
// Pure functions over constant data; usable from any thread.

#ifndef INSTALLER_UTIL_INTERNAL_LANGUAGE_SELECTOR_H_
#define INSTALLER_UTIL_INTERNAL_LANGUAGE_SELECTOR_H_

#include <string>
#include <string_view>
#include <vector>

namespace installer {
namespace internal {

struct LanguageSelection {
  std::wstring tag;  // lower case, as in the table
  int offset = 0;
};

// The offset of exactly `tag` (lower case) in the table, or -1.
int FindLanguageOffset(std::wstring_view tag);

// The tag at `offset` (0..81).
const wchar_t* LanguageTagAt(int offset);

// Picks the language for `candidates` in order: exact tags and known aliases first, then
// the primary subtags "en", "es", "pt" and "zh"; "en-us" when nothing matches.
LanguageSelection SelectLanguage(const std::vector<std::wstring>& candidates);

}  // namespace internal
}  // namespace installer

#endif  // INSTALLER_UTIL_INTERNAL_LANGUAGE_SELECTOR_H_

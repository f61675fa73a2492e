/*
 * Maps a list of candidate language names onto the fixed 82-row language table, whose row number
 * is added to a message's base id to reach its translated string resource. SelectLanguage makes
 * two passes over the candidates in their given order. The first pass lower-cases each candidate
 * and tries an exact lookup (FindLanguageOffset, a binary search) and then the alias list. Only
 * when no candidate matches does the second pass compare primary subtags against the regional
 * defaults, with "en-us" as the last resort. Selection pairs the chosen tag with its row.
 */
#include "installer/util/internal/language_selector.h"

#include <algorithm>
#include <iterator>

#include "installer/util/installer_util_strings.h"

namespace installer {
namespace internal {

namespace {

// Sorted by tag in code-unit order; the row number is the resource offset. The string
// table generator (strings/make_installer_strings_rc.py) lists the same tags in the same
// order.
constexpr const wchar_t* kLanguageTags[] = {
    L"af",    L"am", L"ar", L"as",  L"az", L"be",    L"bg",    L"bn",      L"bs",     L"ca",
    L"cs",    L"cy", L"da", L"de",  L"el", L"en-gb", L"en-us", L"es",      L"es-419", L"et",
    L"eu",    L"fa", L"fi", L"fil", L"fr", L"fr-ca", L"gl",    L"gu",      L"hi",     L"hr",
    L"hu",    L"hy", L"id", L"is",  L"it", L"iw",    L"ja",    L"ka",      L"kk",     L"km",
    L"kn",    L"ko", L"ky", L"lo",  L"lt", L"lv",    L"mk",    L"ml",      L"mn",     L"mr",
    L"ms",    L"my", L"ne", L"nl",  L"no", L"or",    L"pa",    L"pl",      L"pt-br",  L"pt-pt",
    L"ro",    L"ru", L"si", L"sk",  L"sl", L"sq",    L"sr",    L"sr-latn", L"sv",     L"sw",
    L"ta",    L"te", L"th", L"tr",  L"uk", L"ur",    L"uz",    L"vi",      L"zh-cn",  L"zh-hk",
    L"zh-tw", L"zu",
};
// Message ids step by kLocalizedLanguageCount, so a table of any other length would send offsets
// into the next message's block of resources.
static_assert(std::size(kLanguageTags) == kLocalizedLanguageCount);

// Candidates that name a table language under another name.
constexpr struct {
  const wchar_t* alias;
  // Every tag here is a row of kLanguageTags, so Selection gives it a valid offset.
  const wchar_t* tag;
} kAliases[] = {
    {L"en-au", L"en-gb"},   {L"en-ca", L"en-gb"},   {L"en-nz", L"en-gb"}, {L"en-za", L"en-gb"},
    {L"es-es", L"es"},      {L"he", L"iw"},         {L"nb", L"no"},       {L"tl", L"fil"},
    {L"zh-chs", L"zh-cn"},  {L"zh-hans", L"zh-cn"}, {L"zh-sg", L"zh-cn"}, {L"zh-cht", L"zh-tw"},
    {L"zh-hant", L"zh-tw"}, {L"zh-hk", L"zh-tw"},   {L"zh-mo", L"zh-tw"},
};

// Primary subtags that stand for a default regional variant.
constexpr struct {
  const wchar_t* primary;
  // Each tag here is a row of kLanguageTags as well.
  const wchar_t* tag;
} kPrimaryDefaults[] = {
    {L"en", L"en-us"},
    {L"es", L"es-419"},
    {L"pt", L"pt-br"},
    {L"zh", L"zh-cn"},
};

// Only A-Z are lowered and other units pass through unchanged, so "EN-GB" becomes "en-gb" but
// non-ASCII letters stay as they are.
std::wstring AsciiLower(std::wstring_view text) {
  std::wstring lower(text);
  for (wchar_t& c : lower) {
    if (c >= L'A' && c <= L'Z')
      c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return lower;
}

// The offset comes from FindLanguageOffset, so a tag that is not a table row would get -1.
LanguageSelection Selection(std::wstring_view tag) {
  return LanguageSelection{std::wstring(tag), FindLanguageOffset(tag)};
}

}  // namespace

// The binary search relies on kLanguageTags being sorted in the same code-unit order as
// wstring_view's comparison. The lookup is case-sensitive: "fil" is found at row 23, while "FIL"
// gives -1.
int FindLanguageOffset(std::wstring_view tag) {
  const auto* begin = std::begin(kLanguageTags);
  const auto* end = std::end(kLanguageTags);
  const auto* found = std::lower_bound(
      begin, end, tag,
      [](const wchar_t* entry, std::wstring_view t) { return std::wstring_view(entry) < t; });
  // lower_bound returns the first entry not less than `tag`, which may only share a prefix with
  // it: "en" lands on "en-gb" (row 15) and so yields -1.
  if (found == end || std::wstring_view(*found) != tag)
    return -1;
  return static_cast<int>(found - begin);
}

// No bounds check is made, so callers must keep `offset` within 0..81.
const wchar_t* LanguageTagAt(int offset) {
  return kLanguageTags[offset];
}

// An exact or alias match anywhere in the list beats a primary-subtag match earlier in it. For
// {"de-AT", "en-GB"}, "de-at" fails both lookups and "en-gb" is then found at row 15. For
// {"pt-AO"}, only the second pass matches, giving "pt-br".
LanguageSelection SelectLanguage(const std::vector<std::wstring>& candidates) {
  for (const std::wstring& candidate : candidates) {
    const std::wstring lower = AsciiLower(candidate);
    if (FindLanguageOffset(lower) >= 0)
      return Selection(lower);
    for (const auto& alias : kAliases) {
      if (lower == alias.alias)
        return Selection(alias.tag);
    }
  }
  for (const std::wstring& candidate : candidates) {
    const std::wstring lower = AsciiLower(candidate);
    // Without a hyphen, find returns npos and substr keeps the whole string, so "zh" is its own
    // primary subtag.
    const std::wstring primary = lower.substr(0, lower.find(L'-'));
    for (const auto& entry : kPrimaryDefaults) {
      if (primary == entry.primary)
        return Selection(entry.tag);
    }
  }
  // This covers an empty list and lists where nothing matched; the result is "en-us", which is row
  // 16.
  return Selection(L"en-us");
}

}  // namespace internal
}  // namespace installer

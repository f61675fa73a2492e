/*
 * Compares GetThreadPreferredUILanguageList with a direct reading of the same system list,
 * checking that names go after existing entries, that each name is non-empty and free of NULs, and
 * that a second call appends the same names again.
 */
#include "base/win/ui_languages.h"

#include <windows.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace win {
namespace {

// The system's own list for the same flags, read independently: names separated by NULs.
std::vector<std::wstring> SystemList() {
  constexpr DWORD kFlags = MUI_MERGE_SYSTEM_FALLBACK | MUI_MERGE_USER_FALLBACK | MUI_LANGUAGE_NAME;
  ULONG count = 0;
  ULONG length = 0;
  std::vector<std::wstring> names;
  if (!::GetThreadPreferredUILanguages(kFlags, &count, nullptr, &length))
    return names;
  std::vector<wchar_t> buffer(length);
  if (!::GetThreadPreferredUILanguages(kFlags, &count, buffer.data(), &length))
    return names;
  // Walks the buffer one name at a time and stops at the empty string formed by the final extra
  // NUL.
  for (const wchar_t* p = buffer.data(); *p; p += wcslen(p) + 1)
    names.emplace_back(p);
  return names;
}

TEST(ThreadPreferredUILanguagesTest, AppendsEachNameAfterWhatTheListHeld) {
  const std::vector<std::wstring> expected = SystemList();
  ASSERT_FALSE(expected.empty()) << "the system lists no UI language";

  // A sentinel entry proves that the function appends to the vector rather than replacing it.
  std::vector<std::wstring> languages = {L"kept-first"};
  ASSERT_TRUE(GetThreadPreferredUILanguageList(&languages));
  ASSERT_EQ(languages.size(), expected.size() + 1);
  EXPECT_EQ(languages[0], L"kept-first");
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(languages[i + 1], expected[i]);
    EXPECT_FALSE(languages[i + 1].empty());
    EXPECT_EQ(languages[i + 1].find(L'\0'), std::wstring::npos);
  }
}

TEST(ThreadPreferredUILanguagesTest, RepeatedCallsAppendAgain) {
  std::vector<std::wstring> languages;
  ASSERT_TRUE(GetThreadPreferredUILanguageList(&languages));
  const size_t once = languages.size();
  ASSERT_TRUE(GetThreadPreferredUILanguageList(&languages));
  // Nothing is deduplicated: two calls give two copies of the list in the same order.
  ASSERT_EQ(languages.size(), 2 * once);
  for (size_t i = 0; i < once; ++i)
    EXPECT_EQ(languages[i], languages[i + once]);
}

}  // namespace
}  // namespace win
}  // namespace base

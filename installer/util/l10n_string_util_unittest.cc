/*
 * Tests the installer's language choice and its string-table lookups. A language's offset is its
 * row in the sorted tag table, and a message's text in that language is the string at message base
 * plus offset. Pure checks call SelectLanguage, FindLanguageOffset and LoadStringResource
 * directly. The fixture tests set install details and a registry override first, then compare the
 * InstallUtil accessors, the placeholder substitution and the EULA URL against those raw lookups.
 * The selected language is fixed by the first call in the process, so tests that need a particular
 * language call SelectLanguage themselves or skip.
 */
#include "installer/util/l10n_string_util.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/win/registry.h"
#include "installer/util/install_details.h"
#include "installer/util/install_util.h"
#include "installer/util/installer_util_strings.h"
#include "installer/util/internal/language_selector.h"
#include "testing/immediate_crash_death_test.h"
#include "testing/scoped_registry_override.h"

namespace installer {
namespace {

using internal::FindLanguageOffset;
using internal::SelectLanguage;

// Each row's tag must find its own row, and the tags must strictly ascend.
TEST(LanguageSelectorTest, TableIsSortedAndOffsetsAreRows) {
  for (int offset = 0; offset < kLocalizedLanguageCount; ++offset) {
    EXPECT_EQ(offset, FindLanguageOffset(internal::LanguageTagAt(offset)));
    if (offset > 0) {
      EXPECT_LT(std::wstring(internal::LanguageTagAt(offset - 1)),
                std::wstring(internal::LanguageTagAt(offset)));
    }
  }
  // en-gb sits directly before en-us, so en-us minus one is the British row.
  EXPECT_EQ(0, FindLanguageOffset(L"af"));
  EXPECT_EQ(13, FindLanguageOffset(L"de"));
  EXPECT_EQ(15, FindLanguageOffset(L"en-gb"));
  EXPECT_EQ(16, FindLanguageOffset(L"en-us"));
  EXPECT_EQ(81, FindLanguageOffset(L"zu"));
  // Lookup needs the exact whole tag: a bare primary subtag or different letter case gives -1.
  EXPECT_EQ(-1, FindLanguageOffset(L"en"));
  EXPECT_EQ(-1, FindLanguageOffset(L"EN-US"));
}

// Each case lists candidates in preference order with the tag expected. "de-AT" alone ends at
// en-us rather than de, while "EN-US" and aliases such as "he" to "iw" still match rows.
TEST(LanguageSelectorTest, CandidatesMapOntoTheTable) {
  struct Case {
    std::vector<std::wstring> candidates;
    const wchar_t* selected;
  } cases[] = {
      {{L"de-AT", L"de"}, L"de"},
      {{L"de-AT"}, L"en-us"},
      {{}, L"en-us"},
      {{L"en-AU"}, L"en-gb"},
      {{L"en-ZA"}, L"en-gb"},
      {{L"EN-US"}, L"en-us"},
      {{L"es-MX"}, L"es-419"},
      {{L"es-ES"}, L"es"},
      {{L"pt-PT"}, L"pt-pt"},
      {{L"pt-AO"}, L"pt-br"},
      {{L"zh-HK"}, L"zh-hk"},
      {{L"zh-MO"}, L"zh-tw"},
      {{L"zh-Hant"}, L"zh-tw"},
      {{L"zh-Hans"}, L"zh-cn"},
      {{L"zh-SG"}, L"zh-cn"},
      {{L"zh-Latn-XX"}, L"zh-cn"},
      {{L"he"}, L"iw"},
      {{L"nb"}, L"no"},
      {{L"tl"}, L"fil"},
      {{L"fr", L"de-DE"}, L"fr"},
      // An exact or alias match anywhere beats an earlier primary-subtag match.
      {{L"en-IE", L"de"}, L"de"},
      {{L"xx-YY", L"en-IE", L"es-AR"}, L"en-us"},
      {{L"de-CH", L"es-AR"}, L"es-419"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected);
    // Besides the tag, the offset must agree with the table row of that tag.
    internal::LanguageSelection selection = SelectLanguage(c.candidates);
    EXPECT_EQ(c.selected, selection.tag);
    EXPECT_EQ(FindLanguageOffset(c.selected), selection.offset);
  }
}

// Walks the message bases, which sit kLocalizedLanguageCount ids apart, from the first to the
// last. Every language's string in each block must exist and be non-empty.
TEST(StringResourceTest, EveryMessageHasEveryLanguage) {
  for (int message = IDS_ABOUT_VERSION_COMPANY_NAME_BASE;
       message <= IDS_TRACING_SERVICE_DESCRIPTION_BASE; message += kLocalizedLanguageCount) {
    for (int offset = 0; offset < kLocalizedLanguageCount; ++offset) {
      std::optional<std::wstring> text = LoadStringResource(message + offset);
      ASSERT_TRUE(text.has_value()) << message << "+" << offset;
      EXPECT_FALSE(text->empty()) << message << "+" << offset;
    }
  }
}

// With en-us at offset 16, the product name is IDS_PRODUCT_NAME_BASE + 16.
TEST(StringResourceTest, EnglishTextsSitAtOffsetSixteen) {
  const int en_us = FindLanguageOffset(L"en-us");
  EXPECT_EQ(L"Tamsolin", LoadStringResource(IDS_PRODUCT_NAME_BASE + en_us));
  EXPECT_EQ(L"The Tamsolin Authors",
            LoadStringResource(IDS_ABOUT_VERSION_COMPANY_NAME_BASE + en_us));
  EXPECT_EQ(L"Tamsolin (mDNS-In)", LoadStringResource(IDS_INBOUND_MDNS_RULE_NAME_BASE + en_us));
  EXPECT_EQ(
      L"You do not have appropriate rights for system-level install. Try running the "
      L"installer again as Administrator.",
      LoadStringResource(IDS_INSTALL_NON_ADMIN_INSTALL_BASE + en_us));
  // The British text of this message differs from the American one.
  EXPECT_NE(LoadStringResource(IDS_INSTALL_NON_ADMIN_INSTALL_BASE + en_us),
            LoadStringResource(IDS_INSTALL_NON_ADMIN_INSTALL_BASE + en_us - 1));
}

// Negative ids, zero, and ids below or above the table's blocks all yield nothing rather than an
// empty string.
TEST(StringResourceTest, IdsOutsideTheTableAreNotFound) {
  for (int id : {-1, 0, 1599, 5000, 70000})
    EXPECT_FALSE(LoadStringResource(id).has_value()) << id;
}

// The language choice is made once per process; these tests only run with the details set.
class LocalizedStringTest : public ::testing::Test {
 protected:
  // The registry override must work before any test writes the update client's value.
  void SetUp() override {
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
    // Install details with the primary mode must be present before anything reads the language.
    SetInstallDetails(std::move(details));
  }
  // Clears the details so tests outside the fixture run without them.
  void TearDown() override { SetInstallDetails(nullptr); }

  testing_support::ScopedRegistryOverride registry_{L"LocalizedStrings"};
};

// Candidates are read afresh on each call, unlike the once-per-process selection, so writing
// "lang" prepends exactly one entry. The value goes under the 32-bit registry view.
TEST_F(LocalizedStringTest, ClientLanguageIsTheFirstCandidate) {
  std::vector<std::wstring> without = GetLanguageCandidates();
  base::RegistryKey key;
  ASSERT_EQ(ERROR_SUCCESS,
            key.Create(HKEY_CURRENT_USER, L"Software\\Vorelund", KEY_SET_VALUE | KEY_WOW64_32KEY));
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"lang", L"fr"));
  std::vector<std::wstring> with = GetLanguageCandidates();
  ASSERT_EQ(without.size() + 1, with.size());
  EXPECT_EQ(L"fr", with.front());
  // SelectLanguage is called directly because GetSelectedLanguageTag may already be fixed by an
  // earlier test.
  EXPECT_EQ(L"fr", SelectLanguage(with).tag);
  for (const std::wstring& candidate : without)
    EXPECT_FALSE(candidate.empty());
}

// Whatever language the process chose, each accessor must return the string at that language's
// offset.
TEST_F(LocalizedStringTest, MessagesComeInTheSelectedLanguage) {
  const std::wstring tag = GetSelectedLanguageTag();
  const int offset = FindLanguageOffset(tag);
  ASSERT_GE(offset, 0) << tag;
  EXPECT_EQ(LoadStringResource(IDS_PRODUCT_NAME_BASE + offset), InstallUtil::GetProductName());
  EXPECT_EQ(LoadStringResource(IDS_SHORTCUT_TOOLTIP_BASE + offset),
            InstallUtil::GetBriefDescription());
  EXPECT_EQ(LoadStringResource(IDS_PRODUCT_DESCRIPTION_BASE + offset),
            InstallUtil::GetFullDescription());
  EXPECT_EQ(LoadStringResource(IDS_APP_SHORTCUTS_SUBDIR_NAME_BASE + offset),
            InstallUtil::GetAppsFolderName());
  EXPECT_EQ(LoadStringResource(IDS_ABOUT_VERSION_COMPANY_NAME_BASE + offset),
            InstallUtil::GetCompanyDisplayName());
}

TEST_F(LocalizedStringTest, PlaceholdersAreReplaced) {
  // The expected texts are English, so any other selected language skips the test.
  if (GetSelectedLanguageTag() != L"en-us")
    GTEST_SKIP() << "English texts expected";
  EXPECT_EQ(L"Provides elevated privileges for Tamsolin.",
            InstallUtil::GetLocalizedStringF(IDS_ELEVATION_SERVICE_DESCRIPTION_BASE,
                                             {InstallUtil::GetProductName()}));
  const std::wstring tracing =
      InstallUtil::GetLocalizedStringF(IDS_TRACING_SERVICE_DESCRIPTION_BASE, {L"Vorelund"});
  // The substituted sentence must open the text, and no "$1" may remain anywhere in it.
  EXPECT_EQ(0u, tracing.find(L"Provides system tracing services for Vorelund. "));
  EXPECT_EQ(std::wstring::npos, tracing.find(L"$1"));
}

// pt-br, en-us, sr-latn and zu all end on the English page, since the executable carries only that
// page.
TEST(EulaPageTest, LanguagesWithoutAPageGetTheEnglishOne) {
  wchar_t module[MAX_PATH];
  // A known executable path is required; without it the URL would be empty.
  const DWORD length = ::GetModuleFileNameW(nullptr, module, MAX_PATH);
  ASSERT_GT(length, 0u);
  for (const wchar_t* tag : {L"pt-br", L"en-us", L"sr-latn", L"zu"}) {
    const std::wstring url = GetEulaPageUrlForLanguage(tag);
    EXPECT_EQ(0u, url.find(L"res://")) << url;
    const std::wstring suffix = L"/#23/IDR_OEMPG_EN.HTML";
    ASSERT_GE(url.size(), suffix.size());
    EXPECT_EQ(suffix, url.substr(url.size() - suffix.size())) << url;
  }
}

TEST_F(LocalizedStringTest, EulaUrlFallsBackToTheEnglishPage) {
  // The executable carries only the English page.
  const std::wstring url = GetEulaPageUrl();
  EXPECT_EQ(0u, url.find(L"res://"));
  const std::wstring suffix = L"/#23/IDR_OEMPG_EN.HTML";
  ASSERT_GE(url.size(), suffix.size());
  EXPECT_EQ(suffix, url.substr(url.size() - suffix.size()));
}

TEST_F(LocalizedStringTest, MessageMissingFromTheTableStopsTheProcess) {
  // Ids with no string in the table end the process at once rather than returning empty text.
  EXPECT_IMMEDIATE_CRASH(InstallUtil::GetLocalizedString(5000));
  EXPECT_IMMEDIATE_CRASH(InstallUtil::GetLocalizedString(1000));
}

}  // namespace
}  // namespace installer

/*
 * Tests RegistryKeyBackup and the registry deletion helpers against a scratch key, running each
 * registry test once in the 32-bit view and once in the 64-bit view. ExecutableMatchPredicate is
 * tested against files in a temporary directory. Registry state is compared through Snapshot,
 * which maps each key of a subtree (the tested key under the empty name) to its values' types and
 * bytes. This lets a restore or deletion be checked byte for byte. Log capture checks which
 * failures are reported and which stay silent.
 */
#include "installer/util/registry_util.h"

#include <windows.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_util.h"
#include "installer/util/registry_key_backup.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"
#include "testing/scratch_registry_key.h"

namespace installer {
namespace {

using testing_support::KeyExists;
using testing_support::Snapshot;
using testing_support::Utf16Bytes;
using testing_support::WriteRaw;

// The fixture's view_ comes from the test parameter set by the instantiation further down.
class RegistryKeyBackupTest : public testing_support::ScratchKeyTest {};

TEST_P(RegistryKeyBackupTest, RestoresATreeByteForByte) {
  const std::wstring key = Sub(L"Tree");
  // The values cover every case the byte copy must keep: a default value, empty data, an
  // unterminated string, a multi-string, and a type number with no named constant.
  WriteRaw(HKEY_CURRENT_USER, key, view_, nullptr, REG_SZ, Utf16Bytes(L"default"));
  WriteRaw(HKEY_CURRENT_USER, key, view_, L"empty", REG_BINARY, {});
  WriteRaw(HKEY_CURRENT_USER, key, view_, L"dword", REG_DWORD, {1, 2, 3, 4});
  WriteRaw(HKEY_CURRENT_USER, key, view_, L"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8});
  WriteRaw(HKEY_CURRENT_USER, key, view_, L"unterminated", REG_SZ,
           Utf16Bytes(L"abc", /*terminate=*/false));
  WriteRaw(HKEY_CURRENT_USER, key, view_, L"multi", REG_MULTI_SZ,
           Utf16Bytes(std::wstring(L"a\0b\0", 4)));
  WriteRaw(HKEY_CURRENT_USER, key, view_, L"odd", 0x1234, {0xFF, 0x00, 0x7F});
  // Writing three levels deep also creates the intermediate B and B\Deep keys, which hold no
  // values.
  WriteRaw(HKEY_CURRENT_USER, key + L"\\B\\Deep\\Deeper", view_, L"v", REG_EXPAND_SZ,
           Utf16Bytes(L"%TEMP%\\x"));
  WriteRaw(HKEY_CURRENT_USER, key + L"\\A", view_, nullptr, REG_NONE, {});
  const auto before = Snapshot(HKEY_CURRENT_USER, key, view_);
  // Five keys: the key itself, A, B, B\Deep and B\Deep\Deeper.
  ASSERT_EQ(5u, before.size());

  RegistryKeyBackup backup;
  ASSERT_TRUE(backup.Initialize(HKEY_CURRENT_USER, key.c_str(), view_));
  ASSERT_NE(nullptr, backup.key_data());
  // The tree is deleted before restoring because WriteTo only adds and overwrites, so equality
  // afterwards shows the backup alone rebuilt it.
  ASSERT_EQ(ERROR_SUCCESS, base::DeleteRegistryKeyTree(HKEY_CURRENT_USER, key.c_str(), view_));
  ASSERT_TRUE(backup.WriteTo(HKEY_CURRENT_USER, key.c_str(), view_));
  EXPECT_EQ(before, Snapshot(HKEY_CURRENT_USER, key, view_));
}

TEST_P(RegistryKeyBackupTest, MissingKeyGivesAnEmptyBackupThatWritesNothing) {
  const std::wstring key = Sub(L"Missing");
  RegistryKeyBackup backup;
  // A previous backup is dropped by a later one of a missing key.
  WriteRaw(HKEY_CURRENT_USER, Sub(L"Present"), view_, L"v", REG_DWORD, {1, 0, 0, 0});
  ASSERT_TRUE(backup.Initialize(HKEY_CURRENT_USER, Sub(L"Present").c_str(), view_));
  ASSERT_NE(nullptr, backup.key_data());
  // The second Initialize, on a missing key, must reset key_data() to null instead of keeping the
  // first backup.
  ASSERT_TRUE(backup.Initialize(HKEY_CURRENT_USER, key.c_str(), view_));
  EXPECT_EQ(nullptr, backup.key_data());
  EXPECT_TRUE(backup.WriteTo(HKEY_CURRENT_USER, key.c_str(), view_));
  // An empty backup does not even create the key.
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, key, view_));
}

TEST_P(RegistryKeyBackupTest, WritingAddsAndOverwritesButNeverDeletes) {
  const std::wstring key = Sub(L"Merge");
  WriteRaw(HKEY_CURRENT_USER, key, view_, L"kept", REG_DWORD, {1, 0, 0, 0});
  RegistryKeyBackup backup;
  ASSERT_TRUE(backup.Initialize(HKEY_CURRENT_USER, key.c_str(), view_));
  // After the backup, kept changes from 1 to 2 and extra appears. The restore should put 1 back
  // and leave extra alone.
  WriteRaw(HKEY_CURRENT_USER, key, view_, L"kept", REG_DWORD, {2, 0, 0, 0});
  WriteRaw(HKEY_CURRENT_USER, key, view_, L"extra", REG_DWORD, {3, 0, 0, 0});
  ASSERT_TRUE(backup.WriteTo(HKEY_CURRENT_USER, key.c_str(), view_));
  const auto after = Snapshot(HKEY_CURRENT_USER, key, view_);
  // Index L"" is the key's own values, and bytes {1,0,0,0} are the backed-up DWORD 1.
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0}), after.at(L"").at(L"kept").second);
  EXPECT_EQ(1u, after.at(L"").count(L"extra"));
}

INSTANTIATE_TEST_SUITE_P(BothViews, RegistryKeyBackupTest,
                         testing::Values(KEY_WOW64_32KEY, KEY_WOW64_64KEY));

class RegistryUtilTest : public testing_support::ScratchKeyTest {};

TEST_P(RegistryUtilTest, DeleteRegistryKeyRemovesTheTreeAndAcceptsAMissingKey) {
  WriteRaw(HKEY_CURRENT_USER, Sub(L"K\\Child\\Grandchild"), view_, L"v", REG_DWORD, {1, 0, 0, 0});
  // The tree is three levels deep, and one call removes all of it.
  EXPECT_TRUE(DeleteRegistryKey(HKEY_CURRENT_USER, Sub(L"K"), view_));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, Sub(L"K"), view_));
  // The parent scratch key survives, so only the named subtree went.
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, path_, view_));
  // A second deletion of the now-missing key still reports success.
  EXPECT_TRUE(DeleteRegistryKey(HKEY_CURRENT_USER, Sub(L"K"), view_));
}

TEST_P(RegistryUtilTest, DeleteRegistryValueAcceptsMissingKeyAndValue) {
  WriteRaw(HKEY_CURRENT_USER, path_, view_, L"v", REG_DWORD, {1, 0, 0, 0});
  WriteRaw(HKEY_CURRENT_USER, path_, view_, L"other", REG_DWORD, {1, 0, 0, 0});
  EXPECT_TRUE(DeleteRegistryValue(HKEY_CURRENT_USER, path_, view_, L"v"));
  // One value remains: other.
  EXPECT_EQ(1u, Snapshot(HKEY_CURRENT_USER, path_, view_).at(L"").size());
  EXPECT_TRUE(DeleteRegistryValue(HKEY_CURRENT_USER, path_, view_, L"v"));
  // A missing key is accepted, and the open used for deletion does not create it.
  EXPECT_TRUE(DeleteRegistryValue(HKEY_CURRENT_USER, Sub(L"NoKey"), view_, L"v"));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, Sub(L"NoKey"), view_));
}

TEST_P(RegistryUtilTest, DeleteRegistryKeyIfDeletesOnlyOnAMatchingStringValue) {
  struct Case {
    DWORD type;
    std::vector<uint8_t> bytes;
    ConditionalDeleteResult result;
  };
  // Only an exact string match deletes. A difference in case, a longer string and a non-string
  // value all give kNotFound.
  const Case cases[] = {
      {REG_SZ, Utf16Bytes(L"match"), kDeleted},
      {REG_SZ, Utf16Bytes(L"Match"), kNotFound},
      {REG_SZ, Utf16Bytes(L"match2"), kNotFound},
      {REG_DWORD, {1, 0, 0, 0}, kNotFound},
  };
  for (const Case& c : cases) {
    const std::wstring doomed = Sub(L"Doomed");
    // The tested value lies inside the key being deleted, which works because the test handle is
    // closed before the deletion.
    const std::wstring tested = Sub(L"Doomed\\shell\\open\\command");
    WriteRaw(HKEY_CURRENT_USER, tested, view_, nullptr, c.type, c.bytes);
    EXPECT_EQ(c.result, DeleteRegistryKeyIf(HKEY_CURRENT_USER, doomed, tested, view_, nullptr,
                                            StringEqualsPredicate(L"match")));
    EXPECT_EQ(c.result != kDeleted, KeyExists(HKEY_CURRENT_USER, doomed, view_));
    // Cleanup so each case starts from nothing. The result is ignored because the key may already
    // be gone.
    base::DeleteRegistryKeyTree(HKEY_CURRENT_USER, doomed.c_str(), view_);
  }
  // A missing test key gives kNotFound even with a predicate that accepts the empty string.
  EXPECT_EQ(kNotFound, DeleteRegistryKeyIf(HKEY_CURRENT_USER, Sub(L"Gone"), Sub(L"Gone"), view_,
                                           L"v", StringEqualsPredicate(L"")));
}

TEST_P(RegistryUtilTest, DeleteRegistryValueIfNamesTheDefaultValueWithNull) {
  WriteRaw(HKEY_CURRENT_USER, path_, view_, nullptr, REG_SZ, Utf16Bytes(L"x"));
  WriteRaw(HKEY_CURRENT_USER, path_, view_, L"named", REG_SZ, Utf16Bytes(L"x"));
  // Null names the default value. A mismatching predicate leaves it, and a matching one deletes
  // only it, while the named value with the same content survives.
  EXPECT_EQ(kNotFound, DeleteRegistryValueIf(HKEY_CURRENT_USER, path_.c_str(), view_, nullptr,
                                             StringEqualsPredicate(L"y")));
  EXPECT_EQ(kDeleted, DeleteRegistryValueIf(HKEY_CURRENT_USER, path_.c_str(), view_, nullptr,
                                            StringEqualsPredicate(L"x")));
  const auto values = Snapshot(HKEY_CURRENT_USER, path_, view_).at(L"");
  EXPECT_EQ(0u, values.count(L""));
  EXPECT_EQ(1u, values.count(L"named"));
  // A missing key gives kNotFound rather than kDeleteFailed.
  EXPECT_EQ(kNotFound, DeleteRegistryValueIf(HKEY_CURRENT_USER, Sub(L"None").c_str(), view_,
                                             L"named", StringEqualsPredicate(L"x")));
}

INSTANTIATE_TEST_SUITE_P(BothViews, RegistryUtilTest,
                         testing::Values(KEY_WOW64_32KEY, KEY_WOW64_64KEY));

class ExecutableMatchPredicateTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.IsValid());
    // The executable sits in a subdirectory so that its path differs from other_ by more than the
    // file name.
    exe_ = temp_.path().Append(L"Application").Append(L"vorelund.exe");
    ASSERT_TRUE(base::CreateDirectoryTree(exe_.DirName()));
    // A two-byte file is enough, because the predicate only opens and identifies the file.
    ASSERT_TRUE(base::WriteFileFromView(exe_, "MZ"));
    other_ = temp_.path().Append(L"other.exe");
    ASSERT_TRUE(base::WriteFileFromView(other_, "MZ"));
  }

  // Builds a quoted command line with optional arguments appended. For example, Quoted(C:\a.exe,
  // L" -x") gives "\"C:\\a.exe\" -x".
  std::wstring Quoted(const base::FilePath& path, const std::wstring& args = L"") {
    return L"\"" + path.value() + L"\"" + args;
  }

  testing_support::ScopedTempDir temp_;
  base::FilePath exe_;
  base::FilePath other_;
};

TEST_F(ExecutableMatchPredicateTest, MatchesTheProgramOfACommandLine) {
  ExecutableMatchPredicate predicate(exe_);
  struct Case {
    std::wstring value;
    bool match;
  };
  // The upper-case copy of the path must match through the case-insensitive text comparison.
  std::wstring upper = exe_.value();
  for (wchar_t& c : upper)
    c = static_cast<wchar_t>(::towupper(c));
  // other_ with exe_ as its argument must not match, because only the program counts. A missing
  // file and an empty command line do not match either.
  const Case cases[] = {
      {Quoted(exe_), true},
      {Quoted(exe_, L" --single-argument %1"), true},
      {Quoted(base::FilePath(upper), L" -- \"x\""), true},
      {Quoted(other_, L" " + exe_.value()), false},
      {Quoted(temp_.path().Append(L"missing.exe")), false},
      {L"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.match, predicate.Evaluate(c.value)) << c.value;
}

TEST_F(ExecutableMatchPredicateTest, MatchesAnotherPathToTheSameFile) {
  const base::FilePath link = temp_.path().Append(L"hardlink.exe");
  // The hard link has a different path but the same volume and file index, so only the identity
  // comparison can match it.
  ASSERT_TRUE(::CreateHardLinkW(link.value().c_str(), exe_.value().c_str(), nullptr));
  EXPECT_TRUE(ExecutableMatchPredicate(exe_).IsSameExecutable(link));
  EXPECT_FALSE(ExecutableMatchPredicate(exe_).IsSameExecutable(other_));
}

TEST_F(ExecutableMatchPredicateTest, UnopenableExecutableFallsBackToTheText) {
  const base::FilePath missing = temp_.path().Append(L"missing.exe");
  // This executable does not exist, so the predicate falls back to text: its own path matches,
  // while an existing but different file does not.
  ExecutableMatchPredicate predicate(missing);
  EXPECT_TRUE(predicate.Evaluate(Quoted(missing)));
  EXPECT_FALSE(predicate.Evaluate(Quoted(exe_)));
}

TEST_F(ExecutableMatchPredicateTest, EmptyCommandLineIsReportedAndNeverMatches) {
  ExecutableMatchPredicate predicate(exe_);
  testing_support::ScopedLogCapture capture;
  EXPECT_FALSE(predicate.Evaluate(L""));
  // The empty command line yields no program, and that is reported as a warning with the value
  // quoted.
  EXPECT_TRUE(capture.Contains(base::LOGGING_WARNING,
                               "Failed to parse an executable name from command line: \"\""));
}

TEST(RegistryUtilLogTest, ConditionalDeletionOfAnUnreadableValueLogsNothing) {
  testing_support::ScopedLogCapture capture;
  // An unopenable key yields kNotFound and must produce no log line at all.
  EXPECT_EQ(kNotFound, DeleteRegistryValueIf(HKEY_CURRENT_USER, L"Software\\BreltoNoSuchKeyForTest",
                                             0, L"v", StringEqualsPredicate(L"v")));
  EXPECT_TRUE(capture.captured().empty());
}

}  // namespace
}  // namespace installer

/*
 * Tests the helpers that locate base directories and install locations. GetExistingDirectoryForKey
 * takes the path service's answer when that directory exists and otherwise, for program-files
 * keys, an environment variable. GetDefaultInstallDirectory and FindVersionDirectory build on
 * those bases for each install level, and IsOwnInstallDirectory compares a path with the level's
 * default. SetUp installs details for the primary install mode and TearDown clears them. Path keys
 * and environment variables are overridden only for the test or loop iteration that declares them,
 * and they point into a scratch directory.
 */
#include "installer/util/install_directories.h"

#include <windows.h>

#include <memory>
#include <string>

#include "gtest/gtest.h"

#include "base/base_paths.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "installer/util/install_details.h"
#include "installer/util/internal/install_directories_internal.h"
#include "testing/recorded_install.h"
#include "testing/scoped_environment_variable.h"
#include "testing/scoped_path_override.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

using testing_support::ScopedEnvironmentVariable;

// Points a path key at a missing directory for one scope.
class ScopedMissingPathKey : public testing_support::ScopedPathOverride {
 public:
  // With create false the directory is not made, so the path service answers with a path that does
  // not exist and the code under test must take its fallback.
  ScopedMissingPathKey(int key, const base::FilePath& missing)
      : ScopedPathOverride(key, missing, /*create=*/false) {
    // If the override failed, later expectations would run against the real directory.
    EXPECT_TRUE(ok());
  }
};

class InstallDirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every override and the Missing path are placed under this directory.
    ASSERT_TRUE(temp_.IsValid());
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
    SetInstallDetails(std::move(details));
  }
  void TearDown() override { SetInstallDetails(nullptr); }

  // A child of the scratch directory that no test ever creates.
  base::FilePath Missing() const { return temp_.path().Append(L"missing"); }

  testing_support::ScopedTempDir temp_;
};

// The real program-files directory exists, so PROGRAMFILES pointing at the scratch directory must
// be ignored.
TEST_F(InstallDirectoriesTest, PathServiceAnswerWinsWhenItExists) {
  base::FilePath program_files;
  ASSERT_TRUE(base::PathService::Get(base::PROGRAM_FILES_DIR, &program_files));
  ASSERT_TRUE(base::DirectoryExists(program_files));
  ScopedEnvironmentVariable env(L"PROGRAMFILES", temp_.path().value().c_str());
  EXPECT_EQ(program_files, GetExistingDirectoryForKey(base::PROGRAM_FILES_DIR));
}

TEST_F(InstallDirectoriesTest, EnvironmentFallbackAcceptsOnlyExistingAbsoluteDirectories) {
  // With the path key pointing at a missing directory, PROGRAMFILES(X86) alone decides each case.
  ScopedMissingPathKey missing(base::PROGRAM_FILES_X86_DIR, Missing());
  const base::FilePath file = temp_.path().Append(L"file");
  ASSERT_TRUE(base::WriteFileFromView(file, "x"));
  // This resolves to the scratch directory but still contains "..", which must be refused.
  const std::wstring dotted = temp_.path().value() + L"\\sub\\..";
  // Creating "sub" makes the dotted path name a real directory, so ".." is the only reason to
  // refuse it.
  ASSERT_TRUE(base::CreateDirectoryTree(temp_.path().Append(L"sub")));
  // That is 3 + 270 = 273 characters, more than MAX_PATH of 260.
  const std::wstring too_long = L"C:\\" + std::wstring(270, L'a');
  struct Case {
    const wchar_t* value;  // null: unset
    bool accepted;
  } cases[] = {
      {temp_.path().value().c_str(), true},
      {nullptr, false},
      {L"", false},
      {L"relative\\dir", false},
      {dotted.c_str(), false},
      {Missing().value().c_str(), false},
      {file.value().c_str(), false},
      {too_long.c_str(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : L"(unset)");
    // A null value unsets the variable for this iteration.
    ScopedEnvironmentVariable env(L"PROGRAMFILES(X86)", c.value);
    // An accepted value gives exactly the scratch directory. A refused one gives an empty path,
    // not the missing directory.
    EXPECT_EQ(c.accepted ? temp_.path() : base::FilePath(),
              GetExistingDirectoryForKey(base::PROGRAM_FILES_X86_DIR));
  }
}

TEST_F(InstallDirectoriesTest, KeysWithoutFallbackGiveEmpty) {
  // This key has no environment fallback, so a missing directory gives an empty result.
  ScopedMissingPathKey missing(base::ROAMING_APP_DATA_DIR, Missing());
  EXPECT_TRUE(GetExistingDirectoryForKey(base::ROAMING_APP_DATA_DIR).empty());
}

TEST_F(InstallDirectoriesTest, DefaultInstallDirectoryPerLevel) {
  base::FilePath program_files, local_app_data;
  ASSERT_TRUE(base::PathService::Get(base::PROGRAM_FILES_DIR, &program_files));
  ASSERT_TRUE(base::PathService::Get(base::LOCAL_APP_DATA_DIR, &local_app_data));
  // True selects the system level under program files, and false selects the user level under
  // local application data. Both end in the company, product and "Application" segments.
  EXPECT_EQ(program_files.Append(L"Vorelund\\Vorelund\\Application"),
            GetDefaultInstallDirectory(true));
  EXPECT_EQ(local_app_data.Append(L"Vorelund\\Vorelund\\Application"),
            GetDefaultInstallDirectory(false));
}

TEST_F(InstallDirectoriesTest, VersionSearchOrderDependsOnProcessor) {
  using base::ProcessorArchitecture;
  // An x86 processor has one program-files directory. On x64 and Arm64 the native directory is
  // searched before the 32-bit one, and the user level searches only local application data.
  EXPECT_EQ(std::vector<int>{base::PROGRAM_FILES_DIR},
            internal::GetVersionBaseDirectoryKeys(true, ProcessorArchitecture::kX86));
  for (ProcessorArchitecture arch : {ProcessorArchitecture::kX64, ProcessorArchitecture::kArm64}) {
    EXPECT_EQ((std::vector<int>{base::PROGRAM_FILES_DIR, base::PROGRAM_FILES_X86_DIR}),
              internal::GetVersionBaseDirectoryKeys(true, arch));
    EXPECT_EQ(std::vector<int>{base::LOCAL_APP_DATA_DIR},
              internal::GetVersionBaseDirectoryKeys(false, arch));
  }
}

TEST_F(InstallDirectoriesTest, FindsVersionDirectoryUnderTheLevelsBase) {
  // User level: local application data, redirected to the scratch directory.
  testing_support::ScopedPathOverride local(base::LOCAL_APP_DATA_DIR, temp_.path());
  ASSERT_TRUE(local.ok());
  const base::Version version("1.2.3.4");
  // Nothing is installed yet, so there is no match.
  EXPECT_TRUE(FindVersionDirectory(false, version).empty());
  const base::FilePath expected = temp_.path().Append(L"Vorelund\\Vorelund\\Application\\1.2.3.4");
  // A folder named like the version, even with an "Installer" folder, is not one.
  ASSERT_TRUE(base::CreateDirectoryTree(expected.Append(L"Installer")));
  EXPECT_TRUE(FindVersionDirectory(false, version).empty());
  // Marking the version folder as installed inside the Application directory is what makes it
  // count.
  ASSERT_TRUE(testing_support::WriteInstalledVersionFolder(expected.DirName(), L"1.2.3.4"));
  EXPECT_EQ(expected, FindVersionDirectory(false, version));
  // A different version does not match the same folder.
  EXPECT_TRUE(FindVersionDirectory(false, base::Version("1.2.3.5")).empty());
}

TEST_F(InstallDirectoriesTest, SystemLevelSearchesThirtyTwoBitProgramFilesSecond) {
  if (base::GetProcessorArchitecture() == base::ProcessorArchitecture::kX86)
    GTEST_SKIP() << "x86 systems have one program-files directory";
  const base::FilePath native = temp_.path().Append(L"native");
  const base::FilePath x86 = temp_.path().Append(L"x86");
  // The overrides make the directories.
  testing_support::ScopedPathOverride native_override(base::PROGRAM_FILES_DIR, native);
  testing_support::ScopedPathOverride x86_override(base::PROGRAM_FILES_X86_DIR, x86);
  ASSERT_TRUE(native_override.ok() && x86_override.ok());
  const base::Version version("9.8.7.6");
  const base::FilePath in_x86 = x86.Append(L"Vorelund\\Vorelund\\Application\\9.8.7.6");
  const base::FilePath in_native = native.Append(L"Vorelund\\Vorelund\\Application\\9.8.7.6");
  // With only the 32-bit directory holding the version, the second search location finds it.
  ASSERT_TRUE(testing_support::WriteInstalledVersionFolder(in_x86.DirName(), L"9.8.7.6"));
  EXPECT_EQ(in_x86, FindVersionDirectory(true, version));
  // Once the native directory also holds it, the native one wins because it is searched first.
  ASSERT_TRUE(testing_support::WriteInstalledVersionFolder(in_native.DirName(), L"9.8.7.6"));
  EXPECT_EQ(in_native, FindVersionDirectory(true, version));
}

TEST_F(InstallDirectoriesTest, OwnInstallDirectoryIsTheLevelsBaseAndNothingElse) {
  const base::FilePath local = temp_.path().Append(L"local");
  const base::FilePath programs = temp_.path().Append(L"programs");
  testing_support::ScopedPathOverride local_override(base::LOCAL_APP_DATA_DIR, local);
  testing_support::ScopedPathOverride programs_override(base::PROGRAM_FILES_DIR, programs);
  ASSERT_TRUE(local_override.ok() && programs_override.ok());
  const std::wstring tail = L"Vorelund\\Vorelund\\Application";
  const struct {
    const char* label;
    bool system_level;
    base::FilePath dir;
    bool own;
  } kCases[] = {
      {"user default", false, local.Append(tail), true},
      {"user default, other case and a trailing separator", false,
       base::FilePath(local.Append(L"VORELUND\\vorelund\\application\\").value()), true},
      {"system default", true, programs.Append(tail), true},
      {"the other level's directory", true, local.Append(tail), false},
      {"a parent of the install directory", false, local.Append(L"Vorelund\\Vorelund"), false},
      {"a folder of the user's", false, temp_.path().Append(L"victim"), false},
      {"a folder inside the install directory", false, local.Append(tail).Append(L"1.0"), false},
      {"empty", false, base::FilePath(), false},
  };
  // Matching ignores case and a trailing separator. The other level's directory, a parent, a
  // subfolder, an unrelated folder and an empty path are all refused.
  for (const auto& c : kCases)
    EXPECT_EQ(c.own, IsOwnInstallDirectory(c.system_level, c.dir)) << c.label;
}

TEST_F(InstallDirectoriesTest, InvalidVersionStopsTheProcess) {
  // A default-constructed Version is invalid, and the call stops the process instead of returning
  // empty.
  EXPECT_IMMEDIATE_CRASH(FindVersionDirectory(false, base::Version()));
}

TEST_F(InstallDirectoriesTest, NoBaseDirectoryStopsTheProcess) {
  // The path key is missing and PROGRAMFILES is unset, so no base exists. Building the default
  // system install directory then stops the process.
  ScopedMissingPathKey missing(base::PROGRAM_FILES_DIR, Missing());
  ScopedEnvironmentVariable env(L"PROGRAMFILES", nullptr);
  EXPECT_TRUE(GetExistingDirectoryForKey(base::PROGRAM_FILES_DIR).empty());
  EXPECT_IMMEDIATE_CRASH(GetDefaultInstallDirectory(true));
}

}  // namespace
}  // namespace installer

#include "installer/util/delete_old_versions.h"

#include <windows.h>

#include <string>

#include "gtest/gtest.h"

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "testing/directory_link.h"
#include "testing/host_fifos_and_links.h"
#include "testing/recorded_install.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"
#include "testing/versioned_file.h"

namespace installer {
namespace {

// An install directory: browser executables with version resources, version directories
// with a few binaries and data files, and old executables.
class DeleteOldVersionsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.IsValid());
    install_dir_ = temp_.path().Append(L"Application");
    ASSERT_TRUE(base::CreateDirectoryTree(install_dir_));
  }

  base::FilePath Path(const wchar_t* relative) const { return install_dir_.Append(relative); }

  void MakeExe(const wchar_t* name, const wchar_t* version) {
    ASSERT_TRUE(testing_support::WriteVersionedFile(Path(name), version)) << Path(name);
  }

  // A version folder as setup installs it: binaries, data files and setup's own copy.
  void MakeVersionDir(const wchar_t* name) {
    const base::FilePath dir = Path(name);
    ASSERT_TRUE(base::CreateDirectoryTree(dir.Append(L"Locales")));
    ASSERT_TRUE(testing_support::WriteInstalledVersionFolder(install_dir_, name));
    ASSERT_TRUE(base::WriteFileFromView(dir.Append(L"brelto.dll"), "dll"));
    ASSERT_TRUE(base::WriteFileFromView(dir.Append(L"resources.pak"), "pak"));
    ASSERT_TRUE(base::WriteFileFromView(dir.Append(L"Locales\\en-US.DLL"), "locale"));
  }

  bool Exists(const wchar_t* relative) const { return base::PathExists(Path(relative)); }

  // Runs the deletion expecting it to keep every version directory, and to say so.
  void ExpectEveryVersionKept() {
    testing_support::ScopedLogCapture log;
    EXPECT_FALSE(DeleteOldVersions(install_dir_));
    EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "keeping every version directory"));
  }

  testing_support::ScopedTempDir temp_;
  base::FilePath install_dir_;
};

TEST_F(DeleteOldVersionsTest, DeletesUnusedVersionsAndTheirOldExecutables) {
  MakeExe(L"vorelund.exe", L"3.0.0.0");
  MakeExe(L"new_brelto.exe", L"4.0.0.0");
  MakeVersionDir(L"1.0.0.0");
  MakeExe(L"old_brelto.exe", L"1.0.0.0");
  MakeExe(L"old_brelto_proxy.exe", L"1.0.0.0");
  MakeVersionDir(L"2.0.0.0");  // no old executable: a stray directory
  MakeVersionDir(L"3.0.0.0");
  MakeVersionDir(L"4.0.0.0");
  MakeVersionDir(L"1.2.3");  // not four components
  MakeVersionDir(L"abc");
  MakeExe(L"old_brelto9.exe", L"9.9.9.9");  // no directory: a stray executable
  MakeExe(L"old_brelto_nover.exe", L"");    // no version resource: a stray executable
  ASSERT_TRUE(base::WriteFileFromView(Path(L"old_brelto.txt"), "not an executable"));

  EXPECT_TRUE(DeleteOldVersions(install_dir_));

  for (const wchar_t* gone : {L"1.0.0.0", L"2.0.0.0", L"old_brelto.exe", L"old_brelto_proxy.exe",
                              L"old_brelto9.exe", L"old_brelto_nover.exe"}) {
    EXPECT_FALSE(Exists(gone)) << base::FilePath(gone);
  }
  for (const wchar_t* kept :
       {L"vorelund.exe", L"new_brelto.exe", L"3.0.0.0\\brelto.dll", L"4.0.0.0\\brelto.dll",
        L"1.2.3\\brelto.dll", L"abc\\brelto.dll", L"old_brelto.txt"}) {
    EXPECT_TRUE(Exists(kept)) << base::FilePath(kept);
  }
}

// A folder whose name parses as a version is someone's folder unless it holds setup's own
// copy: a user's "2024.1.15.3" of photos beside the browser stays, whether it would be a
// stray directory or one that an old executable's version names.
TEST_F(DeleteOldVersionsTest, FoldersNamedLikeVersionsWithoutSetupsFilesStay) {
  struct Case {
    const char* label;
    const wchar_t* file;  // relative to the folder; null for an empty folder
    bool old_executable;  // an "old_brelto.exe" of the folder's version
  };
  const Case kCases[] = {
      {"a user's photos", L"photo.jpg", false},
      {"a user's photos named by an old executable", L"photo.jpg", true},
      {"an empty folder", nullptr, false},
      {"an Installer folder without setup", L"Installer\\notes.txt", false},
      {"setup.exe that is a folder", L"Installer\\setup.exe\\x", false},
  };
  for (const Case& c : kCases) {
    ASSERT_TRUE(base::DeletePathRecursively(install_dir_));
    ASSERT_TRUE(base::CreateDirectoryTree(install_dir_));
    MakeExe(L"vorelund.exe", L"3.0.0.0");
    MakeVersionDir(L"3.0.0.0");
    MakeVersionDir(L"1.0.0.0");  // an old version of the browser: it goes
    const base::FilePath folder = Path(L"2024.1.15.3");
    ASSERT_TRUE(base::CreateDirectoryTree(folder));
    if (c.file) {
      ASSERT_TRUE(base::CreateDirectoryTree(folder.Append(c.file).DirName()));
      ASSERT_TRUE(base::WriteFileFromView(folder.Append(c.file), "mine"));
    }
    if (c.old_executable)
      MakeExe(L"old_brelto.exe", L"2024.1.15.3");

    testing_support::ScopedLogCapture log;
    EXPECT_TRUE(DeleteOldVersions(install_dir_)) << c.label;
    EXPECT_TRUE(base::DirectoryExists(folder)) << c.label;
    if (c.file) {
      EXPECT_TRUE(base::PathExists(folder.Append(c.file))) << c.label;
    }
    EXPECT_FALSE(log.Contains(base::LOGGING_WARNING,
                              "Attempting to delete stray directory " + folder.AsUTF8Unsafe()))
        << c.label;
    EXPECT_FALSE(Exists(L"1.0.0.0")) << c.label;
    EXPECT_TRUE(Exists(L"3.0.0.0\\Installer\\setup.exe")) << c.label;
  }
}

TEST_F(DeleteOldVersionsTest, EmptyInstallDirectoryIsNothingToDo) {
  EXPECT_TRUE(DeleteOldVersions(install_dir_));
  EXPECT_TRUE(base::DirectoryExists(install_dir_));
}

TEST_F(DeleteOldVersionsTest, StagedVersionStaysWithoutACurrentExecutable) {
  MakeExe(L"new_brelto.exe", L"4.0.0.0");
  MakeVersionDir(L"4.0.0.0");
  MakeVersionDir(L"3.0.0.0");
  EXPECT_TRUE(DeleteOldVersions(install_dir_));
  EXPECT_TRUE(Exists(L"4.0.0.0\\brelto.dll"));
  EXPECT_FALSE(Exists(L"3.0.0.0"));
}

TEST_F(DeleteOldVersionsTest, VersionWithABinaryInUseStaysWhole) {
  MakeExe(L"vorelund.exe", L"3.0.0.0");
  MakeVersionDir(L"3.0.0.0");
  MakeVersionDir(L"1.0.0.0");
  MakeExe(L"old_brelto.exe", L"1.0.0.0");
  MakeVersionDir(L"2.0.0.0");
  MakeExe(L"old_brelto2.exe", L"2.0.0.0");

  // Another process reading the library, as a running browser holds its modules.
  HANDLE in_use = ::CreateFileW(Path(L"1.0.0.0\\Locales\\en-US.DLL").value().c_str(), GENERIC_READ,
                                FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(in_use, INVALID_HANDLE_VALUE);
  {
    testing_support::ScopedLogCapture log;
    EXPECT_FALSE(DeleteOldVersions(install_dir_));
    EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "is in use."));
  }
  for (const wchar_t* kept : {L"1.0.0.0\\brelto.dll", L"1.0.0.0\\resources.pak",
                              L"1.0.0.0\\Locales\\en-US.DLL", L"old_brelto.exe"}) {
    EXPECT_TRUE(Exists(kept)) << base::FilePath(kept);
  }
  // The other old version still goes.
  EXPECT_FALSE(Exists(L"2.0.0.0"));
  EXPECT_FALSE(Exists(L"old_brelto2.exe"));

  ::CloseHandle(in_use);
  EXPECT_TRUE(DeleteOldVersions(install_dir_));
  EXPECT_FALSE(Exists(L"1.0.0.0"));
  EXPECT_FALSE(Exists(L"old_brelto.exe"));
  EXPECT_TRUE(Exists(L"3.0.0.0\\brelto.dll"));
}

TEST_F(DeleteOldVersionsTest, OldExecutableInUseKeepsItsVersion) {
  MakeExe(L"vorelund.exe", L"3.0.0.0");
  MakeVersionDir(L"1.0.0.0");
  MakeExe(L"old_brelto.exe", L"1.0.0.0");
  HANDLE in_use = ::CreateFileW(Path(L"old_brelto.exe").value().c_str(), GENERIC_READ,
                                FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(in_use, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteOldVersions(install_dir_));
  ::CloseHandle(in_use);
  EXPECT_TRUE(Exists(L"1.0.0.0\\brelto.dll"));
  EXPECT_TRUE(Exists(L"old_brelto.exe"));
}

// Without a version from either executable the current version is unknown.
TEST_F(DeleteOldVersionsTest, UnknownCurrentVersionDeletesNothing) {
  MakeExe(L"vorelund.exe", L"");
  MakeVersionDir(L"1.0.0.0");
  MakeVersionDir(L"3.0.0.0");
  MakeExe(L"old_brelto.exe", L"1.0.0.0");
  EXPECT_FALSE(DeleteOldVersions(install_dir_));
  EXPECT_TRUE(Exists(L"1.0.0.0\\brelto.dll"));
  EXPECT_TRUE(Exists(L"3.0.0.0\\brelto.dll"));
  EXPECT_TRUE(Exists(L"old_brelto.exe"));
}

// A staged update over an executable without a version resource: the running version is
// unknown, so neither it nor any other version directory may go.
TEST_F(DeleteOldVersionsTest, UnversionedCurrentExecutableKeepsEveryVersion) {
  MakeExe(L"vorelund.exe", L"");
  MakeExe(L"new_brelto.exe", L"2.0.0.0");
  MakeVersionDir(L"1.0.0.0");
  MakeVersionDir(L"2.0.0.0");
  ExpectEveryVersionKept();
  EXPECT_TRUE(Exists(L"1.0.0.0\\brelto.dll"));
  EXPECT_TRUE(Exists(L"1.0.0.0\\Locales\\en-US.DLL"));
  EXPECT_TRUE(Exists(L"2.0.0.0\\brelto.dll"));

  // The same holds the other way round: a staged executable without a version.
  ASSERT_TRUE(base::DeletePath(Path(L"vorelund.exe")));
  ASSERT_TRUE(base::DeletePath(Path(L"new_brelto.exe")));
  MakeExe(L"vorelund.exe", L"2.0.0.0");
  MakeExe(L"new_brelto.exe", L"");
  EXPECT_FALSE(DeleteOldVersions(install_dir_));
  EXPECT_TRUE(Exists(L"1.0.0.0\\brelto.dll"));
}

// An executable whose version text names no directory of the install runs from one of them
// all the same: with such a text for either executable, no version directory goes.
TEST_F(DeleteOldVersionsTest, VersionTextNamingNoDirectoryKeepsEveryVersion) {
  struct Case {
    const wchar_t* current;
    const wchar_t* staged;  // null: no staged executable
  } kCases[] = {
      {L"1, 0, 0, 0", nullptr},   // another spelling of the version in use
      {L"1.0.0.0 ", nullptr},     // a stray blank
      {L"3.0.0.0", nullptr},      // a version whose directory is missing
      {L"..\\1.0.0.0", nullptr},  // not a name in the install directory at all
      {L"1.0.0.0", L"4.0.0.0"},   // a staged version whose directory is missing
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.current << " / " << (c.staged ? c.staged : L"-"));
    MakeExe(L"vorelund.exe", c.current);
    if (c.staged)
      MakeExe(L"new_brelto.exe", c.staged);
    MakeVersionDir(L"1.0.0.0");
    MakeVersionDir(L"0.9.0.0");
    ExpectEveryVersionKept();
    EXPECT_TRUE(Exists(L"1.0.0.0\\brelto.dll"));
    EXPECT_TRUE(Exists(L"0.9.0.0\\brelto.dll"));
    ASSERT_TRUE(base::DeletePathRecursively(install_dir_));
    ASSERT_TRUE(base::CreateDirectoryTree(install_dir_));
  }
}

// Any file of a version held by another process keeps the whole version, whether the
// version has old executables or is a stray directory, and whatever kind of file it is.
TEST_F(DeleteOldVersionsTest, VersionWithAnyFileInUseStaysWhole) {
  struct Case {
    const wchar_t* held;
    bool with_old_executable;
  } kCases[] = {
      {L"1.0.0.0\\brelto.dll", false},
      {L"1.0.0.0\\resources.pak", false},
      {L"1.0.0.0\\resources.pak", true},
      {L"1.0.0.0\\Locales\\en-US.DLL", false},
  };
  MakeExe(L"vorelund.exe", L"3.0.0.0");
  MakeVersionDir(L"3.0.0.0");
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << base::FilePath(c.held) << " " << c.with_old_executable);
    MakeVersionDir(L"1.0.0.0");
    if (c.with_old_executable)
      MakeExe(L"old_brelto.exe", L"1.0.0.0");
    HANDLE in_use = ::CreateFileW(Path(c.held).value().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(in_use, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteOldVersions(install_dir_));
    for (const wchar_t* kept :
         {L"1.0.0.0\\brelto.dll", L"1.0.0.0\\resources.pak", L"1.0.0.0\\Locales\\en-US.DLL"}) {
      EXPECT_TRUE(Exists(kept)) << base::FilePath(kept);
    }
    EXPECT_EQ(c.with_old_executable, Exists(L"old_brelto.exe"));
    ::CloseHandle(in_use);
    EXPECT_TRUE(DeleteOldVersions(install_dir_));
    EXPECT_FALSE(Exists(L"1.0.0.0"));
    EXPECT_FALSE(Exists(L"old_brelto.exe"));
    EXPECT_TRUE(Exists(L"3.0.0.0\\brelto.dll"));
  }
}

// A version text read from an executable only names a directory to compare with; it never
// becomes part of a path.
TEST_F(DeleteOldVersionsTest, VersionTextsThatLookLikePathsReachNothing) {
  const base::FilePath outside = temp_.path().Append(L"outside");
  ASSERT_TRUE(base::CreateDirectoryTree(outside));
  ASSERT_TRUE(base::WriteFileFromView(outside.Append(L"keep.dll"), "keep"));
  MakeExe(L"vorelund.exe", L"3.0.0.0");
  MakeVersionDir(L"3.0.0.0");
  MakeExe(L"old_brelto.exe", L"..\\outside");
  MakeExe(L"old_brelto_star.exe", L"*");

  EXPECT_TRUE(DeleteOldVersions(install_dir_));
  EXPECT_TRUE(base::PathExists(outside.Append(L"keep.dll")));
  EXPECT_FALSE(Exists(L"old_brelto.exe"));
  EXPECT_FALSE(Exists(L"old_brelto_star.exe"));
  EXPECT_TRUE(Exists(L"3.0.0.0\\brelto.dll"));
  EXPECT_TRUE(Exists(L"vorelund.exe"));

  // The current executable's text alike: it names no directory, so nothing goes.
  ASSERT_TRUE(base::DeletePath(Path(L"vorelund.exe")));
  MakeExe(L"vorelund.exe", L"..\\outside");
  MakeExe(L"old_brelto.exe", L"..\\outside");
  EXPECT_FALSE(DeleteOldVersions(install_dir_));
  EXPECT_TRUE(base::PathExists(outside.Append(L"keep.dll")));
  EXPECT_TRUE(Exists(L"3.0.0.0\\brelto.dll"));
}

// A version-named link leads elsewhere; neither it nor what it leads to is deleted.
TEST_F(DeleteOldVersionsTest, LinkedVersionDirectoryIsLeftAlone) {
  const base::FilePath outside = temp_.path().Append(L"outside");
  ASSERT_TRUE(base::CreateDirectoryTree(outside));
  ASSERT_TRUE(base::WriteFileFromView(outside.Append(L"keep.dll"), "keep"));
  MakeExe(L"vorelund.exe", L"3.0.0.0");
  ASSERT_TRUE(testing_support::MakeDirectoryLink(install_dir_, L"1.0.0.0", L"../outside"));
  MakeExe(L"old_brelto.exe", L"1.0.0.0");

  DeleteOldVersions(install_dir_);
  EXPECT_TRUE(base::PathExists(outside.Append(L"keep.dll")));
  EXPECT_TRUE(Exists(L"1.0.0.0"));
}

TEST_F(DeleteOldVersionsTest, RefusesInstallDirectoriesThatCouldReachElsewhere) {
  MakeExe(L"vorelund.exe", L"3.0.0.0");
  MakeVersionDir(L"1.0.0.0");
  const std::wstring base_text = install_dir_.value();
  const std::wstring kRefused[] = {
      L"",
      L"Application",                    // relative
      base_text + L"\\..\\Application",  // parent reference
      temp_.path().value() + L"\\App*",  // wildcard
      temp_.path().value() + L"\\Applicatio?",
  };
  for (const std::wstring& text : kRefused) {
    EXPECT_FALSE(DeleteOldVersions(base::FilePath(text))) << base::FilePath(text);
  }
  EXPECT_TRUE(Exists(L"1.0.0.0\\brelto.dll"));
}

// What stays is told apart by whether a later attempt could delete it: a file in use may be
// closed by then; a host FIFO or device, which Wine can neither open for deletion nor delete
// (ERROR_INVALID_PARAMETER), stays whatever the attempt.
TEST_F(DeleteOldVersionsTest, WhatNoLaterAttemptChangesIsToldApart) {
  struct Case {
    const char* name;
    bool fifo_in_old_version;
    bool fifo_as_stray_executable;
    bool file_in_use;
    OldVersionsDeletion expected;
  } const cases[] = {
      {"nothing in the way", false, false, false, OldVersionsDeletion::kDone},
      {"a FIFO in the old version", true, false, false, OldVersionsDeletion::kLeftForGood},
      {"a FIFO as a stray executable", false, true, false, OldVersionsDeletion::kLeftForGood},
      {"a file in use", false, false, true, OldVersionsDeletion::kLeftForNow},
      {"a FIFO and a file in use", false, true, true, OldVersionsDeletion::kLeftForNow},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_dir_ = temp_.path().Append(L"case" + std::to_wstring(++round));
    ASSERT_TRUE(base::CreateDirectoryTree(install_dir_));
    MakeExe(L"vorelund.exe", L"3.0.0.0");
    MakeVersionDir(L"3.0.0.0");
    MakeVersionDir(L"1.0.0.0");
    MakeExe(L"old_brelto.exe", L"1.0.0.0");
    MakeVersionDir(L"2.0.0.0");
    MakeExe(L"old_brelto2.exe", L"2.0.0.0");
    testing_support::ScopedHostSpecialFiles in_install(install_dir_);
    testing_support::ScopedHostSpecialFiles in_version(Path(L"1.0.0.0"));
    if (c.fifo_in_old_version) {
      ASSERT_TRUE(in_version.MakeFifo(L"pipe.dat"));
    }
    if (c.fifo_as_stray_executable) {
      ASSERT_TRUE(in_install.MakeFifo(L"old_brelto_fifo.exe"));
    }
    HANDLE in_use = INVALID_HANDLE_VALUE;
    if (c.file_in_use) {
      in_use = ::CreateFileW(Path(L"2.0.0.0\\brelto.dll").value().c_str(), GENERIC_READ,
                             FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(INVALID_HANDLE_VALUE, in_use);
    }
    OldVersionsDeletion result = OldVersionsDeletion::kDone;
    testing_support::RunWithDeadline("deleting old versions beside a FIFO",
                                     [&] { result = TryDeleteOldVersions(install_dir_); });
    EXPECT_EQ(c.expected, result);
    if (in_use != INVALID_HANDLE_VALUE)
      ::CloseHandle(in_use);
    EXPECT_TRUE(Exists(L"3.0.0.0\\brelto.dll"));
  }
  EXPECT_EQ(OldVersionsDeletion::kLeftForGood,
            TryDeleteOldVersions(base::FilePath(L"Application")));
}

}  // namespace
}  // namespace installer

#include "installer/util/lzma_util/lzma_util.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "installer/util/lzma_util/testdata/test_archives.h"
#include "testing/host_fifos_and_links.h"
#include "testing/scoped_log_capture.h"

namespace installer {
namespace {

using test::ScopedTestDir;
using test::TestArchive;
using testing_support::ScopedLogCapture;

// The names directly inside `dir` (no "." or "..").
std::vector<std::wstring> ListDirectory(const base::FilePath& dir) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW(dir.Append(L"*").value().c_str(), &data);
  if (find == INVALID_HANDLE_VALUE)
    return names;
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..")
      names.push_back(name);
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return names;
}

int64_t LastWriteMicroseconds(const base::FilePath& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  EXPECT_TRUE(::GetFileAttributesExW(path.value().c_str(), GetFileExInfoStandard, &data));
  const uint64_t ft = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                      data.ftLastWriteTime.dwLowDateTime;
  return static_cast<int64_t>(ft / 10);
}

class UnpackRealArchiveTest : public testing::TestWithParam<const wchar_t*> {};

// The whole tree comes out byte for byte, with the archive's times, the empty directory
// included, into an output directory that did not exist; no scratch file is left behind.
TEST_P(UnpackRealArchiveTest, ExtractsTheTree) {
  ScopedTestDir dir;
  const base::FilePath out = dir.path().Append(L"new\\out");
  EXPECT_EQ(kUnpackOk, UnpackArchive(TestArchive(GetParam()), out, nullptr));
  for (const std::wstring& file : test::SourceTreeFiles()) {
    const base::FilePath extracted = out.Append(file);
    EXPECT_EQ(test::ReadWholeFile(test::SourceTreeFile(file)), test::ReadWholeFile(extracted))
        << file;
    EXPECT_EQ(test::kPackedTimeMicroseconds, LastWriteMicroseconds(extracted)) << file;
  }
  EXPECT_TRUE(base::DirectoryExists(out.Append(L"Brelto-bin\\1.0.42.7\\EmptyDir")));
  EXPECT_EQ(std::vector<std::wstring>{L"Brelto-bin"}, ListDirectory(out));
}

INSTANTIATE_TEST_SUITE_P(Archives, UnpackRealArchiveTest,
                         testing::Values(L"lzma_nonsolid.7z", L"lzma2_solid.7z", L"bcj2_lzma.7z"));

// Files larger than the output block come out whole: from a solid folder (written block by
// block) and alone in their folders (decoded in one piece).
TEST(UnpackArchiveTest, FilesLargerThanTheOutputBlockComeOutWhole) {
  for (const wchar_t* archive : {L"large_solid.7z", L"large_nonsolid.7z"}) {
    SCOPED_TRACE(testing::Message() << base::FilePath(archive));
    ScopedTestDir dir;
    EXPECT_EQ(kUnpackOk, UnpackArchive(TestArchive(archive), dir.path(), nullptr));
    for (const wchar_t* name : {L"big.bin", L"odd.bin"}) {
      const base::FilePath extracted = dir.path().Append(name);
      const std::string expected =
          test::ReadWholeFile(test::TestArchivesDir().Append(L"src_large").Append(name));
      ASSERT_GT(expected.size(), 4u << 20);
      EXPECT_TRUE(test::ReadWholeFile(extracted) == expected) << name;
      EXPECT_EQ(test::kPackedTimeMicroseconds, LastWriteMicroseconds(extracted)) << name;
    }
    // Only the extracted files remain: no scratch file.
    std::vector<std::wstring> expected_names = {L"big.bin", L"odd.bin"};
    if (std::wstring(archive) == L"large_solid.7z")
      expected_names.push_back(L"small.txt");
    std::vector<std::wstring> names = ListDirectory(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(expected_names, names);
  }
}

TEST(UnpackArchiveTest, OutputFileReceivesThePathOfTheOneFile) {
  ScopedTestDir dir;
  base::FilePath output_file;
  EXPECT_EQ(kUnpackOk, UnpackArchive(TestArchive(L"single_file.7z"), dir.path(), &output_file));
  EXPECT_EQ(dir.path().Append(L"vorelund.exe"), output_file);
  EXPECT_EQ(test::ReadWholeFile(test::SourceTreeFile(L"Brelto-bin\\vorelund.exe")),
            test::ReadWholeFile(output_file));
}

TEST(UnpackArchiveTest, CraftedArchiveWithEmptyFileAndDirectory) {
  ScopedTestDir dir;
  base::FilePath output_file;
  EXPECT_EQ(kUnpackOk, UnpackArchive(TestArchive(L"crafted_ok.7z"), dir.path(), &output_file));
  EXPECT_EQ("alpha\n", test::ReadWholeFile(dir.path().Append(L"dir\\a.txt")));
  EXPECT_EQ("", test::ReadWholeFile(dir.path().Append(L"empty.txt")));
  EXPECT_EQ(dir.path().Append(L"b.txt"), output_file);
}

struct FailureCase {
  const wchar_t* archive;
  UnpackStatus expected;
};

class UnpackFailureTest : public testing::TestWithParam<FailureCase> {};

// Damaged, unsupported and hostile archives give their status and leave no partial file.
TEST_P(UnpackFailureTest, GivesStatus) {
  ScopedTestDir dir;
  const base::FilePath out = dir.path().Append(L"out");
  EXPECT_EQ(GetParam().expected, UnpackArchive(TestArchive(GetParam().archive), out, nullptr));
  // Nothing escaped next to the output directory.
  EXPECT_EQ(std::vector<std::wstring>{}, [&] {
    std::vector<std::wstring> names = ListDirectory(dir.path());
    std::erase(names, std::wstring(L"out"));
    return names;
  }());
}

INSTANTIATE_TEST_SUITE_P(
    Archives, UnpackFailureTest,
    testing::Values(FailureCase{L"truncated.7z", kUnpackArchiveInvalid},
                    // An encrypted header never unpacks as success.
                    FailureCase{L"encrypted_header.7z", kUnpackArchiveInvalid},
                    FailureCase{L"encrypted_data.7z", kUnpackEntryFailed},
                    FailureCase{L"damaged_crc.7z", kUnpackEntryFailed},
                    // An empty name gives its status instead of a crash.
                    FailureCase{L"empty_name.7z", kUnpackUnnamedEntry},
                    // Sizes of 2^63 and more are refused cleanly.
                    FailureCase{L"huge_size.7z", kUnpackEntryFailed},
                    FailureCase{L"huge_unpack_size.7z", kUnpackEntryFailed},
                    // Paths that climb out or are absolute are refused before anything is created.
                    FailureCase{L"parent_file.7z", kUnpackOutputFailed},
                    FailureCase{L"parent_dir.7z", kUnpackOutputFailed},
                    FailureCase{L"absolute_file.7z", kUnpackOutputFailed},
                    FailureCase{L"rooted_dir.7z", kUnpackOutputFailed},
                    // Device names are refused in any folder, with an extension too.
                    FailureCase{L"device_file.7z", kUnpackOutputFailed},
                    FailureCase{L"device_file_extension.7z", kUnpackOutputFailed},
                    FailureCase{L"device_dir.7z", kUnpackOutputFailed},
                    FailureCase{L"device_console.7z", kUnpackOutputFailed},
                    // Declared file counts far beyond what the header holds.
                    FailureCase{L"huge_count.7z", kUnpackArchiveInvalid},
                    FailureCase{L"huger_count.7z", kUnpackArchiveInvalid},
                    // Every other count, and the packed header's size, far beyond the header.
                    FailureCase{L"huge_file_count.7z", kUnpackArchiveInvalid},
                    FailureCase{L"huge_pack_stream_count.7z", kUnpackArchiveInvalid},
                    FailureCase{L"huge_folder_count.7z", kUnpackArchiveInvalid},
                    FailureCase{L"huge_substream_count.7z", kUnpackArchiveInvalid},
                    FailureCase{L"huge_encoded_header.7z", kUnpackArchiveInvalid}));

TEST(UnpackArchiveTest, NamesThatOnlyLookLikeDevicesAreFiles) {
  ScopedTestDir dir;
  EXPECT_EQ(kUnpackOk, UnpackArchive(TestArchive(L"device_like.7z"), dir.path(), nullptr));
  EXPECT_EQ("a\n", test::ReadWholeFile(dir.path().Append(L"COM10.txt")));
  EXPECT_EQ("b\n", test::ReadWholeFile(dir.path().Append(L"nul_file")));
  EXPECT_EQ("c\n", test::ReadWholeFile(dir.path().Append(L"console")));
  EXPECT_EQ("d\n", test::ReadWholeFile(dir.path().Append(L"lpt\\x.aux")));
}

TEST(UnpackArchiveTest, FailedEntryLeavesNoFileButEarlierFilesStay) {
  // A path climbing out and a device name are refused before anything is opened for them;
  // a name equal to an earlier one but for case never replaces the earlier file.
  for (const wchar_t* archive : {L"parent_file.7z", L"device_file.7z", L"case_collision.7z"}) {
    SCOPED_TRACE(archive);
    ScopedTestDir dir;
    EXPECT_EQ(kUnpackOutputFailed, UnpackArchive(TestArchive(archive), dir.path(), nullptr));
    EXPECT_EQ("first\n", test::ReadWholeFile(dir.path().Append(L"first.txt")));
    EXPECT_FALSE(base::PathExists(dir.path().Append(L"last.txt")));
  }

  ScopedTestDir crc_dir;
  EXPECT_EQ(kUnpackEntryFailed,
            UnpackArchive(TestArchive(L"damaged_crc.7z"), crc_dir.path(), nullptr));
  EXPECT_EQ(std::vector<std::wstring>{}, ListDirectory(crc_dir.path()));
}

TEST(UnpackArchiveTest, AbsoluteEntriesCreateNothingOutside) {
  ScopedTestDir dir;
  EXPECT_EQ(kUnpackOutputFailed,
            UnpackArchive(TestArchive(L"absolute_file.7z"), dir.path(), nullptr));
  EXPECT_FALSE(base::PathExists(base::FilePath(L"C:\\brelto_escaped.txt")));
  EXPECT_EQ(kUnpackOutputFailed, UnpackArchive(TestArchive(L"rooted_dir.7z"), dir.path(), nullptr));
  EXPECT_FALSE(base::PathExists(base::FilePath(L"C:\\brelto_escaped_dir")));
  EXPECT_FALSE(base::PathExists(base::FilePath(L"Z:\\brelto_escaped_dir")));
}

TEST(UnpackArchiveTest, ArchiveOpenFailures) {
  ScopedTestDir dir;
  EXPECT_EQ(kUnpackArchiveMissing,
            UnpackArchive(dir.path().Append(L"missing.7z"), dir.path(), nullptr));
  // A ".." component is refused by the file layer: unreadable, not missing.
  EXPECT_EQ(kUnpackArchiveUnreadable,
            UnpackArchive(test::TestArchivesDir().Append(L"src\\..\\lzma2_solid.7z"), dir.path(),
                          nullptr));
  // Held open for writing elsewhere without write sharing.
  const base::FilePath copy = dir.path().Append(L"locked.7z");
  ASSERT_TRUE(
      ::CopyFileW(TestArchive(L"lzma2_solid.7z").value().c_str(), copy.value().c_str(), TRUE));
  HANDLE locked = ::CreateFileW(copy.value().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, locked);
  EXPECT_EQ(kUnpackArchiveUnreadable, UnpackArchive(copy, dir.path().Append(L"o"), nullptr));
  ::CloseHandle(locked);
}

// An archive switch naming a device, a FIFO or a folder is refused before anything is read:
// reading a serial port or a FIFO would wait for ever, and a device such as Z:\dev\zero never
// ends.
TEST(UnpackArchiveTest, DevicesAndFoldersAreNoArchives) {
  ScopedTestDir dir;
  testing_support::ScopedHostSpecialFiles special(dir.path());
  ASSERT_TRUE(special.MakeFifo(L"fifo.7z"));
  ASSERT_TRUE(special.MakeLink(L"zero.7z", L"/dev/zero"));
  for (const base::FilePath& archive :
       {base::FilePath(L"COM1"), base::FilePath(L"NUL"), base::FilePath(L"\\\\.\\COM1"),
        base::FilePath(L"COM1:"), base::FilePath(L"AUX:"), base::FilePath(L"COM1:.7z"),
        base::FilePath(L"Z:\\dev\\zero"), dir.path().Append(L"aux.7z"),
        dir.path().Append(L"fifo.7z"), dir.path().Append(L"zero.7z"), dir.path()}) {
    SCOPED_TRACE(archive.value());
    ScopedLogCapture log;
    UnpackStatus status = kUnpackOk;
    testing_support::RunWithDeadline("unpacking " + archive.AsUTF8Unsafe(), [&] {
      status = UnpackArchive(archive, dir.path().Append(L"o"), nullptr);
    });
    EXPECT_EQ(kUnpackArchiveUnreadable, status);
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, ", not a file."));
    EXPECT_FALSE(base::PathExists(dir.path().Append(L"o")));
  }
}

TEST(UnpackArchiveTest, ExistingFileAtEntryPathFails) {
  ScopedTestDir dir;
  ASSERT_TRUE(base::WriteFileFromView(dir.path().Append(L"vorelund.exe"), "keep"));
  EXPECT_EQ(kUnpackOutputFailed,
            UnpackArchive(TestArchive(L"single_file.7z"), dir.path(), nullptr));
  EXPECT_EQ("keep", test::ReadWholeFile(dir.path().Append(L"vorelund.exe")));
}

}  // namespace
}  // namespace installer

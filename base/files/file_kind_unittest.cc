/*
 * Checks how paths are sorted into kinds: device names told by text alone, the kinds of real
 * temporary objects, and host objects reached through Wine's Z: drive or through FIFOs and links
 * that ScopedHostSpecialFiles creates. The HostObjectTest cases also check that OpenRegularFile
 * and ReadRegularFileToString give data only for regular files. Each open or read there runs under
 * RunWithDeadline, so a call that blocks on a FIFO or an endless device fails the test instead of
 * hanging it.
 */
#include "base/files/file_kind.h"

#include <string>

#include "gtest/gtest.h"

#include "base/files/file_util.h"
#include "testing/host_fifos_and_links.h"
#include "testing/scoped_temp_dir.h"

namespace base {
namespace {

// Each component is cut at its first dot or colon, and trailing blanks are dropped before a
// case-insensitive compare, so "aux .log" becomes AUX and "PRN.x.y" becomes PRN. COM and LPT need
// exactly one digit after them, so COM10 and a bare COM are ordinary names, while superscript one
// still counts.
TEST(FileKindTest, DeviceNamesAreToldByTheirText) {
  struct Case {
    const wchar_t* component;
    bool device;
  } cases[] = {
      {L"NUL", true},
      {L"nul", true},
      {L"COM1", true},
      {L"com9.txt", true},
      {L"LPT1", true},
      {L"aux .log", true},
      {L"CON", true},
      {L"PRN.x.y", true},
      {L"CONIN$", true},
      {L"CONOUT$", true},
      {L"COM\u00b9", true},
      {L"COM10", false},
      {L"nul_file", false},
      {L"console", false},
      {L"COM", false},
      {L"LPTX", false},
      {L"prefs.json", false},
      {L"", false},
      // A colon ends the name as a dot does: each of these opens the port.
      {L"COM1:", true},
      {L"COM1:.7z", true},
      {L"aux:", true},
      {L"NUL:x", true},
      {L"com1 :", true},
      {L"COM10:", false},
      {L"a.7z:COM1", false},
  };
  // Streaming the component names the failing row.
  for (const Case& c : cases)
    EXPECT_EQ(c.device, IsDeviceNameComponent(c.component)) << c.component;
}

TEST(FileKindTest, DevicePathsAreToldByTheirText) {
  struct Case {
    const wchar_t* path;
    bool device;
  } cases[] = {
      {L"COM1", true},
      {L"C:\\setup\\com1.json", true},
      {L"C:\\setup\\NUL", true},
      {L"\\\\.\\COM1", true},
      {L"\\\\.\\pipe\\prefs", true},
      {L"//./C:/prefs.json", true},
      {L"\\\\?\\GLOBALROOT\\Device\\Null", true},
      {L"\\\\?\\C:\\setup\\prefs.json", false},
      {L"\\\\?\\UNC\\server\\share\\prefs.json", false},
      {L"\\\\server\\share\\prefs.json", false},
      {L"C:\\COM1\\prefs.json", false},  // only the last component opens a device
      {L"C:\\setup\\prefs.json", false},
      {L"COM1:", true},
      {L"AUX:", true},
      {L"COM1:.7z", true},
      {L"C:\\setup\\COM1:.7z", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.device, NamesDevice(FilePath(c.path))) << c.path;
}

TEST(FileKindTest, KindOfEachObject) {
  testing_support::ScopedTempDir temp;
  ASSERT_TRUE(temp.IsValid());
  const FilePath file = temp.path().Append(L"prefs.json");
  ASSERT_TRUE(WriteFileFromView(file, "{}"));
  struct Case {
    FilePath path;
    FileKind kind;
  } cases[] = {
      {file, FileKind::kRegular},
      {FilePath(L"\\\\?\\" + file.value()), FileKind::kRegular},
      {temp.path(), FileKind::kDirectory},
      {temp.path().Append(L"missing.json"), FileKind::kMissing},
      {FilePath(), FileKind::kMissing},
      {FilePath(L"COM1"), FileKind::kDevice},
      {FilePath(L"NUL"), FileKind::kDevice},
      {temp.path().Append(L"nul"), FileKind::kDevice},
      {FilePath(L"\\\\.\\COM1"), FileKind::kDevice},
      {FilePath(L"CONOUT$"), FileKind::kDevice},
  };
  for (const Case& c : cases) {
    // The enum class values are cast so a mismatch prints as a number.
    EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(GetFileKind(c.path))) << c.path.value();
  }
}

// Host objects reached through ordinary-looking paths (Wine shows the host's files on Z:):
// its devices, a FIFO and a link to a device are devices, told on the opened handle.
class HostObjectTest : public testing::Test {
 protected:
  // The FIFO and the zero link are host objects. linked.json points at prefs.json, written just
  // before it.
  void SetUp() override {
    ASSERT_TRUE(temp_.IsValid());
    ASSERT_TRUE(special_.MakeFifo(L"fifo"));
    ASSERT_TRUE(special_.MakeLink(L"zero", L"/dev/zero"));
    ASSERT_TRUE(WriteFileFromView(temp_.path().Append(L"prefs.json"), "{}"));
    ASSERT_TRUE(special_.MakeLink(L"linked.json", L"prefs.json"));
  }
  FilePath fifo() const { return temp_.path().Append(L"fifo"); }
  FilePath zero_link() const { return temp_.path().Append(L"zero"); }

  testing_support::ScopedTempDir temp_;
  // Declared after temp_, so temp_ is constructed first and its path exists when this member is
  // initialised.
  testing_support::ScopedHostSpecialFiles special_{temp_.path()};
};

// These handles report a non-disk file type or fail the attribute query, so they come out as
// devices. The link to prefs.json is followed and judged by the file it names.
TEST_F(HostObjectTest, HostDeviceIsNoRegularFile) {
  for (const FilePath& path :
       {FilePath(L"Z:\\dev\\null"), FilePath(L"Z:\\dev\\zero"), fifo(), zero_link()}) {
    EXPECT_EQ(static_cast<int>(FileKind::kDevice), static_cast<int>(GetFileKind(path)))
        << path.value();
  }
  // A link to a regular file is judged by what it names.
  EXPECT_EQ(static_cast<int>(FileKind::kRegular),
            static_cast<int>(GetFileKind(temp_.path().Append(L"linked.json"))));
}

// Only a regular file is opened; everything else is told by its kind, and a device named as
// one is never opened at all.
TEST_F(HostObjectTest, OnlyRegularFilesAreOpened) {
  struct Case {
    FilePath path;
    FileKind kind;
    File::Error error;
  } cases[] = {
      {temp_.path().Append(L"prefs.json"), FileKind::kRegular, File::FILE_OK},
      {temp_.path().Append(L"linked.json"), FileKind::kRegular, File::FILE_OK},
      {temp_.path(), FileKind::kDirectory, File::FILE_ERROR_NOT_A_FILE},
      {temp_.path().Append(L"missing.json"), FileKind::kMissing, File::FILE_ERROR_NOT_FOUND},
      {FilePath(), FileKind::kMissing, File::FILE_ERROR_NOT_FOUND},
      {FilePath(L"COM1:"), FileKind::kDevice, File::FILE_ERROR_NOT_A_FILE},
      {FilePath(L"AUX:"), FileKind::kDevice, File::FILE_ERROR_NOT_A_FILE},
      {FilePath(L"COM1:.7z"), FileKind::kDevice, File::FILE_ERROR_NOT_A_FILE},
      {FilePath(L"NUL"), FileKind::kDevice, File::FILE_ERROR_NOT_A_FILE},
      {FilePath(L"\\\\.\\COM1"), FileKind::kDevice, File::FILE_ERROR_NOT_A_FILE},
      {FilePath(L"Z:\\dev\\zero"), FileKind::kDevice, File::FILE_ERROR_NOT_A_FILE},
      {fifo(), FileKind::kDevice, File::FILE_ERROR_NOT_A_FILE},
      {zero_link(), FileKind::kDevice, File::FILE_ERROR_NOT_A_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.value());
    // kind starts as kRegular, so rows expecting another kind prove that OpenRegularFile
    // overwrites it.
    FileKind kind = FileKind::kRegular;
    File file;
    // The deadline turns an open that waits on its object into a failure instead of a hang.
    testing_support::RunWithDeadline("opening " + c.path.AsUTF8Unsafe(), [&] {
      file = OpenRegularFile(c.path, File::FLAG_OPEN_EXISTING, &kind);
    });
    EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(kind));
    EXPECT_EQ(c.kind == FileKind::kRegular, file.IsValid());
    // Refused directories and devices report NOT_A_FILE, missing and empty paths NOT_FOUND, and
    // opened files FILE_OK.
    EXPECT_EQ(c.error, file.error_details());
  }
}

// Reading whole: a regular file within the bound is read; a FIFO or an endless device is
// refused at once, where reading it would wait for ever or never end.
TEST_F(HostObjectTest, ReadsOnlyRegularFilesWithinTheBound) {
  // "stale" shows that contents is cleared on every call, failures included.
  std::string contents = "stale";
  FileKind kind = FileKind::kMissing;
  // A bound of 2 equals the length of "{}", so the file fits; the one extra byte read past the
  // bound only detects growth.
  EXPECT_TRUE(ReadRegularFileToString(temp_.path().Append(L"linked.json"), &contents, 2, &kind));
  EXPECT_EQ("{}", contents);
  EXPECT_EQ(static_cast<int>(FileKind::kRegular), static_cast<int>(kind));
  // The bound of 1 is below the length of 2, so the call fails, and contents stays empty after
  // being cleared on entry.
  EXPECT_FALSE(ReadRegularFileToString(temp_.path().Append(L"prefs.json"), &contents, 1));
  EXPECT_EQ("", contents);

  // Each of these is refused at open by its handle's kind, so no read starts and the 1 MiB bound
  // is never reached.
  for (const FilePath& path : {fifo(), zero_link(), FilePath(L"Z:\\dev\\zero")}) {
    SCOPED_TRACE(path.value());
    bool read = true;
    contents = "stale";
    testing_support::RunWithDeadline("reading " + path.AsUTF8Unsafe(), [&] {
      read = ReadRegularFileToString(path, &contents, 1 << 20, &kind);
    });
    EXPECT_FALSE(read);
    EXPECT_EQ("", contents);
    EXPECT_EQ(static_cast<int>(FileKind::kDevice), static_cast<int>(kind));
  }
}

}  // namespace
}  // namespace base

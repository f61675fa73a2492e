#include "base/files/file_kind.h"

#include <string>

#include "gtest/gtest.h"

#include "base/files/file_util.h"
#include "testing/scoped_temp_dir.h"

namespace base {
namespace {

TEST(FileKindTest, DeviceNamesAreToldByTheirText) {
  struct Case {
    const wchar_t* component;
    bool device;
  } cases[] = {
      {L"NUL", true},         {L"nul", true},      {L"COM1", true},      {L"com9.txt", true},
      {L"LPT1", true},        {L"aux .log", true}, {L"CON", true},       {L"PRN.x.y", true},
      {L"CONIN$", true},      {L"CONOUT$", true},  {L"COM\u00b9", true}, {L"COM10", false},
      {L"nul_file", false},   {L"console", false}, {L"COM", false},      {L"LPTX", false},
      {L"prefs.json", false}, {L"", false},
  };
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
    EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(GetFileKind(c.path))) << c.path.value();
  }
}

// A device reached through an ordinary-looking path (Wine shows the host's devices on Z:)
// is never taken for a regular file.
TEST(FileKindTest, HostDeviceIsNoRegularFile) {
  for (const wchar_t* path : {L"Z:\\dev\\null", L"Z:\\dev\\zero", L"Z:\\dev\\ttyS0"}) {
    EXPECT_NE(static_cast<int>(FileKind::kRegular), static_cast<int>(GetFileKind(FilePath(path))))
        << path;
  }
}

}  // namespace
}  // namespace base

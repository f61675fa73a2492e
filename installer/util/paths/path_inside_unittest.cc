#include "installer/util/paths/path_inside.h"

#include "gtest/gtest.h"

namespace installer {
namespace {

TEST(IsPathInsideTest, WholeComponentsIgnoringCaseUnderEveryKindOfRoot) {
  struct Case {
    const wchar_t* dir;
    const wchar_t* path;
    bool inside;
  } cases[] = {
      // Ordinary folders: whole components, without regard to case.
      {L"C:\\Apps\\Brelto", L"C:\\Apps\\Brelto\\1.0\\a.dll", true},
      {L"C:\\Apps\\Brelto", L"c:\\APPS\\brelto\\x", true},
      {L"C:\\Apps\\Brelto\\", L"C:\\Apps\\Brelto\\x", true},
      {L"C:\\Apps\\Brelto", L"C:\\Apps\\Brelto2\\x", false},
      {L"C:\\Apps\\Brelto", L"C:\\Apps\\Brelto", false},
      {L"C:\\Apps\\Brelto", L"C:\\Apps\\Brelto\\", false},
      {L"C:\\Apps\\Brelto", L"C:\\Apps", false},
      {L"C:\\Apps\\Brelto", L"D:\\Apps\\Brelto\\x", false},
      {L"C:\\Apps/Brelto", L"C:/Apps\\Brelto/x", true},
      // Drive roots hold every path of their drive, whatever their separator.
      {L"C:\\", L"C:\\Temp\\setup_journal", true},
      {L"C:\\", L"c:\\Brelto", true},
      {L"C:/", L"C:\\Brelto\\x", true},
      {L"C:\\", L"C:\\", false},
      {L"C:\\", L"D:\\Temp", false},
      {L"C:", L"C:\\Temp", false},  // a bare drive is no absolute directory
      // UNC shares: the server and share compare as names, the root by its form.
      {L"\\\\server\\share", L"\\\\SERVER\\Share\\Brelto\\x", true},
      {L"\\\\server\\share\\", L"\\\\server\\share\\Temp", true},
      {L"//server/share", L"\\\\server\\share\\x", true},
      {L"\\\\server\\share", L"\\\\server\\share2\\x", false},
      {L"\\\\server\\share", L"\\\\other\\share\\x", false},
      {L"\\\\server", L"\\\\server\\share\\x", true},
      // Long-path forms compare as written.
      {L"\\\\?\\C:\\", L"\\\\?\\C:\\Temp\\setup_journal", true},
      {L"\\\\?\\C:\\Brelto", L"\\\\?\\c:\\brelto\\x", true},
      {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share\\x", true},
      {L"\\\\?\\C:\\", L"C:\\Temp", false},
      {L"C:\\", L"\\\\?\\C:\\Temp", false},
      // Spellings that Windows resolves to the folder itself are not inside it: "."
      // components go, the last name loses its trailing dots and spaces, and a name followed
      // by a separator loses one trailing dot. A name keeping a space or a second dot is
      // another folder.
      {L"C:\\App", L"C:\\App\\.", false},
      {L"C:\\App", L"C:\\App\\.\\", false},
      {L"C:\\App", L"C:\\App\\ ", false},
      {L"C:\\App", L"C:\\App\\. ", false},
      {L"C:\\App", L"C:\\App. ", false},
      {L"C:\\App", L"C:\\App.\\", false},
      {L"C:\\App", L"C:\\App\\...", false},
      {L"C:\\", L"C:\\.", false},
      {L"C:\\", L"C:\\ ", false},
      {L"C:\\App\\.", L"C:\\App", false},
      {L"C:\\App", L"C:\\App\\.\\x", true},
      {L"C:\\App", L"C:\\App.\\x", true},
      {L"C:\\App", L"C:\\App\\x. .", true},
      {L"C:\\App", L"C:\\App\\ \\x", true},
      {L"C:\\App\\.", L"C:\\App\\x", true},
      {L"C:\\App\\ ", L"C:\\App\\x", true},
      {L"C:\\App.", L"c:\\app\\x", true},
      {L"C:\\App", L"C:\\App..\\x", false},
      {L"C:\\App", L"C:\\App \\x", false},
      {L"C:\\App", L"C:\\App\\x\\..\\..\\y", false},
      // The server and share of a network path stay as written.
      {L"\\\\server\\share", L"\\\\server\\share.\\x", false},
      // Parent references and relative paths are never inside.
      {L"C:\\Brelto", L"C:\\Brelto\\..\\Windows", false},
      {L"C:\\", L"C:\\Brelto\\..\\..\\x", false},
      {L"Brelto", L"Brelto\\x", false},
      {L"", L"C:\\x", false},
      {L"C:\\Brelto", L"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.inside, IsPathInside(base::FilePath(c.dir), base::FilePath(c.path)))
        << c.dir << " / " << c.path;
  }
}

}  // namespace
}  // namespace installer

/*
 * Checks three helpers behind StartHandler without starting a handler: the command line it builds,
 * the rundll32 test that decides whether CreateProcess gets an application name, and the filter
 * over the standard handles a handler inherits. The last test swaps this process's standard
 * handles and restores them before asserting.
 */
#include "crash/client/snagwell_client_win.h"

#include <windows.h>

#include <vector>

#include "gtest/gtest.h"

namespace snagwell {
namespace {

TEST(SnagwellClientTest, HandlerCommandLine) {
  const std::wstring line = BuildHandlerCommandLine(
      base::FilePath(L"C:\\Program Files\\x\\h.exe"), base::FilePath(L"D"), base::FilePath(),
      std::string(), {{"a", "b"}}, {"--no-periodic-tasks"}, {});
  // An empty metrics directory and url add no argument, and extra arguments come right after the
  // handler, before the database.
  EXPECT_EQ(L"\"C:\\Program Files\\x\\h.exe\" --no-periodic-tasks --database=D --annotation=a=b",
            line);
  const std::wstring full = BuildHandlerCommandLine(
      base::FilePath(L"h.exe"), base::FilePath(L"C:\\d b"), base::FilePath(L"M"), "http://u",
      {{"z", "1"}, {"k", "v w"}}, {}, {base::FilePath(L"C:\\l.txt")});
  // An argument containing a space is quoted whole, and annotations follow std::map order, so k
  // comes before z.
  EXPECT_EQ(
      L"h.exe \"--database=C:\\d b\" --metrics-dir=M --url=http://u "
      L"\"--annotation=k=v w\" --annotation=z=1 --attachment=C:\\l.txt",
      full);
  EXPECT_EQ(L"--initial-client-data=0x1", MakeHandlerArgument("initial-client-data", L"0x1"));
}

TEST(SnagwellClientTest, Rundll32TakesNoApplicationName) {
  EXPECT_TRUE(HandlerNeedsNoApplicationName(base::FilePath(L"C:\\Windows\\RUNDLL32.EXE")));
  EXPECT_TRUE(HandlerNeedsNoApplicationName(base::FilePath(L"rundll32.exe")));
  // A name shorter than "rundll32.exe" does not match.
  EXPECT_FALSE(HandlerNeedsNoApplicationName(base::FilePath(L"undll32.exe")));
  EXPECT_FALSE(HandlerNeedsNoApplicationName(base::FilePath(L"C:\\setup.exe")));
}

TEST(SnagwellClientTest, OnlyFileAndPipeStandardHandlesAreHandedOn) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  HANDLE saved_out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE saved_err = ::GetStdHandle(STD_ERROR_HANDLE);
  HANDLE saved_in = ::GetStdHandle(STD_INPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, write_end);
  ::SetStdHandle(STD_ERROR_HANDLE, write_end);  // Listed once.
  ::SetStdHandle(STD_INPUT_HANDLE, INVALID_HANDLE_VALUE);
  // A handle already in the list keeps its place, and new handles are appended after it.
  std::vector<HANDLE> handles = {reinterpret_cast<HANDLE>(0x4)};
  AppendInheritableStdHandles(&handles);
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved_out);
  ::SetStdHandle(STD_ERROR_HANDLE, saved_err);
  ::SetStdHandle(STD_INPUT_HANDLE, saved_in);
  // The pipe's write end appears once although it is both output and error, and the invalid input
  // handle is skipped.
  EXPECT_EQ((std::vector<HANDLE>{reinterpret_cast<HANDLE>(0x4), write_end}), handles);
  ::CloseHandle(read_end);
  ::CloseHandle(write_end);
}

}  // namespace
}  // namespace snagwell

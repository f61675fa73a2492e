/*
 * Checks the handler's helpers and its entry point. It covers KEY=VALUE splitting with duplicate
 * keys and the argument filter used before hand-over. It also checks HandlerMain's exit codes: 1
 * for every usage error without the database folder ever being made, 0 for --help and --version,
 * and 1 when the database cannot be opened.
 */
#include "crash/handler/handler_main.h"

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_util.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace snagwell {
namespace {

using testing_support::ScopedLogCapture;

TEST(HandlerMainTest, KeyValueOptions) {
  struct Case {
    const char* text;
    bool ok;
    const char* key;
    const char* value;
  };
  // Only the first "=" splits, so "a=b=c" keeps "b=c" as the value and "a=" stores an empty value;
  // a text without "=" or with nothing before it is rejected and leaves the map empty.
  const Case cases[] = {
      {"a=b=c", true, "a", "b=c"},          {"a=", true, "a", ""},
      {"novalue", false, nullptr, nullptr}, {"=v", false, nullptr, nullptr},
      {"", false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> map;
    ScopedLogCapture log;
    EXPECT_EQ(c.ok, StoreKeyValueOption(&map, c.text, "--annotation")) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.value, map[c.key]);
    } else {
      EXPECT_TRUE(map.empty());
      EXPECT_TRUE(log.Contains(2, "--annotation requires KEY=VALUE")) << c.text;
    }
  }
}

TEST(HandlerMainTest, DuplicateKeyKeepsTheSecondValue) {
  std::map<std::string, std::string> map;
  ScopedLogCapture log;
  ASSERT_TRUE(StoreKeyValueOption(&map, "k=first", "--annotation"));
  // The second call replaces the stored value, and the warning names the value that was thrown
  // away.
  ASSERT_TRUE(StoreKeyValueOption(&map, "k=second", "--annotation"));
  EXPECT_EQ("second", map["k"]);
  EXPECT_TRUE(log.Contains(1, "--annotation has duplicate key k, discarding value first"));
}

TEST(HandlerMainTest, HandOverDropsProcessTypeUserDataAndSlashArguments) {
  // Only the two case-sensitive prefixes and a leading "/" remove an argument: "--Type=" survives,
  // "/prefetch:1" goes, and so would an argv[0] starting with "/".
  const std::vector<std::wstring> arguments = {
      L"C:\\setup.exe",          L"--type=snagwell-handler",    L"--user-data-dir=C:\\u",
      L"--database=C:\\db",      L"--pipe-name=\\\\.\\pipe\\p", L"/prefetch:1",
      L"--Type=snagwell-handler"};
  EXPECT_EQ((std::vector<std::wstring>{L"C:\\setup.exe", L"--database=C:\\db",
                                       L"--pipe-name=\\\\.\\pipe\\p", L"--Type=snagwell-handler"}),
            FilterHandlerArguments(arguments, "type", "user-data-dir"));
  EXPECT_TRUE(FilterHandlerArguments({L"/setup.exe"}, "type", "user-data-dir").empty());
}

// Takes `arguments` by value so the strings behind `argv` live until HandlerMain returns; each
// call also installs the handler's hooks in the test process.
int RunMain(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  return HandlerMain(static_cast<int>(arguments.size()), argv.data(), nullptr);
}

TEST(HandlerMainTest, UsageErrorsFailBeforeTouchingTheDatabase) {
  testing_support::ScopedTempDir dir;
  const std::string database = "--database=" + dir.path().Append(L"db").AsUTF8Unsafe();
  // Rows in order: no pipe and no database, no pipe, no database, a bad annotation, leftover
  // words, unparsable client data, client data beside a pipe name, and "--no", which prefixes four
  // options.
  const std::vector<std::vector<std::string>> rows = {
      {"h.exe"},
      {"h.exe", database},
      {"h.exe", "--pipe-name=\\\\.\\pipe\\x"},
      {"h.exe", database, "--pipe-name=\\\\.\\pipe\\x", "--annotation=bad"},
      {"h.exe", database, "--pipe-name=\\\\.\\pipe\\x", "left", "over"},
      {"h.exe", database, "--initial-client-data=0x1,0x2"},
      {"h.exe", database, "--pipe-name=\\\\.\\pipe\\x", "--initial-client-data=1,2,3,4,5,6,7,8"},
      {"h.exe", database, "--pipe-name=\\\\.\\pipe\\x", "--no"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(1, RunMain(row)) << row.back();
    EXPECT_FALSE(base::PathExists(dir.path().Append(L"db"))) << row.back();
  }
  EXPECT_EQ(0, RunMain({"h.exe", "--help"}));
  // "--vers" prefixes only --version, so it is accepted as that option.
  EXPECT_EQ(0, RunMain({"h.exe", "--vers"}));
}

// A database folder that cannot be made (its parent is a file) fails the start. (A file
// standing where the folder belongs is kept aside and the folder made: the report database's
// tests and the handler's end-to-end cases show that.)
TEST(HandlerMainTest, UnopenableDatabaseFails) {
  testing_support::ScopedTempDir dir;
  const base::FilePath file = dir.path().Append(L"file");
  ASSERT_TRUE(base::WriteFileFromView(file, "x"));
  // The pipe is never opened, because the database step fails first and RunHandler returns 1.
  EXPECT_EQ(1, RunMain({"h.exe", "--database=" + file.Append(L"db").AsUTF8Unsafe(),
                        "--pipe-name=\\\\.\\pipe\\snagwell_unused", "--no-periodic-tasks"}));
}

}  // namespace
}  // namespace snagwell

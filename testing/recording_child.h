// RecordingChild: lets a test executable stand in for a program that the code under test
// starts. A copy of the test executable named "vorelund.exe" or "setup.exe" does not run its
// tests: before gtest starts it records the command line it was given in
// "launched_with.txt" beside itself and exits with the value of its switch "test-exit-code"
// (0 without it). Test-only.

#ifndef TESTING_RECORDING_CHILD_H_
#define TESTING_RECORDING_CHILD_H_

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "installer/util/installer_constants.h"

namespace testing_support {

inline constexpr wchar_t kRecordingChildRecord[] = L"launched_with.txt";

namespace recording_child_internal {

inline base::FilePath OwnPath() {
  wchar_t module[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, module, MAX_PATH);
  return base::FilePath(std::wstring(module, length));
}

inline bool RunAsRecordingChildIfNamed() {
  const base::FilePath self = OwnPath();
  const std::wstring name = self.BaseName().value();
  if (_wcsicmp(name.c_str(), installer::kBrowserExe) != 0 &&
      _wcsicmp(name.c_str(), installer::kSetupExe) != 0) {
    return false;
  }
  const std::wstring line = ::GetCommandLineW();
  const base::FilePath partial = self.DirName().Append(L"launched_with.tmp");
  HANDLE file =
      ::CreateFileW(partial.value().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  if (file == INVALID_HANDLE_VALUE ||
      !::WriteFile(file, line.data(), static_cast<DWORD>(line.size() * sizeof(wchar_t)), &written,
                   nullptr)) {
    ::ExitProcess(99);
  }
  ::CloseHandle(file);
  // Renamed only once complete, so the test never reads half a record.
  ::MoveFileW(partial.value().c_str(),
              self.DirName().Append(kRecordingChildRecord).value().c_str());
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  UINT exit_code = 0;
  for (int i = 1; argv && i < argc; ++i) {
    if (wcsncmp(argv[i], L"--test-exit-code=", 17) == 0)
      exit_code = static_cast<UINT>(wcstoul(argv[i] + 17, nullptr, 0));
  }
  ::ExitProcess(exit_code);
  return true;
}

// Runs once per process, before main, in every executable that includes this header.
[[maybe_unused]] inline const bool g_is_recording_child = RunAsRecordingChildIfNamed();

}  // namespace recording_child_internal

// Copies the running test executable to `path` (named "vorelund.exe" or "setup.exe").
inline bool InstallRecordingChild(const base::FilePath& path) {
  return base::CopyFileToPath(recording_child_internal::OwnPath(), path);
}

// The argv that the child in `dir` was started with, waiting up to 20 s for its record;
// empty when none appeared.
inline std::vector<std::wstring> WaitForRecordedArgv(const base::FilePath& dir) {
  std::string bytes;
  const base::FilePath record = dir.Append(kRecordingChildRecord);
  for (int i = 0; i < 400 && !base::ReadFileToString(record, &bytes); ++i)
    base::PlatformThread::Sleep(base::TimeDelta::FromMilliseconds(50));
  std::vector<std::wstring> argv;
  if (bytes.empty())
    return argv;
  const std::wstring line(reinterpret_cast<const wchar_t*>(bytes.data()),
                          bytes.size() / sizeof(wchar_t));
  int argc = 0;
  wchar_t** parsed = ::CommandLineToArgvW(line.c_str(), &argc);
  for (int i = 0; parsed && i < argc; ++i)
    argv.emplace_back(parsed[i]);
  ::LocalFree(parsed);
  return argv;
}

}  // namespace testing_support

#endif  // TESTING_RECORDING_CHILD_H_

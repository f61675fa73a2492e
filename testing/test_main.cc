// The main() of every unit-test executable.

#include <windows.h>
#include <stdlib.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

#include "allocator/platform_services.h"
#include "base/command_line.h"
#include "base/metrics/platform_services.h"
#include "base/process/launch.h"
#include "testing/import_slot.h"

namespace {

// ctest runs large executables as shards through GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX.
// gtest has read them once the program starts; clearing them then keeps the child processes
// that tests start (a filter naming one child test) from sharding away their only test.
class ClearShardEnvironment : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest&) override {
    for (const char* name : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"}) {
      _putenv_s(name, "");
      ::SetEnvironmentVariableA(name, nullptr);
    }
  }
};

// gtest starts every death-test child with CreateProcessA while this process's standard error
// is captured. A start that Wine fails under load (ERROR_INTERNAL_ERROR, before the child ran
// any of its code) would end the whole test program through abort(), its message lost in the
// capture. The test programs send that call through the retry every other process start
// uses, and a start that still fails is told on the standard error the program began with.
using CreateProcessAFunction = decltype(&::CreateProcessA);
CreateProcessAFunction g_create_process_a = nullptr;
HANDLE g_first_stderr = nullptr;

BOOL WINAPI CreateProcessARetryingStartupFailure(
    LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD flags, LPVOID environment,
    LPCSTR directory, LPSTARTUPINFOA startup_info, LPPROCESS_INFORMATION process_info) {
  const bool started = base::CreateProcessRetryingStartupFailure([&] {
    return g_create_process_a(application, command_line, process_attributes, thread_attributes,
                              inherit_handles, flags, environment, directory, startup_info,
                              process_info) != FALSE;
  });
  if (!started && g_first_stderr) {
    const DWORD error = ::GetLastError();
    char line[96];
    const int length = wsprintfA(line, "CreateProcessA failed with error %lu\r\n", error);
    DWORD written = 0;
    ::WriteFile(g_first_stderr, line, static_cast<DWORD>(length), &written, nullptr);
    ::SetLastError(error);
  }
  return started ? TRUE : FALSE;
}

void RetryFailedProcessStarts() {
  ULONGLONG* slot = testing_support::FindImportSlot("kernel32.dll", "CreateProcessA");
  if (!slot)
    return;
  ::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_ERROR_HANDLE), ::GetCurrentProcess(),
                    &g_first_stderr, 0, FALSE, DUPLICATE_SAME_ACCESS);
  g_create_process_a = reinterpret_cast<CreateProcessAFunction>(*slot);
  testing_support::WriteImportSlot(
      slot, reinterpret_cast<ULONGLONG>(&CreateProcessARetryingStartupFailure));
}

}  // namespace

int main(int argc, char** argv) {
  // The services that the libraries above base install for it, and the process-wide command
  // line, as the program entry sets them up.
  slabwick::InstallPlatformServices();
  base::InstallMetricsPlatformServices();
  base::CommandLine::Init();
  RetryFailedProcessStarts();
  testing::InitGoogleMock(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new ClearShardEnvironment);
  return RUN_ALL_TESTS();
}

// The main() of every unit-test executable.

#include <windows.h>
#include <stdlib.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

#include "allocator/platform_services.h"
#include "base/command_line.h"
#include "base/metrics/platform_services.h"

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

}  // namespace

int main(int argc, char** argv) {
  // The services that the libraries above base install for it, and the process-wide command
  // line, as the program entry sets them up.
  slabwick::InstallPlatformServices();
  base::InstallMetricsPlatformServices();
  base::CommandLine::Init();
  testing::InitGoogleMock(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new ClearShardEnvironment);
  return RUN_ALL_TESTS();
}

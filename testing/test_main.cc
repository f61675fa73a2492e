// The main() of every unit-test executable.

#include "base/command_line.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

int main(int argc, char** argv) {
  // The process-wide command line, as the program entry creates it.
  base::CommandLine::Init();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}

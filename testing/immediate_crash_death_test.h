// Death tests of sites that end the process without a word. A CHECK ends it with the
// immediate crash (int3), whose exception code, EXCEPTION_BREAKPOINT (0x80000003), becomes
// the exit code the parent reads; a trap (__builtin_trap, ud2) gives
// STATUS_ILLEGAL_INSTRUCTION (0xC000001D); abort() exits with 3. Matching the code tells the
// expected end apart from any other crash (an access violation, an out-of-memory exception,
// a stack overflow) that an empty message pattern would accept as well.
//
//   EXPECT_IMMEDIATE_CRASH(command_line.HasSwitch("Flag"));
//   EXPECT_TRAP(RandInt(2, 1));
//   EXPECT_EXIT(StartAndCrash(), testing_support::DiedOfImmediateCrash, "about to crash");
//
// Header-only.

#ifndef TESTING_IMMEDIATE_CRASH_DEATH_TEST_H_
#define TESTING_IMMEDIATE_CRASH_DEATH_TEST_H_

#include <stdint.h>

#include "gtest/gtest.h"

namespace testing_support {

// Whether a death-test child ended with the immediate crash's exception code.
// (No <windows.h> here: its macros would rename members in the files that include this.)
inline bool DiedOfImmediateCrash(int exit_code) {
  return static_cast<uint32_t>(exit_code) == 0x80000003u;  // EXCEPTION_BREAKPOINT
}

// Whether a death-test child ended with a trap's exception code.
inline bool DiedOfTrap(int exit_code) {
  return static_cast<uint32_t>(exit_code) == 0xC000001Du;  // STATUS_ILLEGAL_INSTRUCTION
}

}  // namespace testing_support

// Expects `statement` to end the process with the immediate crash. A CHECK prints nothing,
// so the exit code is all there is to match.
#define EXPECT_IMMEDIATE_CRASH(statement) \
  EXPECT_EXIT(statement, ::testing_support::DiedOfImmediateCrash, "")

// Expects `statement` to end the process with a trap.
#define EXPECT_TRAP(statement) EXPECT_EXIT(statement, ::testing_support::DiedOfTrap, "")

// Expects `statement` to end the process through abort() (exit code 3).
#define EXPECT_ABORT(statement) EXPECT_EXIT(statement, ::testing::ExitedWithCode(3), "")

#endif  // TESTING_IMMEDIATE_CRASH_DEATH_TEST_H_

/*
 * Checks how the Dovi entry functions dispatch through an installed DoviEntryPoints table. An
 * entry is called only when the table's size field covers all of it, and a table without the entry
 * answers kResultUnimplemented. An all-zero table stops the process, and the layer's own table
 * creates, triggers, arms and closes traps. Each test installs its table through
 * test::ScopedEntryPoints for the test's scope.
 */
#include "ipc/pipes/entry_points.h"

#include "gtest/gtest.h"

#include "ipc/pipes/test/entry_points_override.h"

namespace dovi {
namespace {

int g_arm_calls = 0;

// Stands in for the ArmTrap entry: it counts its calls, checks that the trap and count were passed
// through unchanged, and returns 42 so the test can tell that it ran.
pexa::Result CountingArmTrap(uint64_t trap, const void*, uint32_t* count, DoviTrapEvent*) {
  ++g_arm_calls;
  EXPECT_EQ(77u, trap);
  EXPECT_EQ(1u, *count);
  return 42;
}

TEST(DoviEntryPointsTest, ArmTrapIsUsedOnlyWhenTheTableHoldsAllOfIt) {
  struct Case {
    uint32_t size;
    pexa::Result expected;
    int calls;
  };
  // The entry's eight bytes start at 256: a table of 257 to 263 bytes holds only part of it.
  const Case cases[] = {{8, 12, 0}, {256, 12, 0}, {257, 12, 0}, {263, 12, 0}, {264, 42, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The size field is set first so that every other entry starts at zero, then it is overwritten
    // with the case's size, so only the declared size decides whether ArmTrap is reachable.
    DoviEntryPoints table = {sizeof(DoviEntryPoints)};
    table.ArmTrap = &CountingArmTrap;
    table.size = c.size;
    test::ScopedEntryPoints scope(table);
    g_arm_calls = 0;
    uint32_t count = 1;
    DoviTrapEvent event = {sizeof(event)};
    EXPECT_EQ(c.expected, DoviArmTrap(77, nullptr, &count, &event));
    EXPECT_EQ(c.calls, g_arm_calls);
  }
}

TEST(DoviEntryPointsTest, ATableWithoutAnEntryAnswersUnimplemented) {
  DoviEntryPoints table = {sizeof(DoviEntryPoints)};
  test::ScopedEntryPoints scope(table);
  uint32_t count = 1;
  DoviTrapEvent event = {sizeof(event)};
  EXPECT_EQ(pexa::kResultUnimplemented, DoviArmTrap(77, nullptr, &count, &event));
  EXPECT_EQ(pexa::kResultUnimplemented, DoviClose(77));
}

using DoviEntryPointsDeathTest = ::testing::Test;

TEST_F(DoviEntryPointsDeathTest, AnUninitializedLayerStopsTheProcess) {
  // An all-zero table, size included, is what the layer treats as not initialized.
  test::ScopedEntryPoints scope(DoviEntryPoints{});
  uint32_t count = 1;
  DoviTrapEvent event = {sizeof(event)};
  EXPECT_DEATH(DoviArmTrap(77, nullptr, &count, &event),
               "Dovi has not been initialized in this process. You must call "
               "dovi::core::Init\\(\\) as an embedder.");
}

TEST(DoviEntryPointsTest, TheLayersOwnTableManagesTraps) {
  test::ScopedEntryPoints scope;
  EXPECT_EQ(sizeof(DoviEntryPoints), GetDoviEntryPoints().size);
  uint64_t trap = 0;
  EXPECT_EQ(pexa::kResultInvalidArgument, DoviCreateTrap(nullptr, nullptr, &trap));
  ASSERT_EQ(pexa::kResultOk, DoviCreateTrap([](const DoviTrapEvent*) {}, nullptr, &trap));
  // Adding and then removing the trigger with context 3 leaves the trap with none, so arming it
  // below answers kResultNotFound.
  EXPECT_EQ(pexa::kResultOk, DoviAddTrigger(trap, 1, kDoviSignalReadable, 3, nullptr));
  EXPECT_EQ(pexa::kResultOk, DoviRemoveTrigger(trap, 3, nullptr));
  uint32_t count = 1;
  DoviTrapEvent event = {sizeof(event)};
  EXPECT_EQ(pexa::kResultNotFound, DoviArmTrap(trap, nullptr, &count, &event));
  // Only traps are traps.
  EXPECT_EQ(pexa::kResultInvalidArgument, DoviArmTrap(0, nullptr, &count, &event));
  EXPECT_EQ(pexa::kResultOk, DoviClose(trap));
}

}  // namespace
}  // namespace dovi

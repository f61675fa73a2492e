#include "testing/scoped_registry_override.h"

#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "gtest/gtest.h"

#include "base/win/registry.h"

namespace installer {
namespace {

// A death test's child runs the test again from its start, so it makes the same override
// while the parent's is in place (as does a second run of the executable in the same prefix).
// Neither may delete the other's keys.
TEST(ScopedRegistryOverrideTest, AnotherProcessWithTheSameNameLeavesTheKeysAlone) {
  std::optional<testing_support::ScopedRegistryOverride> registry;
  registry.emplace(L"SameNameInTwoProcesses");
  ASSERT_TRUE(registry->ok());
  base::RegistryKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_CURRENT_USER, L"Software\\Vorelund", KEY_ALL_ACCESS));
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"kept", L"yes"));

  EXPECT_EXIT(
      {
        registry.reset();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");

  std::wstring value;
  EXPECT_EQ(ERROR_SUCCESS, key.ReadValue(L"kept", &value));
  EXPECT_EQ(L"yes", value);
}

}  // namespace
}  // namespace installer

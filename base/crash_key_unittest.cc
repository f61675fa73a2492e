#include "base/crash_key.h"

#include <memory>
#include <string>

#include "crash/client/crash_key_implementation.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Counts calls and its own destruction, to see what the wrappers forward.
class CountingImplementation : public snagwell::CrashKeyImplementation {
 public:
  explicit CountingImplementation(bool* destroyed) : destroyed_(destroyed) {}
  ~CountingImplementation() override { *destroyed_ = true; }
  void SetCrashKeyString(snagwell::CrashKeyString* key, std::string_view value) override {
    ++sets;
    snagwell::CrashKeyImplementation::SetCrashKeyString(key, value);
  }
  void ClearCrashKey(snagwell::CrashKeyString* key) override {
    ++clears;
    snagwell::CrashKeyImplementation::ClearCrashKey(key);
  }
  bool Get(const char* name, std::string* value) {
    return snagwell::GetCrashKeyValue(name, value);
  }

  int sets = 0;
  int clears = 0;

 private:
  bool* destroyed_;
};

class CrashKeyTest : public testing::Test {
 protected:
  void TearDown() override { SetCrashKeyImplementation(nullptr); }
};

TEST_F(CrashKeyTest, WithoutImplementationEverythingIsANoOp) {
  SetCrashKeyImplementation(nullptr);
  EXPECT_EQ(nullptr, AllocateCrashKey("k", 32));
  SetCrashKeyValue(nullptr, "v");
  ClearCrashKeyValue(nullptr);
  ScopedCrashKey scoped(nullptr, "v");
}

TEST_F(CrashKeyTest, WrappersForwardAndSkipNullKeys) {
  bool destroyed = false;
  auto owned = std::make_unique<CountingImplementation>(&destroyed);
  CountingImplementation* implementation = owned.get();
  SetCrashKeyImplementation(std::move(owned));

  CrashKey key = AllocateCrashKey("ptype", 64);
  ASSERT_NE(nullptr, key);
  SetCrashKeyValue(key, "snagwell-handler");
  std::string value;
  ASSERT_TRUE(implementation->Get("ptype", &value));
  EXPECT_EQ("snagwell-handler", value);
  ClearCrashKeyValue(key);
  EXPECT_FALSE(implementation->Get("ptype", &value));

  SetCrashKeyValue(nullptr, "ignored");
  ClearCrashKeyValue(nullptr);
  EXPECT_EQ(1, implementation->sets);
  EXPECT_EQ(1, implementation->clears);

  {
    ScopedCrashKey scoped(key, "during");
    ASSERT_TRUE(implementation->Get("ptype", &value));
    EXPECT_EQ("during", value);
  }
  EXPECT_FALSE(implementation->Get("ptype", &value));

  // Installing another implementation destroys the previous one.
  bool second_destroyed = false;
  SetCrashKeyImplementation(std::make_unique<CountingImplementation>(&second_destroyed));
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(second_destroyed);
}

}  // namespace
}  // namespace base

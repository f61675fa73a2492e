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
  snagwell::CrashKeyString* AllocateCrashKeyString(const char* name,
                                                   uint32_t size_class) override {
    return store_.AllocateCrashKeyString(name, size_class);
  }
  void SetCrashKeyString(snagwell::CrashKeyString* key, std::string_view value) override {
    ++sets;
    store_.SetCrashKeyString(key, value);
  }
  void ClearCrashKey(snagwell::CrashKeyString* key) override {
    ++clears;
    store_.ClearCrashKey(key);
  }
  bool Get(const char* name, std::string* value) { return store_.GetReportedValue(name, value); }

  int sets = 0;
  int clears = 0;

 private:
  bool* destroyed_;
  snagwell::CrashKeyStore store_;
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

TEST(CrashKeyStoreTest, SizeClassesAndCutValues) {
  snagwell::CrashKeyStore store;
  for (uint32_t invalid : {0u, 1u, 31u, 33u, 128u, 512u, 2048u})
    EXPECT_EQ(nullptr, store.AllocateCrashKeyString("bad", invalid)) << invalid;
  EXPECT_EQ(nullptr, store.AllocateCrashKeyString(nullptr, 32));

  for (uint32_t size_class : {32u, 64u, 256u, 1024u}) {
    snagwell::CrashKeyString* key = store.AllocateCrashKeyString("key", size_class);
    ASSERT_NE(nullptr, key);
    std::string value;
    EXPECT_FALSE(store.GetReportedValue("key", &value));  // New keys are not reported.
    const std::string long_value(size_class + 10, 'x');
    store.SetCrashKeyString(key, long_value);
    ASSERT_TRUE(store.GetReportedValue("key", &value));
    EXPECT_EQ(long_value.substr(0, size_class), value);
    store.SetCrashKeyString(key, "short");
    ASSERT_TRUE(store.GetReportedValue("key", &value));
    EXPECT_EQ("short", value);
    store.ClearCrashKey(key);
    EXPECT_FALSE(store.GetReportedValue("key", &value));
  }
}

}  // namespace
}  // namespace base

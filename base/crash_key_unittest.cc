#include "base/crash_key.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "testing/child_process_checks.h"
#include "testing/recording_crash_keys.h"

namespace base {
namespace {

// A store of its own that counts calls and its own destruction, to see what the wrappers
// forward.
class CountingImplementation : public CrashKeyImplementation {
 public:
  explicit CountingImplementation(bool* destroyed) : destroyed_(destroyed) {}
  ~CountingImplementation() override {
    *destroyed_ = true;
    for (CrashKeyString* key : keys_)
      delete key;
  }
  CrashKeyString* Allocate(const char* name, uint32_t size_class) override {
    if (!name ||
        (size_class != 32 && size_class != 64 && size_class != 256 && size_class != 1024)) {
      return nullptr;
    }
    keys_.push_back(new CrashKeyString{name, size_class});
    return keys_.back();
  }
  void SetCrashKeyString(CrashKeyString* key, std::string_view value) override {
    ++sets;
    values_[key->name] = std::string(value.substr(0, key->size_class));
  }
  void ClearCrashKey(CrashKeyString* key) override {
    ++clears;
    values_.erase(key->name);
  }
  void OutputCrashKeysToStream(std::ostream&) override {}
  bool Get(const char* name, std::string* value) {
    auto it = values_.find(name);
    if (it == values_.end())
      return false;
    *value = it->second;
    return true;
  }

  int sets = 0;
  int clears = 0;

 private:
  bool* destroyed_;
  std::vector<CrashKeyString*> keys_;
  std::map<std::string, std::string> values_;
};

// Each test replaces the process's crash-key store, which would destroy the store installed
// before with the keys that code keeps in statics and the recorder other tests hold: the
// checks run in a child process.
using testing_support::ExpectChecksInChildProcess;

TEST(CrashKeyDeathTest, WithoutImplementationEverythingIsANoOp) {
  ExpectChecksInChildProcess([] {
    SetCrashKeyImplementation(nullptr);
    EXPECT_EQ(nullptr, AllocateCrashKey("k", 32));
    SetCrashKeyValue(nullptr, "v");
    ClearCrashKeyValue(nullptr);
    ScopedCrashKey scoped(nullptr, "v");
  });
}

TEST(CrashKeyDeathTest, WrappersForwardAndSkipNullKeys) {
  ExpectChecksInChildProcess([] {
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
  });
}

// Tests that watch crash-key values share one recording implementation; after a test replaced
// it (destroying it), the next one to ask gets a live one installed again.
TEST(CrashKeyDeathTest, RecordingKeysAreInstalledAgainAfterBeingReplaced) {
  ExpectChecksInChildProcess([] {
    testing_support::RecordingCrashKeys::Get();
    CrashKey key = AllocateCrashKey("recorded", 32);
    ASSERT_NE(nullptr, key);
    SetCrashKeyImplementation(nullptr);

    testing_support::RecordingCrashKeys& keys = testing_support::RecordingCrashKeys::Get();
    SetCrashKeyValue(key, "after");
    EXPECT_EQ(std::vector<std::string>{"after"}, keys.Take("recorded"));
  });
}

}  // namespace
}  // namespace base

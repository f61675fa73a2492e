// RecordingCrashKeys: the process's crash-key implementation for tests that check which values a
// crash key took. Installed on first use and never replaced (replacing the implementation would
// free the keys that code keeps in statics), so call Get() before the code under test allocates
// keys.
//
//   testing_support::RecordingCrashKeys& keys = testing_support::RecordingCrashKeys::Get();
//   ... code that sets "BadHistogramArgs-validity" ...
//   EXPECT_EQ(std::vector<std::string>{"RangeSwapped"}, keys.Take("BadHistogramArgs-validity"));
//
// Header-only; thread-safe.

#ifndef TESTING_RECORDING_CRASH_KEYS_H_
#define TESTING_RECORDING_CRASH_KEYS_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crash_key.h"
#include "crash/client/crash_key_implementation.h"

namespace testing_support {

class RecordingCrashKeys : public snagwell::CrashKeyImplementation {
 public:
  static RecordingCrashKeys& Get() {
    static RecordingCrashKeys* const keys = [] {
      auto owned = std::make_unique<RecordingCrashKeys>();
      RecordingCrashKeys* raw = owned.get();
      base::SetCrashKeyImplementation(std::move(owned));
      return raw;
    }();
    return *keys;
  }

  void SetCrashKeyString(base::CrashKeyString* key, std::string_view value) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      sets_.emplace_back(key->name, std::string(value));
    }
    snagwell::CrashKeyImplementation::SetCrashKeyString(key, value);
  }

  // The values `name` was set to since the last Take (of any name); forgets all sets.
  std::vector<std::string> Take(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> values;
    for (const auto& set : sets_) {
      if (set.first == name)
        values.push_back(set.second);
    }
    sets_.clear();
    return values;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> sets_;
};

}  // namespace testing_support

#endif  // TESTING_RECORDING_CRASH_KEYS_H_

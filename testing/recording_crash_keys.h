// RecordingCrashKeys: the process's crash-key implementation for tests that check which values a
// crash key took. Get() installs one on first use, and again after a test installed another
// implementation (which destroyed this one); keys allocated before stay valid, as keys are not
// owned by the implementation. Call Get() before the code under test allocates keys.
//
//   testing_support::RecordingCrashKeys& keys = testing_support::RecordingCrashKeys::Get();
//   ... code that sets "BadHistogramArgs-validity" ...
//   EXPECT_EQ(std::vector<std::string>{"RangeSwapped"}, keys.Take("BadHistogramArgs-validity"));
//
// Header-only; thread-safe.

#ifndef TESTING_RECORDING_CRASH_KEYS_H_
#define TESTING_RECORDING_CRASH_KEYS_H_

#include <atomic>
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
    static std::mutex installing;
    std::lock_guard<std::mutex> hold(installing);
    if (!Installed()) {
      auto owned = std::make_unique<RecordingCrashKeys>();
      Installed() = owned.get();
      base::SetCrashKeyImplementation(std::move(owned));
    }
    return *Installed().load();
  }

  ~RecordingCrashKeys() override {
    if (Installed().load() == this)
      Installed() = nullptr;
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
  // The live installed instance, or null once it was replaced.
  static std::atomic<RecordingCrashKeys*>& Installed() {
    static std::atomic<RecordingCrashKeys*> installed{nullptr};
    return installed;
  }

  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> sets_;
};

}  // namespace testing_support

#endif  // TESTING_RECORDING_CRASH_KEYS_H_

// The process-wide crash-key store: named text slots of fixed capacity whose reported bytes
// are copied into crash reports.
//
// Crash reporting creates one store during its crash-key set-up and hands it to
// base::SetCrashKeyImplementation(); the platform library's crash-key wrappers
// (base/crash_key.h) then allocate, set and clear keys through it. Keys are allocated once
// and live until the process ends. Allocation is thread-safe; setting and clearing one key
// from two threads at once gives one of the two values.

#ifndef CRASH_CLIENT_CRASH_KEY_IMPLEMENTATION_H_
#define CRASH_CLIENT_CRASH_KEY_IMPLEMENTATION_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace snagwell {

// One crash key: its name, its capacity (the size class) and its reported value.
struct CrashKeyString {
  const char* name = nullptr;  // Kept by pointer.
  uint32_t size_class = 0;     // 32, 64, 256 or 1024 bytes.
  uint32_t reported_size = 0;  // Bytes of `value` that crash reports carry.
  std::unique_ptr<char[]> value;
};

// The three operations the platform library's crash-key wrappers call.
class CrashKeyImplementation {
 public:
  virtual ~CrashKeyImplementation() = default;
  // A new, empty, unreported key holding at most `size_class` bytes (32, 64, 256 or 1024);
  // null for any other size class. `name` is kept by pointer.
  virtual CrashKeyString* AllocateCrashKeyString(const char* name, uint32_t size_class) = 0;
  // Copies at most the key's capacity of `value` into it and reports that many bytes; a
  // longer value is cut, not rejected.
  virtual void SetCrashKeyString(CrashKeyString* key, std::string_view value) = 0;
  // Takes the key out of crash reports (reported size 0).
  virtual void ClearCrashKey(CrashKeyString* key) = 0;
};

// The in-process store: keys live in this object and are listed for the report writer.
class CrashKeyStore : public CrashKeyImplementation {
 public:
  CrashKeyStore() = default;
  ~CrashKeyStore() override = default;
  CrashKeyStore(const CrashKeyStore&) = delete;
  CrashKeyStore& operator=(const CrashKeyStore&) = delete;

  CrashKeyString* AllocateCrashKeyString(const char* name, uint32_t size_class) override;
  void SetCrashKeyString(CrashKeyString* key, std::string_view value) override;
  void ClearCrashKey(CrashKeyString* key) override;

  // The reported value of the first key named `name` that is reported, or nothing (false).
  bool GetReportedValue(std::string_view name, std::string* value) const;

 private:
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<CrashKeyString>> keys_;
};

}  // namespace snagwell

#endif  // CRASH_CLIENT_CRASH_KEY_IMPLEMENTATION_H_

// Crash keys as seen by the platform library: named text slots copied into crash reports.
//
// The storage belongs to crash reporting, the library above this one: it implements
// CrashKeyImplementation over its annotations and installs it once during start-up with
// SetCrashKeyImplementation() (snagwell::InitializeCrashKeys). Until then every operation here
// is a no-op and AllocateCrashKey() returns null, so a key allocated that early stays null for
// the run.
// The implementation is held in one atomic word, written during start-up on the main thread;
// the one installed last is never destroyed.
//
//   static base::CrashKey key = base::AllocateCrashKey("ptype", 64);
//   base::SetCrashKeyValue(key, "snagwell-handler");

#ifndef BASE_CRASH_KEY_H_
#define BASE_CRASH_KEY_H_

#include <stdint.h>

#include <memory>
#include <ostream>
#include <string_view>

namespace base {

// The head of every crash key: its name (kept by pointer) and its size class. The installed
// implementation allocates keys of its own type that begin with this record.
struct CrashKeyString {
  const char* name;
  uint32_t size_class;
};

// A crash-key handle; null stands for no key.
using CrashKey = CrashKeyString*;

// The process's crash-key store, implemented by crash reporting.
class CrashKeyImplementation {
 public:
  CrashKeyImplementation() = default;
  CrashKeyImplementation(const CrashKeyImplementation&) = delete;
  CrashKeyImplementation& operator=(const CrashKeyImplementation&) = delete;
  virtual ~CrashKeyImplementation() = default;

  // A new key of `size_class` bytes (32, 64, 256 or 1024) without a value; null for any other
  // size class or a null name. `name` is kept by pointer.
  virtual CrashKeyString* Allocate(const char* name, uint32_t size_class) = 0;
  // Sets the key's value, cut to its capacity.
  virtual void SetCrashKeyString(CrashKeyString* key, std::string_view value) = 0;
  // Leaves the key without a value.
  virtual void ClearCrashKey(CrashKeyString* key) = 0;
  virtual void OutputCrashKeysToStream(std::ostream& out) = 0;
};

// Destroys the previously installed implementation, if any, and installs `implementation`.
void SetCrashKeyImplementation(std::unique_ptr<CrashKeyImplementation> implementation);

// A new key named `name` (kept by pointer) of `size_class` bytes (32, 64, 256 or 1024); null
// when no implementation is installed or the size class is invalid.
CrashKey AllocateCrashKey(const char* name, uint32_t size_class);
// Sets the key's value (cut to its capacity); nothing for a null key or no implementation.
void SetCrashKeyValue(CrashKey key, std::string_view value);
// Takes the key out of crash reports; nothing for a null key or no implementation.
void ClearCrashKeyValue(CrashKey key);

// Sets a key for the duration of a scope and clears it at the end.
class ScopedCrashKey {
 public:
  ScopedCrashKey(CrashKey key, std::string_view value);
  ~ScopedCrashKey();
  ScopedCrashKey(const ScopedCrashKey&) = delete;
  ScopedCrashKey& operator=(const ScopedCrashKey&) = delete;

 private:
  CrashKey key_;
};

}  // namespace base

#endif  // BASE_CRASH_KEY_H_

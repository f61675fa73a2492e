// File: crash/client/crash_key_implementation.h
//
// Crash keys: string annotations of a fixed capacity (32, 64, 256 or 1024 bytes) that the
// platform library's crash-key wrappers (base/crash_key.h) allocate, set and clear through
// the one installed CrashKeyImplementation. Set keys are linked into the process's
// annotation list, where a crash handler finds them from outside through the library-info
// record. Also here: the switch keys that record the process's command line.
//
//   snagwell::InitializeCrashKeys();               // setup's start-up, once
//   snagwell::SetSwitchesFromCommandLine(*base::CommandLine::ForCurrentProcess(), nullptr);
//
// Keys are never freed. Allocation may run on any thread; setting one key from two threads
// at once leaves one of the values (or a mix a reader may see). The switch keys are set from
// the setup driver's single thread.

#ifndef CRASH_CLIENT_CRASH_KEY_IMPLEMENTATION_H_
#define CRASH_CLIENT_CRASH_KEY_IMPLEMENTATION_H_

#include <stddef.h>
#include <stdint.h>

#include <ostream>
#include <string>
#include <string_view>

#include "base/crash_key.h"
#include "crash/client/annotation.h"

namespace base {
class CommandLine;
}

namespace snagwell {

// One crash key: the platform library's head (its name and size class), then a string
// annotation of that capacity whose buffer follows it directly.
struct CrashKeyString : base::CrashKeyString {
  CrashKeyString(const char* key_name, uint32_t key_size_class, char* buffer)
      : base::CrashKeyString{key_name, key_size_class},
        annotation(Annotation::Type::kString, key_name, buffer) {}

  Annotation annotation;
};

// The process's crash-key store over annotations: the platform library's
// base::CrashKeyImplementation, installed by InitializeCrashKeys. Its operations stay
// overridable so that tests can watch what the wrappers forward.
class CrashKeyImplementation : public base::CrashKeyImplementation {
 public:
  CrashKeyImplementation() = default;
  ~CrashKeyImplementation() override = default;

  // A new key of `size_class` bytes (32, 64, 256 or 1024) with a zeroed value, not yet in
  // the annotation list; null for any other size class or a null name. `name` is kept by
  // pointer.
  CrashKeyString* Allocate(const char* name, uint32_t size_class) override;
  // Copies at most the key's capacity of `value` (a longer value is cut, possibly inside a
  // UTF-8 character; no NUL is written) and links the key into the annotation list.
  void SetCrashKeyString(base::CrashKeyString* key, std::string_view value) override;
  // Leaves the key without a value (size 0); it stays in the list.
  void ClearCrashKey(base::CrashKeyString* key) override;
  // Writes only a notice: dumping keys from a live process is not thread-safe.
  void OutputCrashKeysToStream(std::ostream& out) override;
};

// Creates the process's annotation list and installs a new CrashKeyImplementation. Called
// once during start-up, before any other thread sets an annotation.
void InitializeCrashKeys();

// Records the arguments after the program name in the switch keys: "num-switches" (the
// argument count as decimal text, cut to 4 bytes) and "switch-1", "switch-2", ... (64 bytes
// each, in argument order). `skip` (may be null) drops the UTF-8 arguments it returns true
// for. Keys left over from an earlier, longer command line are cleared.
using SwitchFilter = bool (*)(const std::string& argument);
void SetSwitchesFromCommandLine(const base::CommandLine& command_line, SwitchFilter skip);

// The value of the newest annotation-list crash key named `name`, when it has one.
bool GetCrashKeyValue(std::string_view name, std::string* value);

}  // namespace snagwell

#endif  // CRASH_CLIENT_CRASH_KEY_IMPLEMENTATION_H_

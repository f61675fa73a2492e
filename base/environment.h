// Environment: reading and changing the process's environment variables. Names and values
// cross this interface as UTF-8 and are converted to UTF-16 for Windows.
//
//   std::unique_ptr<base::Environment> env = base::Environment::Create();
//   if (std::optional<std::string> value = env->GetVar("BRELTO_HEADLESS")) ...
//
// The functions act on the process-wide environment block without a lock of their own:
// callers that change variables while other threads read them must serialise.

#ifndef BASE_ENVIRONMENT_H_
#define BASE_ENVIRONMENT_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {

class Environment {
 public:
  // An Environment working on the process's own environment.
  static std::unique_ptr<Environment> Create();

  virtual ~Environment();

  // The value of `name`, or none when it is unset, set to the empty text, or 32767 or more
  // characters long. When `name` is not found and begins with an ASCII letter, the name is
  // tried once more in the other letter case as a whole (all upper or all lower).
  virtual std::optional<std::string> GetVar(std::string_view name) = 0;
  // Sets `name` to `value`; false (with the system error as last error) on failure.
  virtual bool SetVar(std::string_view name, const std::string& value) = 0;
  // Removes `name`; false (with the system error as last error) on failure.
  virtual bool UnSetVar(std::string_view name) = 0;

  // Whether GetVar(name) gives a value.
  bool HasVar(std::string_view name);
};

}  // namespace base

#endif  // BASE_ENVIRONMENT_H_

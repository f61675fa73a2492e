// ScopedEnvironmentVariable: sets (or, with a null value, removes) one variable of this
// process's environment for a scope and puts back the earlier value or absence at its end,
// also when the test returns early on a failed assertion. Later tests of the process and the
// child processes it starts never see the test's value. Test-only; not thread-safe.

#ifndef TESTING_SCOPED_ENVIRONMENT_VARIABLE_H_
#define TESTING_SCOPED_ENVIRONMENT_VARIABLE_H_

#include <windows.h>

#include <optional>
#include <string>

namespace testing_support {

class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    std::wstring buffer(32767, L'\0');
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(name, buffer.data(), 32767);
    if (length > 0 && length < 32767)
      saved_ = buffer.substr(0, length);
    else if (length == 0 && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND)
      saved_ = std::wstring();  // Set, but empty.
    ok_ = ::SetEnvironmentVariableW(name, value) != FALSE;
  }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;
  ~ScopedEnvironmentVariable() {
    ::SetEnvironmentVariableW(name_.c_str(), saved_ ? saved_->c_str() : nullptr);
  }

  // Whether the value was set (or the variable removed).
  bool ok() const { return ok_; }

 private:
  const std::wstring name_;
  std::optional<std::wstring> saved_;
  bool ok_ = false;
};

}  // namespace testing_support

#endif  // TESTING_SCOPED_ENVIRONMENT_VARIABLE_H_

#include "base/environment.h"

#include <windows.h>

#include <vector>

#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"

namespace base {

namespace {

// The largest value GetEnvironmentVariableW can return, terminator included.
constexpr DWORD kMaxValueLength = 32767;

class EnvironmentImpl : public Environment {
 public:
  std::optional<std::string> GetVar(std::string_view name) override {
    if (std::optional<std::string> value = GetVarImpl(name))
      return value;
    // Windows names are case-insensitive, but callers may have been written against a
    // case-sensitive environment: retry once in the other case.
    if (name.empty())
      return std::nullopt;
    const char first = name.front();
    if (first >= 'a' && first <= 'z')
      return GetVarImpl(ToUpperAscii(name));
    if (first >= 'A' && first <= 'Z')
      return GetVarImpl(ToLowerAscii(name));
    return std::nullopt;
  }

  bool SetVar(std::string_view name, const std::string& value) override {
    return !!::SetEnvironmentVariableW(UTF8ToWide(name).c_str(), UTF8ToWide(value).c_str());
  }

  bool UnSetVar(std::string_view name) override {
    return !!::SetEnvironmentVariableW(UTF8ToWide(name).c_str(), nullptr);
  }

 private:
  static std::optional<std::string> GetVarImpl(std::string_view name) {
    const std::wstring wide_name = UTF8ToWide(name);
    std::vector<wchar_t> buffer(kMaxValueLength);
    const DWORD length =
        ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), kMaxValueLength);
    // 0: unset or empty. kMaxValueLength and above: the value does not fit, which only a
    // value of 32767 or more characters can cause.
    if (length == 0 || length >= kMaxValueLength)
      return std::nullopt;
    return WideToUTF8(std::wstring_view(buffer.data(), length));
  }
};

}  // namespace

Environment::~Environment() = default;

// static
std::unique_ptr<Environment> Environment::Create() {
  return std::make_unique<EnvironmentImpl>();
}

bool Environment::HasVar(std::string_view name) {
  return GetVar(name).has_value();
}

}  // namespace base

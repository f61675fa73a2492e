/*
 * Tests Environment against the Windows environment block itself. Values written through it must
 * read back as the same UTF-8 and appear to the system as UTF-16. A failing write must leave a
 * system error, and empty values must read as unset. Look-ups must also find a variable whose name
 * differs only in case. ScopedSystemVar writes and removes variables with the raw system call, so
 * the reading tests do not depend on SetVar.
 */
#include "base/environment.h"

#include <windows.h>

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

// Sets a variable through the system for the scope's lifetime.
class ScopedSystemVar {
 public:
  ScopedSystemVar(const wchar_t* name, const std::wstring& value) : name_(name) {
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedSystemVar() { ::SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

TEST(EnvironmentTest, SetGetAndUnsetRoundTripUtf8) {
  std::unique_ptr<Environment> env = Environment::Create();
  // The trailing escapes are a two-byte and a three-byte UTF-8 sequence, each expected below as
  // one wchar_t.
  const std::string value = "C:\\Programme\\Vorelund \xC3\xA9\xE2\x82\xAC";
  ASSERT_TRUE(env->SetVar("BRELTO_ENV_TEST", value));
  EXPECT_EQ(value, env->GetVar("BRELTO_ENV_TEST"));
  EXPECT_TRUE(env->HasVar("BRELTO_ENV_TEST"));
  // What Windows sees is the UTF-16 form.
  wchar_t buffer[64] = {};
  // The stored value is 24 characters, which fits the 64-wide buffer, so the call returns 24; 0
  // would mean the variable is missing.
  ASSERT_GT(::GetEnvironmentVariableW(L"BRELTO_ENV_TEST", buffer, 64), 0u);
  EXPECT_EQ(std::wstring(L"C:\\Programme\\Vorelund \u00E9\u20AC"), buffer);

  ASSERT_TRUE(env->UnSetVar("BRELTO_ENV_TEST"));
  EXPECT_EQ(std::nullopt, env->GetVar("BRELTO_ENV_TEST"));
  EXPECT_FALSE(env->HasVar("BRELTO_ENV_TEST"));
}

TEST(EnvironmentTest, SetVarFailureReportsTheSystemError) {
  std::unique_ptr<Environment> env = Environment::Create();
  // A name with "=" after its first character is refused by the system.
  ::SetLastError(0);
  EXPECT_FALSE(env->SetVar("BAD=NAME", "x"));
  // The last error was cleared just before, so a nonzero value can only come from the failed
  // SetVar.
  EXPECT_NE(0u, ::GetLastError());
}

TEST(EnvironmentTest, EmptyValuesReadAsUnset) {
  std::unique_ptr<Environment> env = Environment::Create();
  struct Case {
    const char* what;
    std::wstring value;
    bool has_value;
  } cases[] = {
      {"empty", L"", false},
      {"one character", L"x", true},
      // The longest value the system stores.
      {"32766 characters", std::wstring(32766, L'v'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // For 32766 characters the system returns a length of 32766, just under kMaxValueLength, so
    // GetVarImpl accepts it; the empty value returns 0 and reads as unset.
    ScopedSystemVar var(L"BRELTO_ENV_LEN", c.value);
    std::optional<std::string> value = env->GetVar("BRELTO_ENV_LEN");
    EXPECT_EQ(c.has_value, value.has_value());
    EXPECT_EQ(c.has_value, env->HasVar("BRELTO_ENV_LEN"));
    if (value) {
      // The value is all ASCII, so the UTF-8 byte count equals the UTF-16 length.
      EXPECT_EQ(c.value.size(), value->size());
    }
  }
}

TEST(EnvironmentTest, NamesMatchWithoutRegardToCase) {
  std::unique_ptr<Environment> env = Environment::Create();
  ScopedSystemVar var(L"BRELTO_MIXED_case", L"value");
  EXPECT_EQ("value", env->GetVar("brelto_mixed_case"));
  EXPECT_EQ("value", env->GetVar("BRELTO_MIXED_CASE"));
  EXPECT_EQ(std::nullopt, env->GetVar("brelto_absent_name"));
  // A leading digit starts no case retry, and neither does an empty name.
  EXPECT_EQ(std::nullopt, env->GetVar("1_BRELTO_ABSENT"));
  EXPECT_EQ(std::nullopt, env->GetVar(""));
}

}  // namespace
}  // namespace base

/*
 * Tests the win_util helpers against real system state and fakes. A fake property store counts
 * SetValue and Commit calls. A registry override and a temporary directory keep the Run-key and
 * library-planting tests away from the real user profile and shared folders. An injected version
 * record reports a home edition, and a death test confirms that the runtime handlers crash. Tests
 * that change the current directory or PATH restore them before checking results.
 */
#include "base/win/win_util.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/win/registry.h"
#include "base/win/windows_version.h"
#include "testing/fake_property_store.h"
#include "testing/immediate_crash_death_test.h"
#include "testing/scoped_registry_override.h"
#include "testing/scoped_temp_dir.h"

namespace base {
namespace {

TEST(WinUtilTest, GuidToString) {
  struct Case {
    GUID guid;
    const wchar_t* expected;
  } cases[] = {
      {GUID{}, L"{00000000-0000-0000-0000-000000000000}"},
      {{0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}},
       L"{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}"},
      {{0x0000000A, 0x000B, 0x000C, {0, 1, 2, 3, 4, 5, 6, 0xFF}},
       L"{0000000A-000B-000C-0001-0203040506FF}"},
      {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       L"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
  };
  // Each field is zero-padded to its full width, as the third case shows with 0x0000000A printing
  // as 0000000A, and every result is 38 characters long.
  for (const Case& c : cases) {
    std::wstring text = GuidToString(c.guid);
    EXPECT_EQ(c.expected, text);
    EXPECT_EQ(38u, text.size());
  }
}

TEST(WinUtilTest, CurrentUserSidString) {
  std::wstring sid;
  ASSERT_TRUE(GetCurrentUserSidString(&sid));
  // rfind starting at position 0 can only match a prefix, so a result of 0 means the text starts
  // with S-1-5-.
  EXPECT_EQ(0u, sid.rfind(L"S-1-5-", 0)) << sid;
}

// What SetValue answers decides whether Commit runs and what the writer reports.
TEST(WinUtilTest, PropertyWritersCommitOnlyAfterExactSuccess) {
  struct Case {
    HRESULT set_value;
    HRESULT commit;
    bool expected_result;
    int expected_commits;
  } cases[] = {
      {S_OK, S_OK, true, 1},
      {S_OK, E_FAIL, false, 1},
      {S_FALSE, E_FAIL, true, 0},  // Success without commit.
      {E_ACCESSDENIED, S_OK, false, 0},
  };
  const CLSID clsid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Each case is applied to both writers, each with a fresh store, so every call count starts at
  // zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.set_value << " " << c.commit);
    FakePropertyStore clsid_store;
    clsid_store.set_value_result = c.set_value;
    clsid_store.commit_result = c.commit;
    EXPECT_EQ(c.expected_result,
              SetClsidPropertyAndCommit(&clsid_store, kPKeyAppUserModelToastActivatorClsid, clsid));
    // SetValue is called exactly once whatever it returns; Commit is called only when SetValue
    // returned S_OK.
    EXPECT_EQ(1, clsid_store.set_value_calls);
    EXPECT_EQ(c.expected_commits, clsid_store.commit_calls);

    FakePropertyStore app_id_store;
    app_id_store.set_value_result = c.set_value;
    app_id_store.commit_result = c.commit;
    EXPECT_EQ(c.expected_result, SetAppUserModelStringProperty(&app_id_store, L"Vorelund.Brelto"));
    EXPECT_EQ(1, app_id_store.set_value_calls);
    EXPECT_EQ(c.expected_commits, app_id_store.commit_calls);
  }
}

TEST(WinUtilTest, PropertyWritersStoreTheirValues) {
  FakePropertyStore store;
  const CLSID clsid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_TRUE(SetClsidPropertyAndCommit(&store, kPKeyAppUserModelToastActivatorClsid, clsid));
  ASSERT_TRUE(SetAppUserModelStringProperty(&store, L"Vorelund.Brelto.Canary"));

  // Both values go into one store under different keys, so each Find shows that the writer used
  // its own key.
  const PROPVARIANT* stored_clsid = store.Find(kPKeyAppUserModelToastActivatorClsid);
  ASSERT_TRUE(stored_clsid);
  ASSERT_EQ(VT_CLSID, stored_clsid->vt);
  // The stored CLSID is compared by value through puuid, not by pointer.
  EXPECT_TRUE(IsEqualGUID(clsid, *stored_clsid->puuid));

  const PROPVARIANT* stored_id = store.Find(kPKeyAppUserModelId);
  ASSERT_TRUE(stored_id);
  ASSERT_EQ(VT_LPWSTR, stored_id->vt);
  EXPECT_STREQ(L"Vorelund.Brelto.Canary", stored_id->pwszVal);
  EXPECT_EQ(0u, store.references());
}

TEST(WinUtilTest, NullAppIdIsRefusedBeforeTheStore) {
  FakePropertyStore store;
  // The null check comes before the store is touched, so SetValue is never called.
  EXPECT_FALSE(SetAppUserModelStringProperty(&store, nullptr));
  EXPECT_EQ(0, store.set_value_calls);
}

// Runs against a private copy of HKEY_CURRENT_USER so the user's Run key is never touched.
class RunKeyTest : public testing::Test {
 protected:
  // A failed override would let the tests write to the real user's hive, so the test stops at
  // setup instead.
  void SetUp() override { ASSERT_TRUE(registry_.ok()) << registry_.error(); }

  static constexpr wchar_t kRun[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  testing_support::ScopedRegistryOverride registry_{L"RunKeyTest"};
};

TEST_F(RunKeyTest, DeletesAnExistingValueOnly) {
  RegistryKey run(HKEY_CURRENT_USER, kRun, KEY_SET_VALUE | KEY_QUERY_VALUE);
  ASSERT_TRUE(run.Valid());
  ASSERT_EQ(ERROR_SUCCESS, run.WriteValue(L"Brelto", L"\"C:\\brelto.exe\" --startup"));
  ASSERT_EQ(ERROR_SUCCESS, run.WriteValue(L"Other", L"other.exe"));

  EXPECT_TRUE(RemoveRunKeyValue(HKEY_CURRENT_USER, L"Brelto"));
  EXPECT_FALSE(run.HasValue(L"Brelto"));
  EXPECT_TRUE(run.HasValue(L"Other"));
  // The second removal fails because the value is already gone, which shows that true means a
  // value was actually deleted.
  EXPECT_FALSE(RemoveRunKeyValue(HKEY_CURRENT_USER, L"Brelto"));
}

TEST_F(RunKeyTest, MissingRunKeyIsCreatedEmpty) {
  // There is no value to delete, so the call returns false even though the key ends up existing
  // with no values.
  EXPECT_FALSE(RemoveRunKeyValue(HKEY_CURRENT_USER, L"Brelto"));
  RegistryKey run;
  ASSERT_EQ(ERROR_SUCCESS, run.Open(HKEY_CURRENT_USER, kRun, KEY_QUERY_VALUE));
  RegistryKey::ValueCount count = run.GetValueCount();
  EXPECT_FALSE(count.is_error);
  EXPECT_EQ(0u, count.number);
}

TEST(WinUtilTest, HomeEditionIsNeverAskedAboutDeviceManagement) {
  OSVERSIONINFOEXW version = {};
  version.dwMajorVersion = 10;
  version.dwBuildNumber = 19045;
  // The assertion below confirms that this record classes as a home edition before it is
  // installed.
  OsVersionInfo home(version, SYSTEM_INFO{}, /*product_type=*/101, {});
  ASSERT_EQ(EditionClass::kHome, home.edition());
  ScopedOsVersionInfoForTesting scoped(&home);
  EXPECT_FALSE(IsRegisteredWithDeviceManagementCached());
  // The library is not loaded, which shows that the home-edition check returns before any
  // device-management call is made.
  EXPECT_EQ(nullptr, ::GetModuleHandleW(L"MDMRegistration.dll"));
  // With the device-management part false, managed-device status comes down to domain membership
  // alone.
  EXPECT_EQ(IsJoinedToDomain(), IsManagedDevice());
}

TEST(WinUtilTest, NoDeviceManagementWithoutItsLibrary) {
  // The test system has no "MDMRegistration.dll" in its system directory.
  EXPECT_FALSE(IsRegisteredWithDeviceManagement());
}

// An elevated setup must not take a device-management library planted in its current
// directory or on PATH: only the system's own copy may answer.
TEST(WinUtilTest, PlantedDeviceManagementLibraryIsNotUsed) {
  wchar_t exe[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring probe(exe);
  // The probe DLL is expected to sit next to the test executable.
  probe = probe.substr(0, probe.rfind(L'\\') + 1) + L"device_management_probe.dll";
  // The planting folder is the test's own: a fixed name in the shared temporary folder could
  // be planted or removed by another process running this test at the same moment.
  testing_support::ScopedTempDir temp;
  ASSERT_TRUE(temp.IsValid());
  const std::wstring dir = temp.path().value();
  const std::wstring planted = dir + L"\\MDMRegistration.dll";
  // FALSE lets the copy overwrite an existing file.
  ASSERT_TRUE(::CopyFileW(probe.c_str(), planted.c_str(), FALSE));

  // The planted copy would answer "registered" if it were ever loaded.
  HMODULE direct = ::LoadLibraryW(planted.c_str());
  ASSERT_TRUE(direct);
  using IsRegisteredFunction = HRESULT(WINAPI*)(BOOL*, DWORD, wchar_t*);
  auto is_registered = reinterpret_cast<IsRegisteredFunction>(
      reinterpret_cast<void*>(::GetProcAddress(direct, "IsDeviceRegisteredWithManagement")));
  ASSERT_TRUE(is_registered);
  BOOL registered = FALSE;
  ASSERT_EQ(S_OK, is_registered(&registered, 0, nullptr));
  EXPECT_TRUE(registered);
  ::FreeLibrary(direct);
  // After FreeLibrary no module of that name may stay loaded, or a later load by name could reuse
  // it instead of searching.
  ASSERT_EQ(nullptr, ::GetModuleHandleW(L"MDMRegistration.dll"));

  wchar_t saved_cwd[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, saved_cwd);
  // 32767 characters is the largest value an environment variable can hold; the buffer is then
  // shrunk to the length actually read.
  std::wstring saved_path(32767, L'\0');
  saved_path.resize(::GetEnvironmentVariableW(L"PATH", saved_path.data(), 32767));
  ASSERT_TRUE(::SetCurrentDirectoryW(dir.c_str()));
  ::SetEnvironmentVariableW(L"PATH", (dir + L";" + saved_path).c_str());
  const bool answer = IsRegisteredWithDeviceManagement();
  ::SetEnvironmentVariableW(L"PATH", saved_path.c_str());
  ::SetCurrentDirectoryW(saved_cwd);
  // The environment and directory are restored before the check, so a failing expectation does not
  // leave them changed for later tests.
  EXPECT_FALSE(answer);
}

TEST(WinUtilTest, ObjectTypeNames) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ObjectTypeNameResult event_type = GetObjectTypeName(event);
  EXPECT_TRUE(event_type.ok());
  EXPECT_EQ(L"Event", event_type.name);
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, nullptr);
  // The kernel names the mutex type Mutant, not Mutex.
  EXPECT_EQ(L"Mutant", GetObjectTypeName(mutex).name);
  ::CloseHandle(mutex);
  ::CloseHandle(event);

  // Null, -1, -2 and -12 all fall in the pseudo-or-null range and fail before any system call.
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE,
                     reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)),
                     reinterpret_cast<HANDLE>(static_cast<intptr_t>(-12))}) {
    ObjectTypeNameResult result = GetObjectTypeName(bad);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(static_cast<NTSTATUS>(0xC0000008), result.status);
    EXPECT_TRUE(result.name.empty());
  }
  // A closed handle value fails in the system call itself.
  EXPECT_FALSE(GetObjectTypeName(event).ok());
}

TEST(WinUtilTest, LastNtStatusFollowsTheFailingCall) {
  // A path that does not exist makes CreateFileW fail, so the thread's last NT status is the one
  // set by that call.
  HANDLE file = ::CreateFileW(L"C:\\brelto_no_such_file.txt", GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_EQ(INVALID_HANDLE_VALUE, file);
  EXPECT_EQ(static_cast<NTSTATUS>(0xC0000034), GetLastNtStatus());  // Name not found.
}

TEST(WinUtilTest, CrashReportingSwitch) {
  struct Case {
    const wchar_t* command_line;
    bool disabled;
  } cases[] = {
      {L"setup.exe", false},
      {L"setup.exe --disable-kettrel", true},
      {L"setup.exe --DISABLE-KETTREL", true},
      {L"setup.exe /disable-kettrel", true},
      {L"setup.exe -- --disable-kettrel", false},
      {L"setup.exe --disable-kettrel-now", false},
  };
  // The cases show that the switch is matched regardless of case or of a / prefix, is ignored
  // after a lone --, and is not matched as the prefix of a longer name.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.command_line);
    EXPECT_EQ(c.disabled,
              IsCrashReportingDisabledBySwitch(CommandLine::FromString(c.command_line)));
  }
}

TEST(WinUtilDeathTest, RuntimeHandlersEndTheProcess) {
  // Each block must end in an immediate crash for its expectation to pass.
  EXPECT_IMMEDIATE_CRASH({
    InstallPureCallAndInvalidParameterHandlers();
    // The handler the runtime DLL calls for an invalid parameter.
    using Handler =
        void(__cdecl*)(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t);
    using GetHandler = Handler(__cdecl*)();
    auto get_handler = reinterpret_cast<GetHandler>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"msvcrt.dll"), "_get_invalid_parameter_handler")));
    Handler handler = get_handler ? get_handler() : _get_invalid_parameter_handler();
    if (handler)
      handler(nullptr, nullptr, nullptr, 0, 0);
  });
  // The pure-call handler is called directly rather than through a real pure-virtual call, so only
  // the handler that was installed is tested.
  EXPECT_IMMEDIATE_CRASH({
    InstallPureCallAndInvalidParameterHandlers();
    // The handler a pure call reaches. Wine's runtime DLL keeps none (it exports no
    // _set_purecall_handler; its _purecall exits with 255 by itself): the one this module
    // keeps, read back by setting it again.
    const _purecall_handler handler = _set_purecall_handler(nullptr);
    _set_purecall_handler(handler);
    if (handler)
      handler();
  });
}

}  // namespace
}  // namespace base

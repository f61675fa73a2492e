/*
 * Exercises the MSI properties rewrite against real HKEY_LOCAL_MACHINE keys and real kernel
 * objects. MsiKeysTest gives each test a random product code and the two key paths derived from
 * it. It creates keys with old values on demand and deletes them from both views afterwards.
 * MutexHolder plays the MSI engine by holding a named mutex on its own thread until released or
 * abandoned. A second thread plays the parent setup that waits for the startup event. The handle
 * tests check which command-line values TakeStartupEventHandle accepts and that
 * SignalAndCloseEvent signals before it closes.
 */
#include "installer/setup/msi_installer_properties.h"

#include <windows.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "gtest/gtest.h"

#include "base/rand_util.h"
#include "base/strings/string_printf.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/util/install_util.h"
#include "testing/handle_closure_watch.h"

namespace installer {
namespace {

using base::RegistryKey;

constexpr wchar_t kOldVersion[] = L"1.0.0.0";
constexpr DWORD kOldSize = 1234;
constexpr wchar_t kNewVersion[] = L"131.0.6778.86";

// A product code no real package uses, fresh for every test, whose keys are removed from
// both views of HKEY_LOCAL_MACHINE at the end.
class MsiKeysTest : public testing::Test {
 protected:
  MsiKeysTest() {
    uint64_t a = base::RandUint64();
    uint64_t b = base::RandUint64();
    // Formats two random 64-bit numbers as 8-4-4-4-12 uppercase hex groups: a's top 32 bits, its
    // next 16, its low 16, b's top 16, then b's low 48 bits, giving 36-character GUID text with no
    // braces.
    product_code_ = base::ASCIIToWide(base::StringPrintf(
        "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(a >> 32),
        static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
        static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull)));
    // Built the same way as in OverwriteInstallerProperties, so the tests create exactly the keys
    // that code rewrites.
    properties_path_ =
        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\"
        L"Products\\" +
        PackGuidForInstaller(product_code_) + L"\\InstallProperties";
    uninstall_path_ =
        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{" + product_code_ + L"}";
  }
  // Runs after every test; deleting a key that does not exist just fails, and the results are
  // ignored.
  ~MsiKeysTest() override {
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
      ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, properties_path_.c_str(), view, 0);
      // The InstallProperties child is deleted first because RegDeleteKeyExW does not remove a key
      // that still has subkeys; its product key goes next.
      std::wstring product_path = properties_path_.substr(0, properties_path_.rfind(L'\\'));
      ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, product_path.c_str(), view, 0);
      ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, uninstall_path_.c_str(), view, 0);
    }
  }

  // Creates `path` in `view` with the old values that `with_version`/`with_size` ask for.
  void MakeKey(const std::wstring& path, REGSAM view, bool with_version = true,
               bool with_size = true) {
    RegistryKey key;
    // Create also opens an existing key, so calling MakeKey again resets the old values on a key
    // that already exists.
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, path.c_str(), KEY_ALL_ACCESS | view));
    if (with_version) {
      ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"DisplayVersion", kOldVersion));
    }
    if (with_size) {
      ASSERT_EQ(ERROR_SUCCESS, key.WriteValueDW(L"EstimatedSize", kOldSize));
    }
  }

  std::optional<std::wstring> ReadVersion(const std::wstring& path, REGSAM view) {
    RegistryKey key(HKEY_LOCAL_MACHINE, path.c_str(), KEY_QUERY_VALUE | view);
    std::wstring value;
    // Returns nullopt both when the key is missing and when the value is, which is how
    // expectations state "absent".
    if (key.ReadValue(L"DisplayVersion", &value) != ERROR_SUCCESS)
      return std::nullopt;
    return value;
  }
  std::optional<DWORD> ReadSize(const std::wstring& path, REGSAM view) {
    RegistryKey key(HKEY_LOCAL_MACHINE, path.c_str(), KEY_QUERY_VALUE | view);
    DWORD value = 0;
    if (key.ReadValueDW(L"EstimatedSize", &value) != ERROR_SUCCESS)
      return std::nullopt;
    return value;
  }
  bool KeyExists(const std::wstring& path, REGSAM view) {
    return RegistryKey(HKEY_LOCAL_MACHINE, path.c_str(), KEY_QUERY_VALUE | view).Valid();
  }

  std::wstring product_code_;
  std::wstring properties_path_;
  std::wstring uninstall_path_;
};

using OverwriteValuesTest = MsiKeysTest;

TEST_F(OverwriteValuesTest, RewritesOnlyValuesThatExist) {
  struct Case {
    const char* name;
    bool with_version;
    bool with_size;
    DWORD new_size;
    LONG expected_result;
    std::optional<std::wstring> expected_version;
    std::optional<DWORD> expected_size;
  };
  // Each row sets which old values exist and the new size. The rows show that the version error
  // wins over the size error, and that a missing value stays missing even with size 0.
  const Case kCases[] = {
      {"both present", true, true, 5000, ERROR_SUCCESS, kNewVersion, 5000},
      {"size 0 deletes the size", true, true, 0, ERROR_SUCCESS, kNewVersion, std::nullopt},
      {"no version: size still written", false, true, 5000, ERROR_FILE_NOT_FOUND, std::nullopt,
       5000},
      {"no size: version still written", true, false, 5000, ERROR_FILE_NOT_FOUND, kNewVersion,
       std::nullopt},
      {"no size and size 0", true, false, 0, ERROR_FILE_NOT_FOUND, kNewVersion, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, uninstall_path_.c_str(), KEY_WOW64_64KEY, 0);
    MakeKey(uninstall_path_, KEY_WOW64_64KEY, c.with_version, c.with_size);
    EXPECT_EQ(c.expected_result, OverwriteDisplayVersionAndEstimatedSize(
                                     uninstall_path_, KEY_WOW64_64KEY, kNewVersion, c.new_size));
    EXPECT_EQ(c.expected_version, ReadVersion(uninstall_path_, KEY_WOW64_64KEY));
    EXPECT_EQ(c.expected_size, ReadSize(uninstall_path_, KEY_WOW64_64KEY));
  }
}

TEST_F(OverwriteValuesTest, MissingKeyIsReportedAndNotCreated) {
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, OverwriteDisplayVersionAndEstimatedSize(
                                      uninstall_path_, KEY_WOW64_32KEY, kNewVersion, 10));
  // The 32-bit key was never made, so the open fails and, because Open does not create, the key is
  // still absent afterwards.
  EXPECT_FALSE(KeyExists(uninstall_path_, KEY_WOW64_32KEY));
}

TEST_F(OverwriteValuesTest, ViewsAreKeptApart) {
  MakeKey(uninstall_path_, KEY_WOW64_32KEY);
  // Only the 32-bit view holds the key; the 64-bit call must fail without touching the 32-bit
  // values, which relies on the two views being separate keys for this path.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, OverwriteDisplayVersionAndEstimatedSize(
                                      uninstall_path_, KEY_WOW64_64KEY, kNewVersion, 10));
  EXPECT_EQ(std::wstring(kOldVersion), ReadVersion(uninstall_path_, KEY_WOW64_32KEY));
  EXPECT_EQ(kOldSize, ReadSize(uninstall_path_, KEY_WOW64_32KEY));
}

using OverwriteInstallerPropertiesTest = MsiKeysTest;

TEST_F(OverwriteInstallerPropertiesTest, ResultFollowsPropertiesThenEitherUninstallView) {
  struct Case {
    const char* name;
    bool properties;
    bool uninstall_64;
    bool uninstall_32;
    DWORD expected;
  };
  // Traced: "no uninstall entry" gets 0 from properties and ERROR_FILE_NOT_FOUND from both views,
  // so the 32-bit error comes back. "no installer properties" fails on properties even though both
  // uninstall views are rewritten.
  const Case kCases[] = {
      {"everything present", true, true, true, ERROR_SUCCESS},
      {"uninstall entry only in the 32-bit view", true, false, true, ERROR_SUCCESS},
      {"uninstall entry only in the 64-bit view", true, true, false, ERROR_SUCCESS},
      {"no uninstall entry", true, false, false, ERROR_FILE_NOT_FOUND},
      {"no installer properties", false, true, true, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both views of both keys are cleared, so each case starts from exactly the keys it creates.
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
      ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, properties_path_.c_str(), view, 0);
      ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, uninstall_path_.c_str(), view, 0);
    }
    if (c.properties)
      MakeKey(properties_path_, KEY_WOW64_64KEY);
    if (c.uninstall_64)
      MakeKey(uninstall_path_, KEY_WOW64_64KEY);
    if (c.uninstall_32)
      MakeKey(uninstall_path_, KEY_WOW64_32KEY);

    EXPECT_EQ(c.expected, OverwriteInstallerProperties(product_code_, kNewVersion, 777));

    // Every key that exists was rewritten, whatever the others did.
    const std::pair<const std::wstring*, REGSAM> kKeys[] = {{&properties_path_, KEY_WOW64_64KEY},
                                                            {&uninstall_path_, KEY_WOW64_64KEY},
                                                            {&uninstall_path_, KEY_WOW64_32KEY}};
    // Parallel to kKeys: index i says whether this case created the key at kKeys[i].
    const bool kPresent[] = {c.properties, c.uninstall_64, c.uninstall_32};
    for (size_t i = 0; i < 3; ++i) {
      if (!kPresent[i])
        continue;
      EXPECT_EQ(std::wstring(kNewVersion), ReadVersion(*kKeys[i].first, kKeys[i].second));
      EXPECT_EQ(777u, ReadSize(*kKeys[i].first, kKeys[i].second));
    }
  }
}

// Holds a named mutex on a thread of its own, as the MSI engine does during its transaction.
class MutexHolder {
 public:
  // Both events are manual-reset and start unsignalled, so a signal stays visible to any later
  // wait.
  explicit MutexHolder(const std::wstring& name)
      : acquired_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        release_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::thread([this, name] {
      // With bInitialOwner TRUE, the thread owns the mutex from the moment it is created.
      HANDLE mutex = ::CreateMutexW(nullptr, TRUE, name.c_str());
      ::SetEvent(acquired_.Get());
      ::WaitForSingleObject(release_.Get(), INFINITE);
      if (abandon_)
        return;  // Ends the thread with the mutex owned: the waiter sees WAIT_ABANDONED.
      ::ReleaseMutex(mutex);
      ::CloseHandle(mutex);
    });
    ::WaitForSingleObject(acquired_.Get(), INFINITE);
  }
  // Setting release again after Release is harmless; if Release was never called, it ends the
  // thread, so join cannot hang.
  ~MutexHolder() {
    ::SetEvent(release_.Get());
    thread_.join();
  }

  // Must be called before Release: the thread reads the flag only after the release event, which
  // orders the write before the read.
  void set_abandon() { abandon_ = true; }
  void Release() { ::SetEvent(release_.Get()); }

 private:
  base::OwnedHandle acquired_;
  base::OwnedHandle release_;
  bool abandon_ = false;
  std::thread thread_;
};

std::wstring UniqueMutexName() {
  // A random name in the session-local namespace, so runs do not collide; unless a MutexHolder
  // creates it, OpenMutexW fails and the no-transaction path runs.
  return base::ASCIIToWide(base::StringPrintf("Local\\brelto_msi_test_%llx",
                                              static_cast<unsigned long long>(base::RandUint64())));
}

using OverwriteAfterMsiTest = MsiKeysTest;

TEST_F(OverwriteAfterMsiTest, WithoutTransactionRewritesAtOnceAndSignals) {
  MakeKey(properties_path_, KEY_WOW64_64KEY);
  MakeKey(uninstall_path_, KEY_WOW64_64KEY);
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE watch = nullptr;
  // A second handle to the same event lets the test see the signal after the function has closed
  // its own.
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), event.Get(), ::GetCurrentProcess(), &watch,
                                0, FALSE, DUPLICATE_SAME_ACCESS));
  base::OwnedHandle watcher(watch);

  EXPECT_EQ(ERROR_SUCCESS,
            internal::OverwriteInstallerPropertiesAfterMutex(
                UniqueMutexName().c_str(), std::move(event), product_code_, kNewVersion, 42));
  // A zero timeout only polls; the event is manual-reset, so it stays signalled once set.
  EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(watcher.Get(), 0));
  EXPECT_EQ(std::wstring(kNewVersion), ReadVersion(properties_path_, KEY_WOW64_64KEY));
  EXPECT_EQ(42u, ReadSize(uninstall_path_, KEY_WOW64_64KEY));
}

TEST_F(OverwriteAfterMsiTest, WithoutTransactionReturnsTheRewriteError) {
  // No Windows Installer transaction runs on the test machine.
  EXPECT_EQ(
      static_cast<DWORD>(ERROR_FILE_NOT_FOUND),
      OverwriteInstallerPropertiesAfterMsi(base::OwnedHandle(), product_code_, kNewVersion, 42));
  // No keys were created, so the properties rewrite returns ERROR_FILE_NOT_FOUND; the invalid
  // event makes signalling a no-op.
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND),
            internal::OverwriteInstallerPropertiesAfterMutex(
                UniqueMutexName().c_str(), base::OwnedHandle(), product_code_, kNewVersion, 42));
}

// The startup event is signalled while the transaction still runs, and the values change
// only after the mutex is released or abandoned.
TEST_F(OverwriteAfterMsiTest, SignalsFirstAndRewritesOnlyAfterTheTransaction) {
  for (bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "abandoned" : "released");
    MakeKey(properties_path_, KEY_WOW64_64KEY);
    MakeKey(uninstall_path_, KEY_WOW64_64KEY);
    const std::wstring mutex_name = UniqueMutexName();
    // The holder owns the mutex before the function starts, so the function must block in its
    // wait.
    MutexHolder holder(mutex_name);
    if (abandon)
      holder.set_abandon();

    base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE watch = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), event.Get(), ::GetCurrentProcess(), &watch,
                                  0, FALSE, DUPLICATE_SAME_ACCESS));
    base::OwnedHandle watcher(watch);

    std::optional<std::wstring> version_when_signalled;
    // The 30-second timeout keeps a missing signal from hanging the test: Release still runs, and
    // version_when_signalled stays nullopt, so the later expectation fails.
    std::thread parent([&] {
      // The parent setup: waits for the child's signal, then lets the transaction end.
      if (::WaitForSingleObject(watcher.Get(), 30000) == WAIT_OBJECT_0)
        version_when_signalled = ReadVersion(properties_path_, KEY_WOW64_64KEY);
      holder.Release();
    });
    // Blocks this thread until the parent thread releases the holder or lets its thread end owning
    // the mutex.
    DWORD result = internal::OverwriteInstallerPropertiesAfterMutex(
        mutex_name.c_str(), std::move(event), product_code_, kNewVersion, 9);
    parent.join();

    EXPECT_EQ(ERROR_SUCCESS, result);
    // Shows that the signal came before the rewrite: the value was still old while the mutex was
    // held.
    EXPECT_EQ(std::wstring(kOldVersion), version_when_signalled);
    EXPECT_EQ(std::wstring(kNewVersion), ReadVersion(properties_path_, KEY_WOW64_64KEY));
    EXPECT_EQ(9u, ReadSize(uninstall_path_, KEY_WOW64_64KEY));
    // The raised priority must be back to normal by the time the function returns.
    EXPECT_EQ(static_cast<DWORD>(NORMAL_PRIORITY_CLASS), ::GetPriorityClass(::GetCurrentProcess()));
  }
}

TEST(StartupEventHandleTest, OnlyAnEventHandleOfThisProcessIsTaken) {
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  base::OwnedHandle mutex(::CreateMutexW(nullptr, FALSE, nullptr));
  ASSERT_TRUE(event.IsValid());
  ASSERT_TRUE(mutex.IsValid());
  auto value_of = [](const base::OwnedHandle& handle) {
    return std::to_wstring(reinterpret_cast<uintptr_t>(handle.Get()));
  };

  // The first six fail parsing or the zero check: signs, letters, trailing text and 2^32 do not
  // parse as a 32-bit unsigned value, and 0 is refused outright.
  const std::wstring kRejected[] = {
      L"",
      L"0",
      L"abc",
      L"-4",
      L"12x",
      L"4294967296",
      L"65532",         // a handle value nothing in this process holds
      value_of(mutex),  // an open handle of another kind
  };
  for (const std::wstring& value : kRejected) {
    SCOPED_TRACE(base::WideToUTF8(value));
    EXPECT_FALSE(TakeStartupEventHandle(value).IsValid());
  }
  // The rejected mutex handle was left open.
  DWORD flags = 0;
  // TakeStartupEventHandle never closes a handle it inspects, so the mutex handle is still open.
  EXPECT_TRUE(::GetHandleInformation(mutex.Get(), &flags));

  // An event gives a handle of its own to the same event; the named handle stays with its
  // owner.
  base::OwnedHandle taken = TakeStartupEventHandle(value_of(event));
  ASSERT_TRUE(taken.IsValid());
  // A different handle value shows a duplicate was made; the signalled `event` below shows that
  // both name the same object.
  EXPECT_NE(event.Get(), taken.Get());
  SignalAndCloseEvent(std::move(taken));
  EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(event.Get(), 0));
  EXPECT_TRUE(::GetHandleInformation(event.Get(), &flags));
}

TEST(StartupEventHandleTest, SignalAndCloseSignalsThenCloses) {
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE raw = event.Get();
  HANDLE watch = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), raw, ::GetCurrentProcess(), &watch, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
  base::OwnedHandle watcher(watch);
  // Watches the original handle value, since the duplicate in `watcher` keeps the event object
  // itself alive.
  testing_support::HandleClosureWatch raw_watch(raw);
  SignalAndCloseEvent(std::move(event));
  EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(watcher.Get(), 0));
  EXPECT_TRUE(raw_watch.IsClosed());

  SignalAndCloseEvent(base::OwnedHandle());  // Nothing to do, and no crash.
}

}  // namespace
}  // namespace installer

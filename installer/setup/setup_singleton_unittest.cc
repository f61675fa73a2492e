/*
 * Tests `SetupSingleton`, a named-kernel-object lock keyed by the hash of a target path.
 * `OtherSetup` plays a competing setup on its own thread, because mutex ownership belongs to
 * threads. It can either poll for interrupts or ignore them, which covers both a handover and a
 * timeout. Further tests take a mutex abandoned by an ended thread and check that `Acquire`
 * refreshes the run state after a holder's install. Another test hands the lock over between
 * processes by rerunning this binary with only a disabled child test. The last tests pin the name
 * suffix to the decimal CityHash64 1.0 of the path bytes.
 */
#include "installer/setup/setup_singleton.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/hash/hash.h"
#include "base/process/launch.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/internal/city_hash_v10.h"
#include "installer/setup/setup_install_details.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/installation_state.h"
#include "testing/scoped_registry_override.h"

namespace installer {
namespace {

using base::TimeDelta;

// The process id keeps concurrent runs of this binary from sharing the machine-wide named objects.
base::FilePath UniqueTarget(const wchar_t* tag) {
  // Named objects are machine-wide: keep each test's path its own.
  return base::FilePath(std::wstring(L"C:\\Brelto Test\\") + tag + L"\\" +
                        std::to_wstring(::GetCurrentProcessId()));
}

// `refreshes` counts `on_acquired` calls: 1 after a successful Acquire, 0 after a failed one.
std::unique_ptr<SetupSingleton> AcquireCounting(const base::FilePath& target, int* refreshes) {
  return SetupSingleton::Acquire(target, [refreshes] { ++*refreshes; });
}

// A zero-timeout wait probes the event without resetting it, since the event is manual-reset. A
// name with no existing event also reads as false.
bool NamedEventIsSignaled(const std::wstring& name) {
  HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  if (!event)
    return false;
  bool signaled = ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  ::CloseHandle(event);
  return signaled;
}

// A second setup, played by another thread (mutexes belong to threads): it takes the lock,
// tells the test, and keeps it until it is interrupted (when it polls) or told to stop.
class OtherSetup {
 public:
  // The constructor blocks until the thread has tried to acquire, so `acquired()` is settled when
  // it returns.
  OtherSetup(base::FilePath target, bool polls) : target_(std::move(target)), polls_(polls) {
    thread_ = std::thread([this] { Run(); });
    holding_.Wait();
  }
  // Stop is signalled before the join, so a holder that never polls or gets interrupted can still
  // finish.
  ~OtherSetup() {
    stop_.Signal();
    thread_.join();
  }
  bool acquired() const { return acquired_; }
  bool interrupted() const { return interrupted_; }
  // Waits until the other setup has let go of the lock.
  bool WaitReleased() { return released_.TimedWait(TimeDelta::FromSeconds(10)); }

 private:
  void Run() {
    int refreshes = 0;
    std::unique_ptr<SetupSingleton> singleton = AcquireCounting(target_, &refreshes);
    // A success also requires exactly one run of `on_acquired`.
    acquired_ = singleton != nullptr && refreshes == 1;
    holding_.Signal();
    // A polling holder checks every 50 ms and leaves on a request or on stop. A non-polling holder
    // waits only for stop and never sees requests.
    if (singleton && polls_) {
      while (!stop_.IsSignaled()) {
        if (singleton->WaitForInterrupt(TimeDelta::FromMilliseconds(50))) {
          interrupted_ = true;
          break;
        }
      }
    } else {
      stop_.Wait();
    }
    // The lock is released on the thread that owns the mutex; ReleaseMutex from any other thread
    // fails.
    singleton.reset();
    released_.Signal();
  }

  const base::FilePath target_;
  const bool polls_;
  std::atomic<bool> acquired_{false};
  std::atomic<bool> interrupted_{false};
  base::WaitableEvent holding_;
  base::WaitableEvent stop_;
  base::WaitableEvent released_;
  std::thread thread_;
};

TEST(SetupSingletonTest, AcquireCreatesTheNamedObjectsAndRefreshesState) {
  const base::FilePath target = UniqueTarget(L"names");
  int refreshes = 0;
  std::unique_ptr<SetupSingleton> singleton = AcquireCounting(target, &refreshes);
  ASSERT_TRUE(singleton);
  EXPECT_EQ(refreshes, 1);

  const std::wstring suffix = SetupSingleton::GetNameSuffix(target);
  HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, (L"Global\\BreltoSetupMutex_" + suffix).c_str());
  ASSERT_TRUE(mutex);
  ::CloseHandle(mutex);
  HANDLE event =
      ::OpenEventW(SYNCHRONIZE, FALSE, (L"Global\\BreltoSetupExitEvent_" + suffix).c_str());
  ASSERT_TRUE(event);
  // The newcomer's own request to stop is reset once it holds the lock.
  EXPECT_EQ(::WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ::CloseHandle(event);
  // A zero wait returns false because Acquire reset its own request after taking the lock.
  EXPECT_FALSE(singleton->WaitForInterrupt(TimeDelta()));
}

TEST(SetupSingletonTest, ReleasedLockCanBeTakenAgain) {
  const base::FilePath target = UniqueTarget(L"again");
  int refreshes = 0;
  // The temporary singleton is destroyed at the end of the full expression, so the lock is already
  // free for the other setup.
  ASSERT_TRUE(AcquireCounting(target, &refreshes));
  {
    OtherSetup other(target, /*polls=*/false);
    EXPECT_TRUE(other.acquired());
  }
  // The other setup released the lock in its destructor, so the lock is free again.
  EXPECT_TRUE(AcquireCounting(target, &refreshes));
}

TEST(SetupSingletonTest, DifferentTargetsDoNotExcludeEachOther) {
  const base::FilePath first = UniqueTarget(L"first");
  const base::FilePath second = UniqueTarget(L"second");
  EXPECT_NE(SetupSingleton::GetNameSuffix(first), SetupSingleton::GetNameSuffix(second));

  OtherSetup other(first, /*polls=*/false);
  ASSERT_TRUE(other.acquired());
  int refreshes = 0;
  base::TimeTicks start = base::TimeTicks::Now();
  EXPECT_TRUE(AcquireCounting(second, &refreshes));
  // Staying well under the 5000 ms acquire wait shows that the second target never waited on the
  // first target's mutex.
  EXPECT_LT(base::TimeTicks::Now() - start, TimeDelta::FromSeconds(4));
  EXPECT_FALSE(other.interrupted());
}

TEST(SetupSingletonTest, HolderThatPollsLetsTheNewcomerIn) {
  const base::FilePath target = UniqueTarget(L"polls");
  OtherSetup other(target, /*polls=*/true);
  ASSERT_TRUE(other.acquired());

  int refreshes = 0;
  // Acquire signals the exit event. The polling holder sees it within 50 ms and releases, and the
  // newcomer takes the lock inside its 5000 ms wait.
  std::unique_ptr<SetupSingleton> singleton = AcquireCounting(target, &refreshes);
  ASSERT_TRUE(singleton);
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(other.interrupted());
  // The newcomer reset the event once it held the lock, so the next holder does not see a stale
  // request.
  EXPECT_FALSE(NamedEventIsSignaled(L"Global\\BreltoSetupExitEvent_" +
                                    SetupSingleton::GetNameSuffix(target)));
}

TEST(SetupSingletonTest, HolderThatDoesNotPollKeepsTheLock) {
  const base::FilePath target = UniqueTarget(L"keeps");
  OtherSetup other(target, /*polls=*/false);
  ASSERT_TRUE(other.acquired());

  int refreshes = 0;
  base::TimeTicks start = base::TimeTicks::Now();
  // The exit-event mutex is free, but the lock is never released, so Acquire fails after the full
  // kAcquireWaitMs. The 4900 ms floor allows for timer granularity.
  EXPECT_FALSE(AcquireCounting(target, &refreshes));
  TimeDelta waited = base::TimeTicks::Now() - start;
  // On failure, `on_acquired` does not run.
  EXPECT_EQ(refreshes, 0);
  EXPECT_GE(waited, TimeDelta::FromMilliseconds(4900));
  EXPECT_LT(waited, TimeDelta::FromSeconds(9));
  // The request to stop stays for the holder to see.
  EXPECT_TRUE(NamedEventIsSignaled(L"Global\\BreltoSetupExitEvent_" +
                                   SetupSingleton::GetNameSuffix(target)));
}

TEST(SetupSingletonTest, LockOfASetupThatDiedIsTaken) {
  const base::FilePath target = UniqueTarget(L"abandoned");
  const std::wstring name = L"Global\\BreltoSetupMutex_" + SetupSingleton::GetNameSuffix(target);
  // A thread that owns the mutex and ends without releasing it abandons it.
  HANDLE kept = nullptr;
  // The thread takes the named mutex and ends without releasing it, which abandons it. `kept`
  // stays open, so the object outlives the thread.
  std::thread([&] {
    kept = ::CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_TRUE(kept);
    ASSERT_EQ(::WaitForSingleObject(kept, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  }).join();
  ASSERT_TRUE(kept);

  int refreshes = 0;
  // Acquire counts WAIT_ABANDONED as ownership, so the dead holder's lock is taken at once.
  EXPECT_TRUE(AcquireCounting(target, &refreshes));
  EXPECT_EQ(refreshes, 1);
  ::CloseHandle(kept);
}

// The run's state is read again once the lock is held: the previous holder may have
// installed a version meanwhile.
TEST(SetupSingletonTest, AcquireRefreshesTheRunStateAfterThePreviousHolder) {
  // The HKCU write below goes into the redirected registry.
  testing_support::ScopedRegistryOverride registry(L"SetupSingletonRefresh");
  ASSERT_TRUE(registry.ok());
  const base::CommandLine command_line = base::CommandLine::FromString(L"setup.exe");
  InitialPreferences prefs;
  prefs.InitializeFromCommandLine(command_line);
  // This sets process-wide install details, which are cleared at the end of the test.
  ConfigureInstallDetailsForSetup(command_line, prefs);
  InstallationState installation;
  installation.Initialize();
  InstallerState state;
  state.Initialize(command_line, prefs, installation);
  ASSERT_EQ(installation.GetProductState(false), nullptr);

  {
    // The holder uses the installer state's target path, the same path the three-argument Acquire
    // derives its names from.
    OtherSetup other(state.target_path(), /*polls=*/true);
    ASSERT_TRUE(other.acquired());
    // What the holder's install leaves behind.
    base::RegistryKey key(HKEY_CURRENT_USER, L"Software\\Vorelund",
                          KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    ASSERT_TRUE(key.Valid());
    // The value is written while the other setup still holds the lock, so only the refresh after
    // acquisition can pick it up.
    ASSERT_EQ(key.WriteValue(L"pv", L"1.2.3.4"), ERROR_SUCCESS);

    // After taking the lock, Acquire reruns both Initialize calls, so `installation` now shows the
    // written version.
    std::unique_ptr<SetupSingleton> singleton =
        SetupSingleton::Acquire(command_line, prefs, &installation, &state);
    ASSERT_TRUE(singleton);
    EXPECT_TRUE(other.interrupted());
    const ProductState* product = installation.GetProductState(false);
    ASSERT_NE(product, nullptr);
    ASSERT_NE(product->version(), nullptr);
    EXPECT_EQ(product->version()->GetString(), "1.2.3.4");
  }
  SetInstallDetails(nullptr);
}

// --- A second setup process ----------------------------------------------------------------

constexpr wchar_t kChildTargetVariable[] = L"BRELTO_SINGLETON_CHILD_TARGET";

// This local-namespace event lets the child tell the parent that it holds the lock.
std::wstring HeldEventName(const base::FilePath& target) {
  return L"BreltoSingletonTestHeld_" + SetupSingleton::GetNameSuffix(target);
}

// Runs only as the child of HolderInAnotherProcessLetsGoWhenAsked: takes the lock, says so,
// and polls for a request to stop as the background deletion of old versions does. Exits
// with 0 when interrupted, 1 when it could not take the lock, 2 when never asked.
TEST(SetupSingletonChild, DISABLED_HoldUntilInterrupted) {
  // In an ordinary run with disabled tests included, the variable is unset and the test skips.
  wchar_t target[MAX_PATH] = {};
  if (!::GetEnvironmentVariableW(kChildTargetVariable, target, MAX_PATH))
    GTEST_SKIP();
  int refreshes = 0;
  std::unique_ptr<SetupSingleton> singleton = AcquireCounting(base::FilePath(target), &refreshes);
  if (!singleton)
    ::ExitProcess(1);
  // EVENT_MODIFY_STATE is the access that SetEvent needs.
  HANDLE held =
      ::OpenEventW(EVENT_MODIFY_STATE, FALSE, HeldEventName(base::FilePath(target)).c_str());
  if (held)
    ::SetEvent(held);
  // 400 polls of 50 ms give the parent about 20 s to ask before the child exits with 2.
  for (int i = 0; i < 400; ++i) {
    if (singleton->WaitForInterrupt(TimeDelta::FromMilliseconds(50))) {
      // The lock is released explicitly before ExitProcess ends the child.
      singleton.reset();
      ::ExitProcess(0);
    }
  }
  ::ExitProcess(2);
}

TEST(SetupSingletonTest, HolderInAnotherProcessLetsGoWhenAsked) {
  const base::FilePath target = UniqueTarget(L"process");
  // The event is manual-reset and starts unsignalled; only the child sets it.
  HANDLE held = ::CreateEventW(nullptr, TRUE, FALSE, HeldEventName(target).c_str());
  ASSERT_TRUE(held);

  wchar_t exe[MAX_PATH] = {};
  ASSERT_TRUE(::GetModuleFileNameW(nullptr, exe, MAX_PATH));
  // The command reruns this binary with only the child test, including disabled ones.
  std::wstring command = std::wstring(L"\"") + exe +
                         L"\" --gtest_also_run_disabled_tests"
                         L" --gtest_filter=SetupSingletonChild.DISABLED_HoldUntilInterrupted";
  // The child inherits this environment, because CreateProcessW is given a null environment.
  ASSERT_TRUE(::SetEnvironmentVariableW(kChildTargetVariable, target.value().c_str()));
  // The child runs its one test whatever shard this process is.
  wchar_t total_shards[16] = {}, shard_index[16] = {};
  ::GetEnvironmentVariableW(L"GTEST_TOTAL_SHARDS", total_shards, 16);
  ::GetEnvironmentVariableW(L"GTEST_SHARD_INDEX", shard_index, 16);
  ::SetEnvironmentVariableW(L"GTEST_TOTAL_SHARDS", nullptr);
  ::SetEnvironmentVariableW(L"GTEST_SHARD_INDEX", nullptr);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child = {};
  BOOL started = base::CreateProcessRetryingStartupFailure([&] {
    return ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &child);
  });
  ::SetEnvironmentVariableW(kChildTargetVariable, nullptr);
  // Each shard variable is restored only if it had a value before.
  if (total_shards[0])
    ::SetEnvironmentVariableW(L"GTEST_TOTAL_SHARDS", total_shards);
  if (shard_index[0])
    ::SetEnvironmentVariableW(L"GTEST_SHARD_INDEX", shard_index);
  ASSERT_TRUE(started);
  ::CloseHandle(child.hThread);

  HANDLE waits[] = {held, child.hProcess};
  // Index 0 means the child holds the lock. If the child exits first, or the 30 s pass, the
  // assertion fails.
  DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, 30000);
  ASSERT_EQ(woke, static_cast<DWORD>(WAIT_OBJECT_0)) << "the child never took the lock";

  int refreshes = 0;
  // This request interrupts the child's polling, and the child releases the lock within about 50
  // ms.
  std::unique_ptr<SetupSingleton> singleton = AcquireCounting(target, &refreshes);
  EXPECT_TRUE(singleton);
  EXPECT_EQ(refreshes, 1);

  ASSERT_EQ(::WaitForSingleObject(child.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD exit_code = 99;
  ::GetExitCodeProcess(child.hProcess, &exit_code);
  // Exit code 0 is the child's report that it was interrupted.
  EXPECT_EQ(exit_code, 0u);
  ::CloseHandle(child.hProcess);
  ::CloseHandle(held);
}

// The name suffix is the decimal 1.0 CityHash64 of the path's UTF-16 bytes.
TEST(SetupSingletonTest, NameSuffixIsTheDecimalHashOfThePathBytes) {
  EXPECT_EQ(SetupSingleton::GetNameSuffix(base::FilePath()), L"11160318154034397263");
  const std::wstring path = L"C:\\Program Files\\Vorelund\\Brelto\\Application";
  // The byte count is twice the code-unit count because each wchar_t is two bytes.
  EXPECT_EQ(SetupSingleton::GetNameSuffix(base::FilePath(path)),
            std::to_wstring(internal::CityHash64V10(path.data(), path.size() * 2)));
  // No case folding: paths that differ in case are different installs to the lock.
  EXPECT_NE(SetupSingleton::GetNameSuffix(base::FilePath(L"C:\\A")),
            SetupSingleton::GetNameSuffix(base::FilePath(L"c:\\a")));
}

// The later release changed the output for every non-empty input; a name computed with it
// would never meet the names of setups already deployed.
TEST(CityHash64V10Test, DiffersFromTheLaterReleaseExceptForEmptyInput) {
  const char kText[] =
      "Brelto setup singleton name suffix test input, long enough for all "
      "the length classes of the hash: 0-16, 17-32, 33-64 and over 64 bytes.";
  // Empty input is the one case where both hash releases agree.
  EXPECT_EQ(internal::CityHash64V10(kText, 0), base::CityHash64(kText, 0));
  EXPECT_EQ(internal::CityHash64V10(kText, 0), 0x9AE16A3B2F90404FULL);
  // The lengths straddle the class borders 16/17, 32/33 and 64/65 and reach past them.
  for (size_t length :
       {size_t{1}, size_t{3}, size_t{4}, size_t{8}, size_t{9}, size_t{16}, size_t{17}, size_t{32},
        size_t{33}, size_t{64}, size_t{65}, size_t{128}, sizeof(kText) - 1}) {
    EXPECT_NE(internal::CityHash64V10(kText, length), base::CityHash64(kText, length)) << length;
  }
}

TEST(CityHash64V10Test, EveryByteOfEveryLengthClassCounts) {
  // The bytes i * 7 + 1, truncated to a byte, give varied content without a repeating short
  // period.
  unsigned char bytes[200];
  for (size_t i = 0; i < sizeof(bytes); ++i)
    bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  // The lengths sit in and at the edges of every length class, up to 200 bytes.
  for (size_t length : {1u, 5u, 12u, 16u, 24u, 32u, 48u, 64u, 65u, 100u, 128u, 129u, 200u}) {
    const uint64_t base_hash = internal::CityHash64V10(bytes, length);
    for (size_t i = 0; i < length; ++i) {
      // Each byte in turn has bit 0x40 flipped and then restored, so only one byte differs per
      // check.
      bytes[i] ^= 0x40;
      EXPECT_NE(internal::CityHash64V10(bytes, length), base_hash) << length << " " << i;
      bytes[i] ^= 0x40;
    }
  }
}

}  // namespace
}  // namespace installer

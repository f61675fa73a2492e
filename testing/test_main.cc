// The main() of every unit-test executable.

#include <windows.h>
#include <stdlib.h>
#include <wctype.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

#include "allocator/platform_services.h"
#include "base/command_line.h"
#include "base/metrics/platform_services.h"
#include "base/process/launch.h"
#include "base/strings/utf_string_conversions.h"
#include "testing/import_slot.h"
#include "testing/scoped_pending_renames_lock.h"

namespace {

// ctest runs large executables as shards through GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX.
// gtest has read them once the program starts; clearing them then keeps the child processes
// that tests start (a filter naming one child test) from sharding away their only test.
class ClearShardEnvironment : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest&) override {
    for (const char* name : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"}) {
      _putenv_s(name, "");
      ::SetEnvironmentVariableA(name, nullptr);
    }
  }
};

// The system's pending-rename list is shared by every test process of the prefix, and every
// writer rewrites it whole. A test that can schedule a deletion at restart holds
// ScopedPendingRenamesLock and takes its entries back before it ends; one that leaves entries
// under a temporary folder of this process (a ScopedTempDir, "brelto_test<pid>_...") fails
// here, naming them, and they are taken back so that no later test sees them.
class PendingRenamesLeftBehind : public testing::EmptyTestEventListener {
 public:
  PendingRenamesLeftBehind()
      : own_marker_(L"\\brelto_test" + std::to_wstring(::GetCurrentProcessId()) + L"_") {}

 private:
  static constexpr wchar_t kKey[] = L"System\\CurrentControlSet\\Control\\Session Manager";
  static constexpr wchar_t kValue[] = L"PendingFileRenameOperations";
  // A larger list is not read: no test makes one, and the check stays bounded.
  static constexpr DWORD kMaxBytes = 4 * 1024 * 1024;

  // The list's strings (sources and destinations alternating); false when there is none or
  // it cannot be read whole.
  static bool Read(std::vector<std::wstring>* strings) {
    DWORD type = 0, bytes = 0;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, kKey, kValue, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr,
                       &bytes) != ERROR_SUCCESS ||
        type != REG_MULTI_SZ || bytes == 0 || bytes > kMaxBytes) {
      return false;
    }
    std::vector<wchar_t> units(bytes / sizeof(wchar_t) + 2, L'\0');
    bytes = static_cast<DWORD>((units.size() - 2) * sizeof(wchar_t));
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, kKey, kValue, RRF_RT_REG_MULTI_SZ | RRF_NOEXPAND,
                       nullptr, units.data(), &bytes) != ERROR_SUCCESS) {
      return false;
    }
    const size_t count = bytes / sizeof(wchar_t);
    strings->clear();
    // Pairs of strings; the list ends at its last pair, before the closing empty string.
    for (size_t at = 0; at < count;) {
      size_t end = at;
      while (end < count && units[end] != L'\0')
        ++end;
      strings->emplace_back(units.data() + at, end - at);
      at = end + 1;
    }
    while (strings->size() % 2 != 0 && strings->back().empty())
      strings->pop_back();
    if (strings->size() % 2 != 0)
      strings->push_back(L"");
    return true;
  }

  bool IsOwn(const std::wstring& source) const {
    std::wstring lower(source);
    for (wchar_t& unit : lower)
      unit = towlower(unit);
    return lower.find(own_marker_) != std::wstring::npos;
  }

  // Takes this process's entries out of the list, under the lock; the others stay in order.
  void TakeBack() const {
    testing_support::ScopedPendingRenamesLock lock;
    std::vector<std::wstring> strings;
    if (!lock.held() || !Read(&strings))
      return;
    std::wstring kept;
    for (size_t i = 0; i + 1 < strings.size(); i += 2) {
      if (IsOwn(strings[i]))
        continue;
      kept += strings[i] + L'\0' + strings[i + 1] + L'\0';
    }
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
      return;
    if (kept.empty()) {
      ::RegDeleteValueW(key, kValue);
    } else {
      kept += L'\0';
      ::RegSetValueExW(key, kValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(kept.data()),
                       static_cast<DWORD>(kept.size() * sizeof(wchar_t)));
    }
    ::RegCloseKey(key);
  }

  void OnTestEnd(const testing::TestInfo&) override {
    std::vector<std::wstring> strings;
    if (!Read(&strings))
      return;
    std::wstring left;
    for (size_t i = 0; i + 1 < strings.size(); i += 2) {
      if (IsOwn(strings[i]))
        left += L"\n  " + strings[i];
    }
    if (left.empty())
      return;
    ADD_FAILURE() << "left in the system's pending-rename list (a test that can schedule a "
                     "deletion at restart holds ScopedPendingRenamesLock and takes its entries "
                     "back before it ends):"
                  << base::WideToUTF8(left);
    TakeBack();
  }

  const std::wstring own_marker_;
};

// gtest starts every death-test child with CreateProcessA while this process's standard error
// is captured. A start that Wine fails under load (ERROR_INTERNAL_ERROR, before the child ran
// any of its code) would end the whole test program through abort(), its message lost in the
// capture. The test programs send that call through the retry every other process start
// uses, and a start that still fails is told on the standard error the program began with.
using CreateProcessAFunction = decltype(&::CreateProcessA);
CreateProcessAFunction g_create_process_a = nullptr;
HANDLE g_first_stderr = nullptr;

BOOL WINAPI CreateProcessARetryingStartupFailure(
    LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD flags, LPVOID environment,
    LPCSTR directory, LPSTARTUPINFOA startup_info, LPPROCESS_INFORMATION process_info) {
  const bool started = base::CreateProcessRetryingStartupFailure([&] {
    return g_create_process_a(application, command_line, process_attributes, thread_attributes,
                              inherit_handles, flags, environment, directory, startup_info,
                              process_info) != FALSE;
  });
  if (!started && g_first_stderr) {
    const DWORD error = ::GetLastError();
    char line[96];
    const int length = wsprintfA(line, "CreateProcessA failed with error %lu\r\n", error);
    DWORD written = 0;
    ::WriteFile(g_first_stderr, line, static_cast<DWORD>(length), &written, nullptr);
    ::SetLastError(error);
  }
  return started ? TRUE : FALSE;
}

void RetryFailedProcessStarts() {
  ULONGLONG* slot = testing_support::FindImportSlot("kernel32.dll", "CreateProcessA");
  if (!slot)
    return;
  ::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_ERROR_HANDLE), ::GetCurrentProcess(),
                    &g_first_stderr, 0, FALSE, DUPLICATE_SAME_ACCESS);
  g_create_process_a = reinterpret_cast<CreateProcessAFunction>(*slot);
  testing_support::WriteImportSlot(
      slot, reinterpret_cast<ULONGLONG>(&CreateProcessARetryingStartupFailure));
}

}  // namespace

int main(int argc, char** argv) {
  // The services that the libraries above base install for it, and the process-wide command
  // line, as the program entry sets them up.
  slabwick::InstallPlatformServices();
  base::InstallMetricsPlatformServices();
  base::CommandLine::Init();
  RetryFailedProcessStarts();
  testing::InitGoogleMock(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new ClearShardEnvironment);
  // Listeners hear a test's end in the reverse order, so this one's failure is reported with
  // the test.
  testing::UnitTest::GetInstance()->listeners().Append(new PendingRenamesLeftBehind);
  return RUN_ALL_TESTS();
}

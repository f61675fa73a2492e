/*
 * Tests three Windows helpers: FILETIME conversions against hand-picked tick counts around the
 * Unix epoch, a bounded UTF-16 copy against a prefilled buffer, and reading a module's fixed
 * version information against the system's own version API.
 */
#include "crash/util/win/time.h"

#include <windows.h>
#include <string.h>
#include <time.h>

#include "gtest/gtest.h"

#include "base/files/file_path.h"
#include "crash/util/win/bounded_utf16_copy.h"
#include "crash/util/win/module_version.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace snagwell {
namespace {

// Splits a 64-bit tick count into FILETIME's low and high 32-bit halves, the inverse of ToUint64.
FILETIME Filetime(uint64_t ticks) {
  FILETIME filetime;
  filetime.dwLowDateTime = static_cast<DWORD>(ticks);
  filetime.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return filetime;
}

// kSecondsFrom1601To1970 times 10,000,000 ticks per second: the FILETIME of the Unix epoch.
constexpr uint64_t kEpochTicks = 116444736000000000;

TEST(CrashTimeTest, FiletimeConversions) {
  struct Case {
    uint64_t ticks;
    int64_t seconds;
    int32_t nanoseconds;
    int32_t microseconds;
  };
  // One tick is 100 nanoseconds but less than a microsecond, so the microsecond field stays 0.
  // 17000000000000000 ticks are 1700000000 seconds.
  const Case cases[] = {
      {kEpochTicks, 0, 0, 0},
      {kEpochTicks + 1, 0, 100, 0},
      {kEpochTicks + 15000000, 1, 500000000, 500000},
      {kEpochTicks + 17000000000000000, 1700000000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticks);
    const Timespec spec = FiletimeToTimespecEpoch(Filetime(c.ticks));
    EXPECT_EQ(c.seconds, spec.tv_sec);
    EXPECT_EQ(c.nanoseconds, spec.tv_nsec);
    const Timeval val = FiletimeToTimevalEpoch(Filetime(c.ticks));
    EXPECT_EQ(c.seconds, val.tv_sec);
    EXPECT_EQ(c.microseconds, val.tv_usec);
  }
  // Intervals get no epoch shift: 15000000 ticks are 1.5 seconds.
  const Timeval interval = FiletimeToTimevalInterval(Filetime(15000000));
  EXPECT_EQ(1, interval.tv_sec);
  EXPECT_EQ(500000, interval.tv_usec);

  const Timeval now = GetTimeOfDay();
  // Allows two seconds between the two clocks' reads and their rounding.
  EXPECT_LE(std::abs(static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(time(nullptr))), 2);
}

// In every case the return is the source length; at most capacity minus one characters are copied
// and then terminated, nothing past the terminator is written, and a capacity of zero writes
// nothing.
TEST(BoundedUtf16CopyTest, CutsAndReportsTheSourceLength) {
  const wchar_t source[] = L"0123456789";
  wchar_t destination[16];
  wmemset(destination, L'#', 16);
  EXPECT_EQ(10u, BoundedUtf16Copy(destination, source, 4));
  EXPECT_STREQ(L"012", destination);
  EXPECT_EQ(L'#', destination[4]);
  EXPECT_EQ(10u, BoundedUtf16Copy(destination, source, 11));
  EXPECT_STREQ(source, destination);
  wmemset(destination, L'#', 16);
  EXPECT_EQ(10u, BoundedUtf16Copy(destination, source, 0));
  EXPECT_EQ(L'#', destination[0]);
  // A capacity of 10 leaves room for nine characters and the terminator, one short of the source.
  EXPECT_EQ(10u, BoundedUtf16Copy(destination, source, 10));
  EXPECT_STREQ(L"012345678", destination);
}

TEST(ReadModuleVersionInfoTest, MatchesTheSystemsReadOfASystemModule) {
  wchar_t path[MAX_PATH];
  ASSERT_NE(0u, ::GetSystemDirectoryW(path, MAX_PATH));
  const base::FilePath kernel32 = base::FilePath(path).Append(L"kernel32.dll");
  VS_FIXEDFILEINFO info;
  ASSERT_TRUE(ReadModuleVersionInfo(kernel32, &info));
  EXPECT_EQ(VS_FFI_SIGNATURE, info.dwSignature);
  // Every set file flag must lie inside the flag mask.
  EXPECT_EQ(0u, info.dwFileFlags & ~info.dwFileFlagsMask);

  DWORD handle = 0;
  // The system's own route to the same record, compared field by field below.
  const DWORD size = ::GetFileVersionInfoSizeW(kernel32.value().c_str(), &handle);
  std::vector<char> data(size);
  ASSERT_TRUE(::GetFileVersionInfoW(kernel32.value().c_str(), 0, size, data.data()));
  VS_FIXEDFILEINFO* system = nullptr;
  UINT length = 0;
  // A sub-block of a single backslash names the root VS_FIXEDFILEINFO.
  ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&system), &length));
  EXPECT_EQ(system->dwFileVersionMS, info.dwFileVersionMS);
  EXPECT_EQ(system->dwFileVersionLS, info.dwFileVersionLS);
  EXPECT_EQ(system->dwProductVersionMS, info.dwProductVersionMS);
}

TEST(ReadModuleVersionInfoTest, AFileWithoutAResourceFailsQuietly) {
  // The running test executable carries no version resource.
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  // Capture starts after the path lookup, so only ReadModuleVersionInfo's logging is seen.
  testing_support::ScopedLogCapture log;
  VS_FIXEDFILEINFO info;
  EXPECT_FALSE(ReadModuleVersionInfo(base::FilePath(self), &info));
  EXPECT_TRUE(log.captured().empty());

  EXPECT_FALSE(ReadModuleVersionInfo(base::FilePath(L"C:\\no\\such\\module.dll"), &info));
  // A missing file, by contrast, logs a warning naming GetFileVersionInfoSize.
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "GetFileVersionInfoSize: "));
}

}  // namespace
}  // namespace snagwell

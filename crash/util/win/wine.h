// File: crash/util/win/wine.h
//
// Whether the process runs under Wine, for the few places where the crash handler steps
// around a fault of Wine's own: ntdll exports wine_get_version under Wine and never on
// Windows. The real answer is looked up once per process.
//
//   if (snagwell::GetWineApi().RunningUnderWine())
//     ...leave out what Wine's server cannot serve...
//
// Users: ProcessInfo::Handles. Thread-safe; the seam is process-wide.

#ifndef CRASH_UTIL_WIN_WINE_H_
#define CRASH_UTIL_WIN_WINE_H_

namespace snagwell {

// Seam: every test runs under Wine, so a test of what the handler does on Windows installs
// an API that answers false. The default asks ntdll.
class WineApi {
 public:
  virtual ~WineApi() = default;
  // Whether ntdll exports wine_get_version (decided on the first call, once per process).
  virtual bool RunningUnderWine();
};

// The process-wide instance (the real answer unless a test replaced it).
WineApi& GetWineApi();

// Installs `api` for the scope's lifetime (scopes nest); the caller keeps ownership.
class ScopedWineApiForTesting {
 public:
  explicit ScopedWineApiForTesting(WineApi* api);
  ScopedWineApiForTesting(const ScopedWineApiForTesting&) = delete;
  ScopedWineApiForTesting& operator=(const ScopedWineApiForTesting&) = delete;
  ~ScopedWineApiForTesting();

 private:
  WineApi* previous_;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_WIN_WINE_H_

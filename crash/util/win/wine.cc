#include "crash/util/win/wine.h"

#include <windows.h>

#include <atomic>

namespace snagwell {
namespace {

std::atomic<WineApi*> g_test_wine_api{nullptr};

}  // namespace

bool WineApi::RunningUnderWine() {
  // ntdll is in every process from its start, so its handle needs no load.
  static const bool under_wine = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return under_wine;
}

WineApi& GetWineApi() {
  static WineApi system_api;
  WineApi* const test_api = g_test_wine_api.load();
  return test_api ? *test_api : system_api;
}

ScopedWineApiForTesting::ScopedWineApiForTesting(WineApi* api)
    : previous_(g_test_wine_api.exchange(api)) {}

ScopedWineApiForTesting::~ScopedWineApiForTesting() {
  g_test_wine_api.store(previous_);
}

}  // namespace snagwell

#include "base/win/com_initializer.h"

#include <windows.h>

#include <thread>

#include "gtest/gtest.h"

#include "base/win/resource_exhaustion.h"

namespace base {
namespace {

// Whether COM is initialised on this thread, seen by trying a conflicting apartment: an
// initialised apartment answers S_FALSE (same model) or RPC_E_CHANGED_MODE.
bool IsComInitialized(DWORD probe_model) {
  const HRESULT hr = ::CoInitializeEx(nullptr, probe_model);
  if (SUCCEEDED(hr))
    ::CoUninitialize();
  return hr == S_FALSE || hr == RPC_E_CHANGED_MODE;
}

// Runs `test` on a fresh thread, so each test starts with COM uninitialised.
template <typename Test>
void OnNewThread(Test test) {
  std::thread thread(test);
  thread.join();
}

TEST(ComInitializerTest, SingleThreadedApartmentForItsLifetime) {
  OnNewThread([] {
    {
      ComInitializer com(/*block_premature_uninit=*/false);
      EXPECT_TRUE(com.Succeeded());
      EXPECT_EQ(S_OK, com.hr());
      EXPECT_EQ(RPC_E_CHANGED_MODE, ::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    }
    EXPECT_FALSE(IsComInitialized(COINIT_MULTITHREADED));
  });
}

TEST(ComInitializerTest, MultithreadedApartment) {
  OnNewThread([] {
    {
      ComInitializer com(ComInitializer::kMTA, /*block_premature_uninit=*/false);
      EXPECT_TRUE(com.Succeeded());
      EXPECT_EQ(RPC_E_CHANGED_MODE, ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    }
    EXPECT_FALSE(IsComInitialized(COINIT_APARTMENTTHREADED));
  });
}

TEST(ComInitializerTest, ConflictingApartmentFailsWithoutUninitializing) {
  OnNewThread([] {
    ASSERT_EQ(S_OK, ::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    {
      ComInitializer com(/*block_premature_uninit=*/true);
      EXPECT_FALSE(com.Succeeded());
      EXPECT_EQ(RPC_E_CHANGED_MODE, com.hr());
    }
    // The failed initializer did not take the thread's own reference away.
    EXPECT_EQ(S_FALSE, ::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    ::CoUninitialize();
    ::CoUninitialize();
  });
}

// A foreign CoUninitialize that would drop the last apartment reference leaves COM
// initialised only when the balancer was asked for.
TEST(ComInitializerTest, BalancerKeepsTheApartmentAlive) {
  struct Case {
    bool block_premature_uninit;
    bool still_initialized;
  } cases[] = {{true, true}, {false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block_premature_uninit);
    OnNewThread([c] {
      ComInitializer com(c.block_premature_uninit);
      ASSERT_TRUE(com.Succeeded());
      ::CoUninitialize();  // Foreign code, once too often.
      EXPECT_EQ(c.still_initialized, IsComInitialized(COINIT_APARTMENTTHREADED));
      if (!c.still_initialized) {
        // Give the initializer back the reference its destructor releases.
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      }
    });
  }
}

TEST(ComUninitBalancerTest, AnswersItsInterfacesOnly) {
  OnNewThread([] {
    auto* balancer = new ComUninitBalancer(COINIT_APARTMENTTHREADED);
    void* object = nullptr;
    EXPECT_EQ(S_OK, balancer->QueryInterface(IID_IUnknown, &object));
    EXPECT_EQ(static_cast<IInitializeSpy*>(balancer), object);
    balancer->Release();
    EXPECT_EQ(S_OK, balancer->QueryInterface(IID_IInitializeSpy, &object));
    balancer->Release();
    EXPECT_EQ(E_NOINTERFACE, balancer->QueryInterface(IID_IClassFactory, &object));
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(E_FAIL, balancer->PostInitialize(E_FAIL, 0, 3));
    EXPECT_EQ(3u, balancer->apartment_references());
    balancer->Disable();
    EXPECT_FALSE(balancer->registered());
    EXPECT_EQ(0u, balancer->apartment_references());
    EXPECT_EQ(0u, balancer->Release());
  });
}

int g_exhausted_calls = 0;
void CountExhaustion() {
  ++g_exhausted_calls;
}

TEST(ResourceExhaustionTest, HandlerIsCalledAndReturns) {
  g_exhausted_calls = 0;
  SetResourceExhaustedHandler(CountExhaustion);
  OnResourceExhausted();
  OnResourceExhausted();
  SetResourceExhaustedHandler(nullptr);
  EXPECT_EQ(2, g_exhausted_calls);
}

TEST(ResourceExhaustionDeathTest, WithoutHandlerTheProcessEnds) {
  SetResourceExhaustedHandler(nullptr);
  EXPECT_DEATH(OnResourceExhausted(), "System resource exhausted.");
}

}  // namespace
}  // namespace base

/*
 * Initialises COM on the constructing thread for the object's lifetime and, when asked, registers
 * a ComUninitBalancer spy that sees each CoInitializeEx and CoUninitialize on that thread. The
 * balancer exists before the initializer's own CoInitializeEx and is disabled before its own
 * CoUninitialize. The initializer holds the balancer's starting reference and releases it in the
 * destructor whether or not initialising succeeded.
 */
#include "base/win/com_initializer.h"

#include <new>

#include "base/win/resource_exhaustion.h"

namespace base {

ComUninitBalancer::ComUninitBalancer(DWORD co_init) : co_init_(co_init) {
  // When registration fails, registered_ stays false, so Disable does nothing and PreUninitialize
  // never re-initialises.
  registered_ = SUCCEEDED(::CoRegisterInitializeSpy(this, &cookie_));
}

ComUninitBalancer::~ComUninitBalancer() = default;

void ComUninitBalancer::Disable() {
  if (!registered_)
    return;
  ::CoRevokeInitializeSpy(cookie_);
  // Cleared so apartment_references reads 0 once the spy no longer tracks the thread.
  apartment_references_ = 0;
  registered_ = false;
}

IFACEMETHODIMP ComUninitBalancer::QueryInterface(REFIID riid, void** object) {
  if (!object)
    return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IInitializeSpy)) {
    *object = static_cast<IInitializeSpy*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

IFACEMETHODIMP_(ULONG) ComUninitBalancer::AddRef() {
  return static_cast<ULONG>(ref_count_.fetch_add(1) + 1);
}

IFACEMETHODIMP_(ULONG) ComUninitBalancer::Release() {
  const int32_t remaining = ref_count_.fetch_sub(1) - 1;
  if (remaining == 0)
    delete this;
  return static_cast<ULONG>(remaining);
}

IFACEMETHODIMP ComUninitBalancer::PreInitialize(DWORD /*apartment*/, DWORD /*current_references*/) {
  return S_OK;
}

IFACEMETHODIMP ComUninitBalancer::PostInitialize(HRESULT result, DWORD /*apartment*/,
                                                 DWORD new_references) {
  apartment_references_ = new_references;
  return result;
}

IFACEMETHODIMP ComUninitBalancer::PreUninitialize(DWORD current_references) {
  // The coming CoUninitialize would tear the apartment down under the initializer that
  // still owns it: take one more reference first.
  if (current_references == 1 && registered_)
    ::CoInitializeEx(nullptr, co_init_);
  return S_OK;
}

IFACEMETHODIMP ComUninitBalancer::PostUninitialize(DWORD new_references) {
  apartment_references_ = new_references;
  return S_OK;
}

ComInitializer::ComInitializer(bool block_premature_uninit) {
  Initialize(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, block_premature_uninit);
  if (hr_ == E_OUTOFMEMORY)
    OnResourceExhausted();
}

ComInitializer::ComInitializer(SelectMTA, bool block_premature_uninit) {
  Initialize(COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE, block_premature_uninit);
}

void ComInitializer::Initialize(DWORD co_init, bool block_premature_uninit) {
  if (block_premature_uninit)
    balancer_ = new (std::nothrow) ComUninitBalancer(co_init);
  hr_ = ::CoInitializeEx(nullptr, co_init);
}

ComInitializer::~ComInitializer() {
  // Only a successful initialise owns a reference to give back; after RPC_E_CHANGED_MODE the
  // thread's existing apartment is left untouched.
  if (Succeeded()) {
    if (balancer_) {
      // Revoked first: otherwise this CoUninitialize, at one reference, would make the spy
      // re-initialise, and the apartment would outlive the initializer.
      balancer_->Disable();
      balancer_->Release();
      balancer_ = nullptr;
    }
    ::CoUninitialize();
  }
  if (balancer_)
    balancer_->Release();
}

bool ComInitializer::Succeeded() const {
  return SUCCEEDED(hr_);
}

}  // namespace base

// ComInitializer: initialises COM on the calling thread for its lifetime, in the
// single-threaded apartment (the setup driver's main thread) or the multithreaded one.
// Optionally a `ComUninitBalancer` keeps the apartment alive when foreign code calls
// CoUninitialize once too often while the initializer still needs it.
//
//   base::ComInitializer com(/*block_premature_uninit=*/false);
//   if (!com.Succeeded()) return kComInitFailed;
//
// Both objects belong to the thread that created them (COM apartments are per thread).

#ifndef BASE_WIN_COM_INITIALIZER_H_
#define BASE_WIN_COM_INITIALIZER_H_

#include <objbase.h>
#include <objidl.h>

#include <atomic>
#include <cstdint>

namespace base {

// An initialize spy that re-initialises the apartment right before an uninitialisation that
// would drop its last reference.
class ComUninitBalancer final : public IInitializeSpy {
 public:
  // Registers the spy; `co_init` are the apartment flags to re-initialise with.
  explicit ComUninitBalancer(DWORD co_init);
  ComUninitBalancer(const ComUninitBalancer&) = delete;
  ComUninitBalancer& operator=(const ComUninitBalancer&) = delete;

  // Revokes the spy; afterwards it no longer balances.
  void Disable();

  bool registered() const { return registered_; }
  DWORD apartment_references() const { return apartment_references_; }

  // IUnknown.
  IFACEMETHODIMP QueryInterface(REFIID riid, void** object) override;
  IFACEMETHODIMP_(ULONG) AddRef() override;
  IFACEMETHODIMP_(ULONG) Release() override;

  // IInitializeSpy.
  IFACEMETHODIMP PreInitialize(DWORD apartment, DWORD current_references) override;
  IFACEMETHODIMP PostInitialize(HRESULT result, DWORD apartment, DWORD new_references) override;
  IFACEMETHODIMP PreUninitialize(DWORD current_references) override;
  IFACEMETHODIMP PostUninitialize(DWORD new_references) override;

 private:
  ~ComUninitBalancer();

  std::atomic<int32_t> ref_count_{1};
  DWORD co_init_;
  DWORD apartment_references_ = 0;
  ULARGE_INTEGER cookie_ = {};
  bool registered_ = false;
};

class ComInitializer {
 public:
  enum SelectMTA { kMTA };

  // Single-threaded apartment (COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE). An
  // E_OUTOFMEMORY result is reported through OnResourceExhausted.
  explicit ComInitializer(bool block_premature_uninit);
  // Multithreaded apartment (COINIT_DISABLE_OLE1DDE).
  ComInitializer(SelectMTA, bool block_premature_uninit);
  virtual ~ComInitializer();
  ComInitializer(const ComInitializer&) = delete;
  ComInitializer& operator=(const ComInitializer&) = delete;

  // Whether CoInitializeEx succeeded (S_OK or S_FALSE).
  virtual bool Succeeded() const;
  HRESULT hr() const { return hr_; }

 private:
  void Initialize(DWORD co_init, bool block_premature_uninit);

  HRESULT hr_ = E_FAIL;
  ComUninitBalancer* balancer_ = nullptr;
};

}  // namespace base

#endif  // BASE_WIN_COM_INITIALIZER_H_

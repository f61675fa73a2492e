// File: base/win/internal/handle_verifier_impl.h
//
// The verifier a module builds for itself. Exposed to tests, which check the tracking rules
// on private instances without disturbing the process's verifier.

#ifndef BASE_WIN_INTERNAL_HANDLE_VERIFIER_IMPL_H_
#define BASE_WIN_INTERNAL_HANDLE_VERIFIER_IMPL_H_

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <unordered_map>

#include "base/stack_trace.h"
#include "base/synchronization/lock.h"
#include "base/win/handle_verifier.h"

namespace base::internal {

struct HandleTrackingInfo {
  const void* owner;
  const void* first_pc;
  const void* second_pc;
  std::unique_ptr<StackTrace> creation_stack;
  uint32_t thread_id;
};

// CityHash64 over the eight bytes of the handle value.
struct HandleHash {
  size_t operator()(HANDLE handle) const;
};

class HandleVerifierImpl final : public HandleVerifier {
 public:
  // |lock| guards the tracking map and must outlive the verifier (null is a fatal error).
  HandleVerifierImpl(bool enabled, Lock* lock);
  HandleVerifierImpl(const HandleVerifierImpl&) = delete;
  HandleVerifierImpl& operator=(const HandleVerifierImpl&) = delete;
  // Test instances may be destroyed; the process's verifier never is.
  ~HandleVerifierImpl();

  bool CloseHandle(HANDLE handle) override;
  void BeginTracking(HANDLE handle, const void* owner, const void* first_pc,
                     const void* second_pc) override;
  void EndTracking(HANDLE handle, const void* owner, const void* first_pc,
                   const void* second_pc) override;
  void Disable() override;
  void ReportHandleClosing(HANDLE handle, HandleOperation operation) override;
  HMODULE GetModule() const override;

  bool enabled() const { return enabled_; }
  size_t tracked_count_for_testing();

 private:
  StackTrace creation_stack_;
  bool enabled_;
  Lock* lock_;
  std::unordered_map<HANDLE, HandleTrackingInfo, HandleHash> tracked_handles_;
};

}  // namespace base::internal

#endif  // BASE_WIN_INTERNAL_HANDLE_VERIFIER_IMPL_H_

// File: base/win/handle_verifier.h
//
// The process-wide handle verifier. Every handle the system owns is closed through it
// (CloseHandleViaVerifier), which turns a failed CloseHandle (a double close, or a value
// that never was a handle) into an immediate crash at the faulty close. It can also track
// handles with their owners and the stacks on which they were taken, and crash when a
// handle is tracked twice, released by the wrong owner, or closed behind its owner's back.
//
// One verifier serves all modules of the process: the executable exports GetHandleVerifier,
// and a module that carries its own copy of this library adopts the executable's verifier
// through that export. A verifier is called across modules only through its table of
// operations (the virtual functions below, in this fixed order).
//
// Thread-safety: any thread may close handles; tracking operations take the verifier's
// lock; CloseHandle and Disable take no lock.

#ifndef BASE_WIN_HANDLE_VERIFIER_H_
#define BASE_WIN_HANDLE_VERIFIER_H_

#include <windows.h>
#include <stdint.h>

namespace base {

// Codes recorded when a tracking check fails.
enum class HandleOperation : uint32_t {
  kAlreadyTracked = 0,  // tracking began for a handle that is tracked
  kNotTracked = 1,      // tracking ended for a handle that is not tracked
  kWrongOwner = 2,      // tracking ended by an owner other than the one that began it
};

class HandleVerifier {
 public:
  // Closes |handle| with the system's CloseHandle; a failure crashes, enabled or not.
  virtual bool CloseHandle(HANDLE handle) = 0;
  // Records |handle| as owned by |owner| (enabled only); tracking it twice crashes.
  virtual void BeginTracking(HANDLE handle, const void* owner, const void* first_pc,
                             const void* second_pc) = 0;
  // Ends tracking of |handle| by |owner| (enabled only); an untracked handle or another
  // owner crashes. The code addresses are not compared.
  virtual void EndTracking(HANDLE handle, const void* owner, const void* first_pc,
                           const void* second_pc) = 0;
  // Turns the tracking operations into no-ops for good.
  virtual void Disable() = 0;
  // For hooks that see other code close or duplicate |handle|: crashes with |operation| if
  // the handle is tracked, unless the close comes from this verifier's own CloseHandle on
  // the calling thread.
  virtual void ReportHandleClosing(HANDLE handle, HandleOperation operation) = 0;
  // The base address of the module that built this verifier.
  virtual HMODULE GetModule() const = 0;

 protected:
  // Verifiers live until the process ends; nobody deletes one through this interface.
  ~HandleVerifier() = default;
};

// Whether |handle| is a handle: not 0 and its low 32 bits below 0xFFFFFFF4. So 0 and -1 to
// -12 (INVALID_HANDLE_VALUE and the current-process and current-thread pseudo-handles among
// them) are no handle.
inline bool IsValidHandleValue(HANDLE handle) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  return value != 0 && static_cast<uint32_t>(value) < 0xFFFFFFF4u;
}

// Closes |handle| through the process's verifier. Returns true; a failed close never
// returns.
bool CloseHandleViaVerifier(HANDLE handle);
// Disables the process verifier's tracking (closing still crashes on failure).
void DisableHandleVerifier();
// The verifier this module uses: the executable's, adopted through its export, or this
// module's own (enabled in the executable, disabled elsewhere).
HandleVerifier* GetActiveHandleVerifier();

}  // namespace base

// Exported from the executable under exactly this name: the process's verifier, opaque.
extern "C" __declspec(dllexport) void* GetHandleVerifier();

#endif  // BASE_WIN_HANDLE_VERIFIER_H_

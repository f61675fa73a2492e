// Capture of the calling thread's registers, as a crash handler's client records them just
// before it asks for a dump of itself.

#ifndef CRASH_UTIL_WIN_CAPTURE_CONTEXT_H_
#define CRASH_UTIL_WIN_CAPTURE_CONTEXT_H_

#include <windows.h>

namespace snagwell {

// Fills `context` (16-byte aligned, as CONTEXT is) with the caller's registers as they were
// at the call: control, integer, segment and floating-point state (ContextFlags 0x10000F).
// Rip is the return address, Rsp the caller's stack pointer after the return, Rcx the
// address of `context`; the parameter-home and debug-register fields are zero. Every
// register, the flags included, is unchanged on return.
extern "C" void CaptureRegisterContext(CONTEXT* context);

}  // namespace snagwell

#endif  // CRASH_UTIL_WIN_CAPTURE_CONTEXT_H_

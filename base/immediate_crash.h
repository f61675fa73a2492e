// The immediate crash: the end of the process on a broken invariant.
//
// ImmediateCrash() executes a breakpoint followed by an undefined-instruction trap at the
// call site. It writes nothing, unwinds nothing and never returns; the operating system's
// unhandled-exception path (the crash-reporting client, when installed) takes over. Safe to
// call from any thread.

#ifndef BASE_IMMEDIATE_CRASH_H_
#define BASE_IMMEDIATE_CRASH_H_

namespace base {

// Ends the process at once with int3 followed by ud2. Inlined so that the trap sits in the
// failing function and the crash address identifies the check site.
[[noreturn]] inline __attribute__((always_inline)) void ImmediateCrash() {
  __asm__ volatile("int3\n\tud2");
  __builtin_unreachable();
}

}  // namespace base

#endif  // BASE_IMMEDIATE_CRASH_H_

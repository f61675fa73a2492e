// The process-wide answer to running out of a system resource (handles, desktop heap, COM
// memory): a handler that the setup driver may install for the stretches where exhaustion is
// survivable; without one, exhaustion ends the process.
//
// The handler is a process-wide setting made during start-up on the main thread.

#ifndef BASE_WIN_RESOURCE_EXHAUSTION_H_
#define BASE_WIN_RESOURCE_EXHAUSTION_H_

namespace base {

using OnResourceExhaustedFunction = void (*)();

// Installs `handler` (null removes it).
void SetResourceExhaustedHandler(OnResourceExhaustedFunction handler);

// Calls the installed handler and returns; without one, logs "System resource exhausted."
// as a fatal message, which ends the process.
void OnResourceExhausted();

}  // namespace base

#endif  // BASE_WIN_RESOURCE_EXHAUSTION_H_

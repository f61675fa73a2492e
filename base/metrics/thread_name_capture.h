// Thread names for memory profiling: while capture is on, each name a thread takes is kept in
// the thread's allocation-context record, so allocation samples can say which thread made
// them. Capture is off unless memory profiling switches it on.
//
// Thread-safety: the switch is process-wide and atomic; the record is per thread.

#ifndef BASE_METRICS_THREAD_NAME_CAPTURE_H_
#define BASE_METRICS_THREAD_NAME_CAPTURE_H_

namespace base {

// Switches the capture of thread names on or off for the whole process.
void SetThreadNameCaptureEnabled(bool enabled);
bool IsThreadNameCaptureEnabled();

// While capture is on, stores `name` (kept by pointer; it must stay valid) in the calling
// thread's allocation-context record; otherwise does nothing.
void SetThreadNameForAllocationContext(const char* name);
// The name stored for the calling thread, or null.
const char* GetThreadNameForAllocationContext();

}  // namespace base

#endif  // BASE_METRICS_THREAD_NAME_CAPTURE_H_

// Tells whether a handle value of this process has been closed. Handle values are reused at
// once: another thread that opens a handle may take the closed value, so "the value is not
// open" alone is a race. The watch keeps a second handle to the object and judges the value
// by whether it still names that object.
#ifndef TESTING_HANDLE_CLOSURE_WATCH_H_
#define TESTING_HANDLE_CLOSURE_WATCH_H_

#include <windows.h>

namespace testing_support {

class HandleClosureWatch {
 public:
  explicit HandleClosureWatch(HANDLE handle) : value_(handle) {
    ::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &witness_, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
  }
  ~HandleClosureWatch() {
    if (witness_ != nullptr)
      ::CloseHandle(witness_);
  }
  HandleClosureWatch(const HandleClosureWatch&) = delete;
  HandleClosureWatch& operator=(const HandleClosureWatch&) = delete;

  // False also when the watch could not be set up (the handle was not open to begin with).
  bool IsClosed() const {
    if (witness_ == nullptr)
      return false;
    DWORD flags = 0;
    if (!::GetHandleInformation(value_, &flags))
      return true;
    using CompareObjectHandlesFunction = BOOL(WINAPI*)(HANDLE, HANDLE);
    static const auto compare =
        reinterpret_cast<CompareObjectHandlesFunction>(reinterpret_cast<void*>(
            ::GetProcAddress(::GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
    // Without the comparison an open value cannot be told apart from a reuse: not closed.
    return compare != nullptr && !compare(value_, witness_);
  }

 private:
  HANDLE value_;
  HANDLE witness_ = nullptr;
};

}  // namespace testing_support

#endif  // TESTING_HANDLE_CLOSURE_WATCH_H_

// File: tracing/vm/vm_status.h
//
// Results of the patch machine: `VmStatus` is kOk, kError (the operation did not apply; no
// text) or kAbort (a hard failure carrying a stack trace of "file:line text" lines, the first
// written where the abort was raised, each further one by a layer that passed it on).
// `VmStatusOr<T>` adds a value that is present when the code is kOk.
//
//   VmStatus status = VM_ABORT("Register (id = %d) is out of bounds", id);
//   if (status.IsAbort()) return status.AddLine(VM_LINE("instruction[%d]", i));
//
// Thread-safety: none; values are copied between owners.

#ifndef TRACING_VM_VM_STATUS_H_
#define TRACING_VM_VM_STATUS_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "tracing/base/logging.h"

namespace lumetra {

class VmStatus {
 public:
  enum Code : uint8_t { kOk = 0, kError = 1, kAbort = 2 };

  VmStatus() = default;
  explicit VmStatus(Code code) : code_(code) {}

  static VmStatus Ok() { return VmStatus(kOk); }
  static VmStatus Error() { return VmStatus(kError); }
  static VmStatus Abort(std::string line) {
    VmStatus status(kAbort);
    status.stack_trace_.push_back(std::move(line));
    return status;
  }
  // An abort without any line.
  static VmStatus AbortEmpty() { return VmStatus(kAbort); }

  Code code() const { return code_; }
  bool IsOk() const { return code_ == kOk; }
  bool IsError() const { return code_ == kError; }
  bool IsAbort() const { return code_ == kAbort; }

  // Appends a line to an abort's stack trace (ignored for other codes); returns *this.
  VmStatus& AddLine(std::string line) {
    if (code_ == kAbort)
      stack_trace_.push_back(std::move(line));
    return *this;
  }
  const std::vector<std::string>& stack_trace() const { return stack_trace_; }

 private:
  Code code_ = kOk;
  std::vector<std::string> stack_trace_;
};

template <typename T>
class VmStatusOr {
 public:
  VmStatusOr(T value) : value_(std::move(value)) {}  // NOLINT(runtime/explicit)
  // |status| must not be kOk (a kOk without a value is a kError).
  VmStatusOr(VmStatus status) : status_(std::move(status)) {  // NOLINT(runtime/explicit)
    if (status_.IsOk())
      status_ = VmStatus::Error();
  }

  bool ok() const { return status_.IsOk(); }
  const VmStatus& status() const { return status_; }
  VmStatus& status() { return status_; }
  T& value() { return value_; }
  const T& value() const { return value_; }
  T* operator->() { return &value_; }
  T& operator*() { return value_; }

 private:
  VmStatus status_;
  T value_{};
};

// "file:line " followed by the printf-formatted text.
std::string VmFormatLine(const char* file, int line, const char* format, ...)
    __attribute__((format(gnu_printf, 3, 4)));

}  // namespace lumetra

#define VM_LINE(...) \
  ::lumetra::VmFormatLine(::lumetra::LogBasename(__FILE__), __LINE__, __VA_ARGS__)
#define VM_NO_MESSAGE() VM_LINE("<no message>")
#define VM_ABORT(...) ::lumetra::VmStatus::Abort(VM_LINE(__VA_ARGS__))

#endif  // TRACING_VM_VM_STATUS_H_

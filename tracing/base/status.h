// File: tracing/base/status.h
//
// Recoverable failures of the tracing library as values: `Status` (ok, or an error with its
// message and optional payloads) and `StatusOr<T>` (an error status, or an ok status with a
// value). Misuse is fatal: an error status without a message, a StatusOr built from an ok
// status.
//
//   Status status = ErrorStatusPrintf("Too many buffers configured (%u)", n);
//   StatusOr<Regex> re = Regex::Create(pattern, 0);
//   if (!re.ok()) return re.status();
//
// Thread-safety: values; use one from one thread at a time.

#ifndef TRACING_BASE_STATUS_H_
#define TRACING_BASE_STATUS_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tracing/base/logging.h"

namespace lumetra {

class Status {
 public:
  // An ok status.
  Status() = default;
  // An error status; |message| must not be empty.
  explicit Status(std::string message);

  bool ok() const { return ok_; }
  // The error's message; "" for an ok status.
  const std::string& message() const { return message_; }
  const char* c_message() const { return message_.c_str(); }

  // Payloads travel with the status and are copied with it.
  void SetPayload(const std::string& key, const std::string& value);
  // The payload of |key|, if any.
  std::optional<std::string> GetPayload(const std::string& key) const;

 private:
  bool ok_ = true;
  std::string message_;
  std::vector<std::pair<std::string, std::string>> payloads_;
};

inline Status OkStatus() {
  return Status();
}

// An error status whose message is formatted printf style; a format error or an empty result
// gives "[printf format error]".
Status ErrorStatusPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

template <typename T>
class StatusOr {
 public:
  // From an error status; an ok status here is fatal.
  StatusOr(Status status) : status_(std::move(status)) {  // NOLINT(runtime/explicit)
    if (status_.ok()) {
      LUMETRA_FATAL("base::OkStatus passed to StatusOr: this is not allowed (errno: %d, %s)");
    }
  }
  // An ok status holding |value|.
  StatusOr(T value) : value_(std::move(value)) {}  // NOLINT(runtime/explicit)

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  // The value; only for an ok StatusOr.
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  T& operator*() { return *value_; }

 private:
  Status status_;
  std::optional<T> value_;
};

}  // namespace lumetra

#endif  // TRACING_BASE_STATUS_H_

/*
 * Builds error statuses, keeps their key/value payloads and formats printf-style error messages.
 * Payloads sit in a small vector that is searched linearly, so each key appears at most once.
 */
#include "tracing/base/status.h"

#include <stdarg.h>
#include <stdio.h>

namespace lumetra {

Status::Status(std::string message) : ok_(false), message_(std::move(message)) {
  LUMETRA_CHECK(!message_.empty());
}

void Status::SetPayload(const std::string& key, const std::string& value) {
  // A key that is already present has its value replaced in place and gains no second entry.
  for (auto& payload : payloads_) {
    if (payload.first == key) {
      payload.second = value;
      return;
    }
  }
  payloads_.emplace_back(key, value);
}

std::optional<std::string> Status::GetPayload(const std::string& key) const {
  for (const auto& payload : payloads_) {
    if (payload.first == key)
      return payload.second;
  }
  return std::nullopt;
}

Status ErrorStatusPrintf(const char* format, ...) {
  std::string message(1024, '\0');
  // Starts with 1024 characters. A longer result, say 5000, resizes to exactly 5000 and formats
  // again, and the second pass then fits.
  for (;;) {
    va_list args;
    va_start(args, format);
    const int result = vsnprintf(message.data(), message.size() + 1, format, args);
    va_end(args);
    // A negative result and an empty message both end here, because an error status may not have
    // an empty message.
    if (result <= 0)
      return Status("[printf format error]");
    if (static_cast<size_t>(result) <= message.size()) {
      message.resize(static_cast<size_t>(result));
      return Status(std::move(message));
    }
    message.resize(static_cast<size_t>(result));
  }
}

}  // namespace lumetra

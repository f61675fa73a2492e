// The mandatory integrity level of a process or token, as a five-step enumeration. Used by
// the de-elevated launch to tell an elevated shell from a normal one. Thread-safe.

#ifndef BASE_PROCESS_PROCESS_INFO_H_
#define BASE_PROCESS_PROCESS_INFO_H_

#include <stdint.h>

#include <optional>

#include "base/win/access_token.h"

namespace base {

enum IntegrityLevel : int32_t {
  INTEGRITY_UNKNOWN = 0,
  UNTRUSTED_INTEGRITY = 1,
  LOW_INTEGRITY = 2,
  MEDIUM_INTEGRITY = 3,
  HIGH_INTEGRITY = 4,
};

// The integrity level of process `pid`; INTEGRITY_UNKNOWN when it cannot be opened.
IntegrityLevel GetProcessIntegrityLevel(uint32_t pid);

// The integrity level of `token`. No token: logs an error and gives INTEGRITY_UNKNOWN. A
// level that cannot be read counts as HIGH_INTEGRITY.
IntegrityLevel IntegrityLevelFromToken(const std::optional<win::AccessToken>& token);

}  // namespace base

#endif  // BASE_PROCESS_PROCESS_INFO_H_

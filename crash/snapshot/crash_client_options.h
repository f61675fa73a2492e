// CrashClientOptions: the per-module client options of a crashed process, merged over its
// modules (the first module that sets a field decides it).

#ifndef CRASH_SNAPSHOT_CRASH_CLIENT_OPTIONS_H_
#define CRASH_SNAPSHOT_CRASH_CLIENT_OPTIONS_H_

#include <stdint.h>

#include "crash/client/snagwell_info.h"

namespace snagwell {

struct CrashClientOptions {
  // Disabled: the handler takes no report for the crash.
  TriState capture_on_crash = TriState::kUnset;
  // Read, validated and merged; nothing acts on it.
  TriState reserved_option = TriState::kUnset;
  // Enabled: memory that registers and stack words point to is captured, within
  // `indirect_memory_cap` bytes.
  TriState gather_indirect_memory = TriState::kUnset;
  uint32_t indirect_memory_cap = 0;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_CRASH_CLIENT_OPTIONS_H_

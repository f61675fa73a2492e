// Filling the snapshot's CPU records from the system's CONTEXT and WOW64_CONTEXT, the x87
// save-area conversions, and the run-time test for enabled extended processor states.
//
//   snagwell::CPUContextX86_64 record;
//   snagwell::InitializeX64Context(*context, &record);

#ifndef CRASH_SNAPSHOT_WIN_CPU_CONTEXT_WIN_H_
#define CRASH_SNAPSHOT_WIN_CPU_CONTEXT_WIN_H_

#include <windows.h>
#include <stdint.h>

#include <optional>

#include "crash/snapshot/cpu_context.h"

namespace snagwell {

// The user CET state of a thread: the control value and the shadow stack pointer.
struct UserCetState {
  uint64_t cet_u = 0;
  uint64_t ssp = 0;
};

// Zeroes `out`, then copies each register group whose flag bits are all set in the context.
// A context without the x86 (x64) architecture bit logs "non-x86 context" ("non-x64
// context") and leaves the record zero.
void InitializeX86Context(const WOW64_CONTEXT& context, CPUContextX86* out);
void InitializeX64Context(const CONTEXT& context, CPUContextX86_64* out);

// Adds the user CET state to `out` when one is given and the context carries the extended
// state (flags 0x00100040).
void InitializeX64XStateCet(const CONTEXT& context, const std::optional<UserCetState>& cet,
                            CPUContextX86_64* out);

void FxsaveToFsave(const CPUContextFxsave& fxsave, CPUContextFsave* fsave);
void FsaveToFxsave(const CPUContextFsave& fsave, CPUContextFxsave* fxsave);

// True when every bit of `mask` is an extended state the system has enabled (read once per
// process from GetEnabledXStateFeatures; none when the system lacks it).
bool IsXStateFeatureEnabled(uint64_t mask);

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_WIN_CPU_CONTEXT_WIN_H_

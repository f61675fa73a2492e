// The snapshot's CPU register records: the x86 and x86-64 register sets a thread or an
// exception carries, in the layout the minidump context writers copy from, and the x87
// FSAVE form used to convert between the two x87 save-area forms.

#ifndef CRASH_SNAPSHOT_CPU_CONTEXT_H_
#define CRASH_SNAPSHOT_CPU_CONTEXT_H_

#include <stdint.h>

namespace snagwell {

// The 512-byte FXSAVE area.
struct CPUContextFxsave {
  uint16_t fcw;  // Control word.
  uint16_t fsw;  // Status word.
  uint8_t ftw;   // Abridged tag word: bit i set when physical register i is not empty.
  uint8_t reserved_1;
  uint16_t fop;  // Last opcode.
  uint32_t fpu_ip;
  uint16_t fpu_cs;
  uint16_t reserved_2;
  uint32_t fpu_dp;
  uint16_t fpu_ds;
  uint16_t reserved_3;
  uint32_t mxcsr;
  uint32_t mxcsr_mask;
  uint8_t st_mm[8][16];  // Each 80-bit value in the first 10 bytes of its slot.
  uint8_t xmm[16][16];
  uint8_t available[96];
};
static_assert(sizeof(CPUContextFxsave) == 512, "FXSAVE area");

// The 108-byte x87 FSAVE form (32-bit protected mode).
struct CPUContextFsave {
  uint16_t fcw;
  uint16_t reserved_1;
  uint16_t fsw;
  uint16_t reserved_2;
  uint16_t ftw;  // Full tag word: two bits per physical register, register 0 lowest.
  uint16_t reserved_3;
  uint32_t fpu_ip;
  uint16_t fpu_cs;
  uint16_t fop;
  uint32_t fpu_dp;
  uint16_t fpu_ds;
  uint16_t reserved_4;
  uint8_t st[8][10];  // In stack order, ST(0) first.
};
static_assert(sizeof(CPUContextFsave) == 108, "FSAVE form");

struct CPUContextX86 {
  uint32_t eax, ebx, ecx, edx, edi, esi, ebp, esp, eip, eflags;
  uint16_t cs, ds, es, fs, gs, ss;
  CPUContextFxsave fxsave;
  uint32_t dr0, dr1, dr2, dr3, dr4, dr5, dr6, dr7;
};
static_assert(sizeof(CPUContextX86) == 596, "x86 context");

struct CPUContextX86_64 {
  uint64_t rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip, rflags;
  uint16_t cs, fs, gs;
  CPUContextFxsave fxsave;
  uint64_t dr0, dr1, dr2, dr3, dr4, dr5, dr6, dr7;
  struct {
    uint32_t enabled_features;  // Extended states present; bit 11 is the user CET state.
    uint64_t cet_u;
    uint64_t ssp;
  } xstate;
};
static_assert(sizeof(CPUContextX86_64) == 752, "x86-64 context");

// Bit 11 of the extended-state masks: the user-mode control-flow-enforcement state.
inline constexpr uint32_t kXStateCetUBit = 11;
inline constexpr uint64_t kXStateMaskCetU = 1ull << kXStateCetUBit;

// Architecture codes of CPUContext.
enum class CPUArchitecture : uint32_t {
  kUnknown = 0,
  kX86 = 1,
  kX86_64 = 2,
  kARM = 3,
  kARM64 = 4,
  kMIPSEL = 5,
  kMIPS64EL = 6,
  kRISCV64 = 7,
};

// A CPU architecture and the register record of that architecture (not owned).
struct CPUContext {
  CPUArchitecture architecture = CPUArchitecture::kUnknown;
  union {
    CPUContextX86* x86;
    CPUContextX86_64* x86_64;
  };
  CPUContext() : x86(nullptr) {}

  // The instruction pointer; asked only of x86 and x86-64 contexts.
  uint64_t InstructionPointer() const {
    return architecture == CPUArchitecture::kX86_64 ? x86_64->rip : x86->eip;
  }
  bool Is64Bit() const { return architecture == CPUArchitecture::kX86_64; }
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_CPU_CONTEXT_H_

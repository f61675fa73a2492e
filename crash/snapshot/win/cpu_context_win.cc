/*
 * Fills the snapshot's x86 and x86-64 CPU records from the system's WOW64_CONTEXT and CONTEXT
 * structures, converts between the FSAVE and FXSAVE forms of the x87 state, and checks which
 * extended processor states the system has enabled. Each Initialize function zeroes its record and
 * then copies only the register groups the context's flags claim. The x86 path prefers the FXSAVE
 * image and otherwise builds one from FSAVE. The CET helper runs after InitializeX64Context,
 * because it ORs into the record's extended-state fields instead of resetting them.
 */
#include "crash/snapshot/win/cpu_context_win.h"

#include <string.h>

#include "base/logging.h"
#include "crash/util/win/get_function.h"

namespace snagwell {

namespace {

// The groups of registers a context's flags say it holds: the architecture bit plus the
// group's own bit, as the system's context records define them.
constexpr DWORD kX86Bit = 0x00010000;
// Each group mask includes its architecture bit, so a group counts as present only when both that
// bit and the group's own bit are set.
constexpr DWORD kX86Control = kX86Bit | 0x01;
constexpr DWORD kX86Integer = kX86Bit | 0x02;
constexpr DWORD kX86Segments = kX86Bit | 0x04;
constexpr DWORD kX86FloatingPoint = kX86Bit | 0x08;
constexpr DWORD kX86DebugRegisters = kX86Bit | 0x10;
constexpr DWORD kX86ExtendedRegisters = kX86Bit | 0x20;

constexpr DWORD kX64Bit = 0x00100000;
constexpr DWORD kX64Control = kX64Bit | 0x01;
constexpr DWORD kX64Integer = kX64Bit | 0x02;
constexpr DWORD kX64Segments = kX64Bit | 0x04;
constexpr DWORD kX64FloatingPoint = kX64Bit | 0x08;
constexpr DWORD kX64DebugRegisters = kX64Bit | 0x10;
constexpr DWORD kX64ExtendedState = kX64Bit | 0x40;

// Requires every bit of `group`. For example, flags 0x00100001 tested against kX64Integer
// (0x00100002) give false, because 0x02 is missing.
bool HasFlags(DWORD flags, DWORD group) {
  return (flags & group) == group;
}

}  // namespace

void InitializeX86Context(const WOW64_CONTEXT& context, CPUContextX86* out) {
  // The record is zeroed first, so every group the flags omit stays zero, and so does the whole
  // record on the early return below.
  memset(out, 0, sizeof(*out));
  const DWORD flags = context.ContextFlags;
  // Only the architecture bit is tested here. A 64-bit context's flags (for example 0x0010003F)
  // lack 0x00010000 and end up here.
  if (!(flags & kX86Bit)) {
    LOG(ERROR) << "non-x86 context";
    return;
  }
  if (HasFlags(flags, kX86Control)) {
    out->ebp = context.Ebp;
    out->eip = context.Eip;
    // The context holds selectors in wider fields; the record keeps only their 16-bit value.
    out->cs = static_cast<uint16_t>(context.SegCs);
    out->eflags = context.EFlags;
    out->esp = context.Esp;
    out->ss = static_cast<uint16_t>(context.SegSs);
  }
  if (HasFlags(flags, kX86Integer)) {
    out->eax = context.Eax;
    out->ebx = context.Ebx;
    out->ecx = context.Ecx;
    out->edx = context.Edx;
    out->edi = context.Edi;
    out->esi = context.Esi;
  }
  if (HasFlags(flags, kX86Segments)) {
    out->ds = static_cast<uint16_t>(context.SegDs);
    out->es = static_cast<uint16_t>(context.SegEs);
    out->fs = static_cast<uint16_t>(context.SegFs);
    out->gs = static_cast<uint16_t>(context.SegGs);
  }
  if (HasFlags(flags, kX86DebugRegisters)) {
    out->dr0 = context.Dr0;
    out->dr1 = context.Dr1;
    out->dr2 = context.Dr2;
    out->dr3 = context.Dr3;
    // DR4 and DR5 are obsolete aliases of DR6 and DR7.
    out->dr4 = context.Dr6;
    out->dr5 = context.Dr7;
    out->dr6 = context.Dr6;
    out->dr7 = context.Dr7;
  }
  // The extended area is already a full FXSAVE image, so it is copied as is and takes precedence
  // over FloatSave when both flags are set.
  if (HasFlags(flags, kX86ExtendedRegisters)) {
    static_assert(sizeof(context.ExtendedRegisters) == sizeof(out->fxsave), "extended area");
    memcpy(&out->fxsave, context.ExtendedRegisters, sizeof(out->fxsave));
  } else if (HasFlags(flags, kX86FloatingPoint)) {
    // The first 108 bytes of the floating save area are the FSAVE form.
    static_assert(sizeof(context.FloatSave) >= sizeof(CPUContextFsave), "float save area");
    CPUContextFsave fsave;
    memcpy(&fsave, &context.FloatSave, sizeof(fsave));
    // Without the extended area, the smaller FSAVE form is the only x87 state available, so it is
    // widened into the record's FXSAVE layout.
    FsaveToFxsave(fsave, &out->fxsave);
  }
}

void InitializeX64Context(const CONTEXT& context, CPUContextX86_64* out) {
  memset(out, 0, sizeof(*out));
  const DWORD flags = context.ContextFlags;
  if (!(flags & kX64Bit)) {
    LOG(ERROR) << "non-x64 context";
    return;
  }
  if (HasFlags(flags, kX64Control)) {
    // On x64, only CS and SS are in the control group and FS/GS are in the segments group. This
    // record keeps CS, FS and GS.
    out->cs = context.SegCs;
    out->rflags = context.EFlags;
    out->rip = context.Rip;
    out->rsp = context.Rsp;
  }
  if (HasFlags(flags, kX64Integer)) {
    out->rax = context.Rax;
    out->rbx = context.Rbx;
    out->rcx = context.Rcx;
    out->rdx = context.Rdx;
    out->rdi = context.Rdi;
    out->rsi = context.Rsi;
    out->rbp = context.Rbp;
    out->r8 = context.R8;
    out->r9 = context.R9;
    out->r10 = context.R10;
    out->r11 = context.R11;
    out->r12 = context.R12;
    out->r13 = context.R13;
    out->r14 = context.R14;
    out->r15 = context.R15;
  }
  if (HasFlags(flags, kX64Segments)) {
    out->fs = context.SegFs;
    out->gs = context.SegGs;
  }
  if (HasFlags(flags, kX64DebugRegisters)) {
    out->dr0 = context.Dr0;
    out->dr1 = context.Dr1;
    out->dr2 = context.Dr2;
    out->dr3 = context.Dr3;
    // DR4 and DR5 mirror DR6 and DR7 here, as in the x86 path.
    out->dr4 = context.Dr6;
    out->dr5 = context.Dr7;
    out->dr6 = context.Dr6;
    out->dr7 = context.Dr7;
  }
  // FltSave on x64 is already in the FXSAVE layout, so a single copy fills the whole x87/SSE area.
  if (HasFlags(flags, kX64FloatingPoint)) {
    static_assert(sizeof(context.FltSave) == sizeof(out->fxsave), "float save area");
    memcpy(&out->fxsave, &context.FltSave, sizeof(out->fxsave));
  }
}

void InitializeX64XStateCet(const CONTEXT& context, const std::optional<UserCetState>& cet,
                            CPUContextX86_64* out) {
  // Does nothing unless a CET state is given and the flags include both kX64Bit and 0x40.
  // Otherwise it leaves `out` untouched and does not zero it.
  if (!cet || !HasFlags(context.ContextFlags, kX64ExtendedState))
    return;
  // ORs in the feature bit, so other enabled_features bits set earlier are kept.
  out->xstate.enabled_features |= 1u << kXStateCetUBit;
  out->xstate.cet_u = cet->cet_u;
  out->xstate.ssp = cet->ssp;
}

void FsaveToFxsave(const CPUContextFsave& fsave, CPUContextFxsave* fxsave) {
  memset(fxsave, 0, sizeof(*fxsave));
  fxsave->fcw = fsave.fcw;
  fxsave->fsw = fsave.fsw;
  uint8_t abridged = 0;
  // FSAVE has two tag bits per register, and 3 means empty. The abridged form keeps one bit that
  // is set for any non-empty tag. For example, ftw 0xFFFC (register 0 tag 0, the rest 3) becomes
  // 0x01.
  for (int i = 0; i < 8; ++i) {
    if (((fsave.ftw >> (2 * i)) & 3) != 3)
      abridged |= static_cast<uint8_t>(1u << i);
  }
  fxsave->ftw = abridged;
  fxsave->fop = fsave.fop;
  fxsave->fpu_ip = fsave.fpu_ip;
  fxsave->fpu_cs = fsave.fpu_cs;
  fxsave->fpu_dp = fsave.fpu_dp;
  fxsave->fpu_ds = fsave.fpu_ds;
  // Registers are copied slot for slot in stack order. Each 10-byte value lands at the start of a
  // 16-byte slot, and the memset leaves the remaining bytes, mxcsr and the XMM area zero.
  for (int i = 0; i < 8; ++i)
    memcpy(fxsave->st_mm[i], fsave.st[i], sizeof(fsave.st[i]));
}

void FxsaveToFsave(const CPUContextFxsave& fxsave, CPUContextFsave* fsave) {
  memset(fsave, 0, sizeof(*fsave));
  fsave->fcw = fxsave.fcw;
  fsave->fsw = fxsave.fsw;
  // TOP is bits 11–13 of the status word. The abridged tag bits are indexed by physical register,
  // but st_mm is indexed by stack slot.
  const int top = (fxsave.fsw >> 11) & 7;
  uint16_t full = 0;
  for (int i = 0; i < 8; ++i) {
    uint16_t tag = 3;  // Empty.
    if (fxsave.ftw & (1u << i)) {
      // Physical register i sits in slot (i - TOP) mod 8. For example, with TOP 6, register 7 is
      // in slot 1 and register 0 is in slot 2.
      const uint8_t* value = fxsave.st_mm[(i - top + 8) % 8];
      uint64_t significand;
      memcpy(&significand, value, sizeof(significand));
      uint16_t exponent;
      memcpy(&exponent, value + 8, sizeof(exponent));
      // The sign bit is dropped, so negative values get the same tag as positive ones.
      exponent &= 0x7FFF;
      if (exponent == 0x7FFF)
        tag = 2;  // Special.
      else if (exponent == 0)
        tag = significand == 0 ? 1 : 2;  // Zero, or denormal (special).
      else
        tag = (significand >> 63) ? 0 : 2;  // Valid, or unnormal (special).
    }
    full |= static_cast<uint16_t>(tag << (2 * i));
  }
  fsave->ftw = full;
  fsave->fpu_ip = fxsave.fpu_ip;
  fsave->fpu_cs = fxsave.fpu_cs;
  fsave->fop = fxsave.fop;
  fsave->fpu_dp = fxsave.fpu_dp;
  fsave->fpu_ds = fxsave.fpu_ds;
  for (int i = 0; i < 8; ++i)
    memcpy(fsave->st[i], fxsave.st_mm[i], sizeof(fsave->st[i]));
}

bool IsXStateFeatureEnabled(uint64_t mask) {
  // The function is looked up and called only once, on the first call; later calls reuse the
  // cached mask. If the export is missing, the mask is 0, so any nonzero `mask` gives false, while
  // a mask of 0 always gives true.
  static const uint64_t enabled = [] {
    using GetEnabledXStateFeaturesFunction = DWORD64(WINAPI*)();
    const auto get = reinterpret_cast<GetEnabledXStateFeaturesFunction>(
        GetFunctionFromLibrary(L"Kernel32.dll", "GetEnabledXStateFeatures"));
    return get ? static_cast<uint64_t>(get()) : uint64_t{0};
  }();
  return (enabled & mask) == mask;
}

}  // namespace snagwell

/*
 * Tests the CPU-context helpers. One test round-trips x87 state through both save-area conversions
 * under a non-zero TOP and checks every tag class. Another drives InitializeX64Context and
 * InitializeX64XStateCet through a table of flag combinations. A third checks how the x86 path
 * chooses between the extended registers and FloatSave.
 */
#include "crash/snapshot/win/cpu_context_win.h"

#include <string.h>

#include "gtest/gtest.h"

namespace snagwell {
namespace {

// Writes an 80-bit x87 value into an FXSAVE slot: an 8-byte significand followed by the 2-byte
// sign-and-exponent word.
void SetRegister(CPUContextFxsave* fxsave, int slot, uint64_t significand, uint16_t exponent) {
  memcpy(fxsave->st_mm[slot], &significand, 8);
  memcpy(fxsave->st_mm[slot] + 8, &exponent, 2);
}

TEST(CpuContextWinTest, FxsaveToFsaveDerivesFullTagsFromTheRegisters) {
  CPUContextFxsave fxsave = {};
  // An all-zero FXSAVE has abridged tags 0, so every register is empty and each 2-bit tag is 3,
  // giving 0xFFFF.
  EXPECT_EQ(([&] {
              CPUContextFsave f;
              FxsaveToFsave(fxsave, &f);
              return f.ftw;
            })(),
            0xFFFF);

  // TOP = 6: physical register i is held in slot (i - 6) mod 8.
  fxsave.fsw = 6 << 11;
  fxsave.fcw = 0x037F;
  fxsave.ftw = 0xFF;
  struct Case {
    int physical;
    uint64_t significand;
    uint16_t exponent;
    uint16_t tag;
  };
  // Each case names a physical register, and its bytes are placed at slot (physical - 6) mod 8.
  // For example, physical 0 goes to slot 2.
  const Case cases[] = {
      {6, 0x8000000000000000ull, 0x3FFF, 0},  // valid
      {7, 0, 0, 1},                           // zero
      {0, 1, 0, 2},                           // denormal
      {1, 0x8000000000000000ull, 0x7FFF, 2},  // infinity
      {2, 0x4000000000000000ull, 0x3FFF, 2},  // unnormal
      {3, 0x8000000000000000ull, 0xBFFF, 0},  // negative valid: sign bit ignored
      {4, 0, 0x8000, 1},                      // negative zero
      {5, 0xC000000000000000ull, 0xFFFF, 2},  // negative NaN
  };
  for (const Case& c : cases)
    SetRegister(&fxsave, (c.physical - 6 + 8) % 8, c.significand, c.exponent);
  // The slot for register 5 still holds NaN bytes, but its cleared abridged bit must win, giving
  // tag 3 instead of 2.
  fxsave.ftw = 0xFF & ~(1u << 5);  // Physical register 5 empty after all.

  CPUContextFsave fsave;
  FxsaveToFsave(fxsave, &fsave);
  for (const Case& c : cases) {
    const uint16_t expected = c.physical == 5 ? 3 : c.tag;
    EXPECT_EQ((fsave.ftw >> (2 * c.physical)) & 3, expected) << c.physical;
  }
  EXPECT_EQ(fsave.fcw, 0x037F);
  EXPECT_EQ(fsave.fsw, 6 << 11);

  // Back to FXSAVE: the abridged tags return, the register bytes stay in their slots.
  CPUContextFxsave back;
  FsaveToFxsave(fsave, &back);
  // FsaveToFxsave sets a bit for every tag other than 3, so the result is 0xFF with bit 5 clear,
  // matching fxsave.ftw.
  EXPECT_EQ(back.ftw, fxsave.ftw);
  EXPECT_EQ(memcmp(back.st_mm, fxsave.st_mm, sizeof(back.st_mm)), 0);
  // FSAVE has no MXCSR, so the conversion leaves it zero.
  EXPECT_EQ(back.mxcsr, 0u);
}

TEST(CpuContextWinTest, X64GroupsAreCopiedOnlyWhenPresent) {
  alignas(16) CONTEXT context = {};
  context.Rip = 0x1111;
  context.Rsp = 0x2222;
  context.Rax = 0x3333;
  context.R15 = 0x4444;
  context.SegFs = 0x53;
  context.EFlags = 0x246;
  context.Dr6 = 0x66;
  context.Dr7 = 0x77;
  context.FltSave.ControlWord = 0x27F;

  struct Case {
    DWORD flags;
    bool control, integer, segments, debug, floating;
  };
  // The flags are kX64Bit (0x00100000) plus group bits: 0x01 control, 0x02 integer, 0x04 segments,
  // 0x08 floating point, 0x10 debug. The last case has the group bits but no architecture bit, so
  // nothing is copied.
  const Case cases[] = {
      {0x0010001F, true, true, true, true, true},
      {0x00100001, true, false, false, false, false},
      {0x00100002, false, true, false, false, false},
      {0x00100014, false, false, true, true, false},
      {0x00100008, false, false, false, false, true},
      {0x0000001F, false, false, false, false, false},  // not a 64-bit context
  };
  for (const Case& c : cases) {
    context.ContextFlags = c.flags;
    CPUContextX86_64 out;
    // Filling with 0xA5 shows that the function zeroes the whole record itself, including xstate,
    // and not only the groups it copies.
    memset(&out, 0xA5, sizeof(out));
    InitializeX64Context(context, &out);
    EXPECT_EQ(out.rip, c.control ? 0x1111u : 0u) << c.flags;
    EXPECT_EQ(out.rflags, c.control ? 0x246u : 0u) << c.flags;
    EXPECT_EQ(out.rax, c.integer ? 0x3333u : 0u) << c.flags;
    EXPECT_EQ(out.r15, c.integer ? 0x4444u : 0u) << c.flags;
    EXPECT_EQ(out.fs, c.segments ? 0x53 : 0) << c.flags;
    // dr4 and dr5 come from Dr6 and Dr7, so they carry 0x66 and 0x77.
    EXPECT_EQ(out.dr4, c.debug ? 0x66u : 0u) << c.flags;
    EXPECT_EQ(out.dr5, c.debug ? 0x77u : 0u) << c.flags;
    EXPECT_EQ(out.fxsave.fcw, c.floating ? 0x27F : 0) << c.flags;
    EXPECT_EQ(out.xstate.enabled_features, 0u);
  }

  context.ContextFlags = 0x0010001F;
  CPUContextX86_64 out;
  InitializeX64Context(context, &out);
  // 0x0010001F lacks 0x40, the extended-state bit, so the CET state is not added.
  InitializeX64XStateCet(context, UserCetState{7, 8}, &out);
  EXPECT_EQ(out.xstate.enabled_features, 0u);  // No extended state in the context.
  context.ContextFlags = 0x0010005F;
  InitializeX64XStateCet(context, UserCetState{7, 8}, &out);
  // 0x0010005F adds 0x40, so the feature bit is set; the test expects bit 11.
  EXPECT_EQ(out.xstate.enabled_features, 1u << 11);
  EXPECT_EQ(out.xstate.cet_u, 7u);
  EXPECT_EQ(out.xstate.ssp, 8u);
}

TEST(CpuContextWinTest, X86FloatSaveIsConvertedOnlyWithoutExtendedRegisters) {
  WOW64_CONTEXT context = {};
  context.Eip = 0x401000;
  context.SegSs = 0x2B;
  context.Dr6 = 0xFF0;
  context.FloatSave.ControlWord = 0x37F;
  // Register 0's tag is 00 (valid) and the others are 11 (empty), so the abridged tags must be
  // 0x01.
  context.FloatSave.TagWord = 0xFFFC;  // Physical register 0 valid, the rest empty.
  context.ExtendedRegisters[0] = 0x7F;
  context.ExtendedRegisters[1] = 0x02;

  // kX86Bit (0x00010000) plus 0x01, 0x02 and 0x08. Debug registers are absent, so dr6 stays 0, and
  // FloatSave is converted because 0x20 is missing.
  context.ContextFlags = 0x0001000B;  // control, integer, floating point
  CPUContextX86 out;
  InitializeX86Context(context, &out);
  EXPECT_EQ(out.eip, 0x401000u);
  EXPECT_EQ(out.ss, 0x2B);
  EXPECT_EQ(out.dr6, 0u);
  EXPECT_EQ(out.fxsave.fcw, 0x37F);
  EXPECT_EQ(out.fxsave.ftw, 0x01);

  // 0x3F adds debug (0x10) and extended registers (0x20). The FXSAVE image wins, and its first two
  // little-endian bytes give fcw 0x027F.
  context.ContextFlags = 0x0001003F;
  InitializeX86Context(context, &out);
  EXPECT_EQ(out.fxsave.fcw, 0x027F);  // From the extended registers.
  EXPECT_EQ(out.dr4, 0xFF0u);

  // These flags carry kX64Bit, not kX86Bit, so the record is left all zero.
  context.ContextFlags = 0x0010003F;  // A 64-bit context's flags.
  InitializeX86Context(context, &out);
  EXPECT_EQ(out.eip, 0u);
}

}  // namespace
}  // namespace snagwell

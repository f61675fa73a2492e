// Written in machine code: a compiled function would change the very registers it records.
// Offsets are those of the x86-64 CONTEXT record.

#include "crash/util/win/capture_context.h"

#include <stddef.h>

// The assembly writes at fixed offsets, so these assertions stop the build if the CONTEXT layout
// differs from them.
static_assert(offsetof(CONTEXT, ContextFlags) == 0x30);
static_assert(offsetof(CONTEXT, MxCsr) == 0x34);
static_assert(offsetof(CONTEXT, SegCs) == 0x38);
static_assert(offsetof(CONTEXT, EFlags) == 0x44);
static_assert(offsetof(CONTEXT, Dr0) == 0x48);
static_assert(offsetof(CONTEXT, Rax) == 0x78);
static_assert(offsetof(CONTEXT, Rsp) == 0x98);
static_assert(offsetof(CONTEXT, R15) == 0xf0);
static_assert(offsetof(CONTEXT, Rip) == 0xf8);
static_assert(offsetof(CONTEXT, FltSave) == 0x100);
// The FltSave area runs from 0x100 to the record's end at 0x4d0, which is the 0x7a quadwords
// (0x3d0 bytes) that rep stosq clears.
static_assert(sizeof(CONTEXT) == 0x4d0);

// pushfq saves the flags first. With them on the stack, 0(%rsp) holds the flags, 8(%rsp) the
// return address, and rsp+16 is the caller's stack after the return. Rcx and Rdi are pushed around
// rep stosq, which changes them. Rax is reloaded from the record before popfq restores the flags.
asm(R"(
  .text
  .globl CaptureRegisterContext
  .def CaptureRegisterContext; .scl 2; .type 32; .endef
  .p2align 4
CaptureRegisterContext:
  pushfq
  movq %rax, 0x78(%rcx)
  movq %rcx, 0x80(%rcx)
  movq %rdx, 0x88(%rcx)
  movq %rbx, 0x90(%rcx)
  movq %rbp, 0xa0(%rcx)
  movq %rsi, 0xa8(%rcx)
  movq %rdi, 0xb0(%rcx)
  movq %r8, 0xb8(%rcx)
  movq %r9, 0xc0(%rcx)
  movq %r10, 0xc8(%rcx)
  movq %r11, 0xd0(%rcx)
  movq %r12, 0xd8(%rcx)
  movq %r13, 0xe0(%rcx)
  movq %r14, 0xe8(%rcx)
  movq %r15, 0xf0(%rcx)
  movl $0x10000f, 0x30(%rcx)
  stmxcsr 0x34(%rcx)
  movw %cs, 0x38(%rcx)
  movw %ds, 0x3a(%rcx)
  movw %es, 0x3c(%rcx)
  movw %fs, 0x3e(%rcx)
  movw %gs, 0x40(%rcx)
  movw %ss, 0x42(%rcx)
  movq (%rsp), %rax
  movl %eax, 0x44(%rcx)
  leaq 16(%rsp), %rax
  movq %rax, 0x98(%rcx)
  movq 8(%rsp), %rax
  movq %rax, 0xf8(%rcx)
  pushq %rdi
  pushq %rcx
  leaq 0x100(%rcx), %rdi
  xorl %eax, %eax
  movl $0x7a, %ecx
  rep stosq
  popq %rcx
  popq %rdi
  fxsave 0x100(%rcx)
  xorl %eax, %eax
  movq %rax, 0x00(%rcx)
  movq %rax, 0x08(%rcx)
  movq %rax, 0x10(%rcx)
  movq %rax, 0x18(%rcx)
  movq %rax, 0x20(%rcx)
  movq %rax, 0x28(%rcx)
  movq %rax, 0x48(%rcx)
  movq %rax, 0x50(%rcx)
  movq %rax, 0x58(%rcx)
  movq %rax, 0x60(%rcx)
  movq %rax, 0x68(%rcx)
  movq %rax, 0x70(%rcx)
  movq 0x78(%rcx), %rax
  popfq
  ret
)");

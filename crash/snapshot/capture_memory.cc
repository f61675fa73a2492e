/*
 * Captures memory around register values and around the words of a memory range that could be
 * pointers. Each candidate outside the address space's first and last 64 KiB gets a 512-byte
 * window starting 128 bytes below it. The delegate clips that window to readable pieces, and each
 * piece is added as its own snapshot.
 */
#include "crash/snapshot/capture_memory.h"

#include <string.h>

#include <memory>
#include <new>

#include "base/logging.h"

namespace snagwell {

namespace {

void MaybeCaptureAround(uint64_t value, CaptureMemory::Delegate* delegate) {
  const bool is_64_bit = delegate->Is64Bit();
  // The first and the last 64 KiB of the address space never hold an object.
  const uint64_t highest = is_64_bit ? 0xFFFFFFFFFFFEFFFFull : 0xFFFEFFFFull;
  // These bounds also keep the window arithmetic from wrapping: value - 128 stays above zero and
  // value + 384 stays below 2^64.
  if (value <= 0xFFFF || value > highest)
    return;
  const CheckedAddressRange candidate(is_64_bit, value - CaptureMemory::kBytesBefore,
                                      CaptureMemory::kRangeSize);
  for (const CheckedAddressRange& range : delegate->GetReadableRanges(candidate))
    delegate->AddNewMemorySnapshot(range);
}

}  // namespace

// static
void CaptureMemory::PointedToByContext(const CPUContext& context, Delegate* delegate) {
  // Any architecture other than x86-64 is read as an x86 record.
  if (context.architecture == CPUArchitecture::kX86_64) {
    const CPUContextX86_64& c = *context.x86_64;
    for (uint64_t value : {c.rip, c.rax, c.rbx, c.rcx, c.rdx, c.rdi, c.rsi, c.rbp, c.r8, c.r9,
                           c.r10, c.r11, c.r12, c.r13, c.r14, c.r15}) {
      MaybeCaptureAround(value, delegate);
    }
  } else {
    const CPUContextX86& c = *context.x86;
    for (uint32_t value : {c.eip, c.eax, c.ebx, c.ecx, c.edx, c.edi, c.esi, c.ebp})
      MaybeCaptureAround(value, delegate);
  }
}

// static
void CaptureMemory::PointedToByMemoryRange(const MemorySnapshot& memory, Delegate* delegate) {
  if (memory.Size() == 0)
    return;
  const size_t width = delegate->Is64Bit() ? 8 : 4;
  if (memory.Address() % width != 0 || memory.Size() % width != 0) {
    LOG(ERROR) << "unaligned range";
    return;
  }
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[memory.Size()]);
  if (!buffer || !delegate->ReadMemory(memory.Address(), memory.Size(), buffer.get())) {
    LOG(ERROR) << "ReadMemory";
    return;
  }
  for (size_t offset = 0; offset < memory.Size(); offset += width) {
    uint64_t value = 0;
    // Copies `width` bytes into the low end of a zeroed word, so on a little-endian host a 4-byte
    // word is zero-extended.
    memcpy(&value, buffer.get() + offset, width);  // Little-endian.
    MaybeCaptureAround(value, delegate);
  }
}

}  // namespace snagwell

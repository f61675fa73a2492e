/*
 * Turns a CPU context snapshot into the fixed-size byte record a minidump stores, using a 32-bit
 * or 64-bit layout chosen by architecture. Each constructor zeroes its record and copies registers
 * in at fixed offsets, so any field it doesn't set reads back as 0. The 64-bit writer may also
 * collect extended-state components. When it has any, WriteObject builds a longer buffer holding
 * the record, then a header of offsets and lengths, then the components, and ContextSize reports
 * that same length.
 */
#include "crash/minidump/minidump_context_writer.h"

#include <string.h>

#include "base/logging.h"
#include "crash/snapshot/win/cpu_context_win.h"

namespace snagwell {

namespace {

// Copies the value byte for byte at the offset, so a field whose offset isn't aligned to its size
// is still stored correctly.
template <class T>
void Put(uint8_t* record, size_t offset, T value) {
  memcpy(record + offset, &value, sizeof(value));
}

}  // namespace

MinidumpContextWriter::MinidumpContextWriter() = default;
MinidumpContextWriter::~MinidumpContextWriter() = default;

std::unique_ptr<MinidumpContextWriter> MinidumpContextWriter::CreateFromSnapshot(
    const CPUContext* context) {
  // Any architecture other than these two is logged and gives null, so callers must check the
  // result.
  switch (context->architecture) {
    case CPUArchitecture::kX86:
      return std::make_unique<MinidumpContextX86Writer>(*context->x86);
    case CPUArchitecture::kX86_64:
      return std::make_unique<MinidumpContextAMD64Writer>(*context->x86_64);
    default:
      LOG(ERROR) << "unknown context architecture " << static_cast<uint32_t>(context->architecture);
      return nullptr;
  }
}

// Freezes only while still mutable, so calling this again does not freeze a second time.
size_t MinidumpContextWriter::FreezeAndGetSizeOfObject() {
  if (state() == State::kMutable)
    Freeze();
  return SizeOfObject();
}

MinidumpContextX86Writer::MinidumpContextX86Writer(const CPUContextX86& c) {
  // Zeroing first leaves every byte the lines below don't write, such as the 4 bytes at 136, as 0.
  memset(record_, 0, sizeof(record_));
  Put<uint32_t>(record_, 0, kContextFlags);
  const uint32_t debug[] = {c.dr0, c.dr1, c.dr2, c.dr3, c.dr6, c.dr7};
  memcpy(record_ + 4, debug, sizeof(debug));
  CPUContextFsave fsave;
  FxsaveToFsave(c.fxsave, &fsave);
  memcpy(record_ + 28, &fsave, sizeof(fsave));  // Cr0NpxState at 136 stays 0.
  const uint32_t segments[] = {c.gs, c.fs, c.es, c.ds};
  memcpy(record_ + 140, segments, sizeof(segments));
  const uint32_t integer[] = {c.edi, c.esi, c.ebx, c.edx, c.ecx, c.eax, c.ebp, c.eip};
  memcpy(record_ + 156, integer, sizeof(integer));
  Put<uint32_t>(record_, 188, c.cs);
  Put<uint32_t>(record_, 192, c.eflags);
  Put<uint32_t>(record_, 196, c.esp);
  Put<uint32_t>(record_, 200, c.ss);
  memcpy(record_ + 204, &c.fxsave, sizeof(c.fxsave));
}

bool MinidumpContextX86Writer::WriteObject(FileWriterBase* file_writer) {
  return file_writer->Write(record_, sizeof(record_));
}

MinidumpContextAMD64Writer::MinidumpContextAMD64Writer(const CPUContextX86_64& c) {
  memset(record_, 0, sizeof(record_));
  // The flags depend on whether any extended-state feature is enabled, even if no component is
  // added below.
  Put<uint32_t>(record_, 48, c.xstate.enabled_features ? kContextFlagsXState : kContextFlags);
  Put<uint32_t>(record_, 52, c.fxsave.mxcsr);
  Put<uint16_t>(record_, 56, c.cs);
  Put<uint16_t>(record_, 62, c.fs);
  Put<uint16_t>(record_, 64, c.gs);
  // Only the low 32 bits of rflags fit this field.
  Put<uint32_t>(record_, 68, static_cast<uint32_t>(c.rflags));
  const uint64_t debug[] = {c.dr0, c.dr1, c.dr2, c.dr3, c.dr6, c.dr7};
  memcpy(record_ + 72, debug, sizeof(debug));
  const uint64_t integer[] = {c.rax, c.rcx, c.rdx, c.rbx, c.rsp, c.rbp, c.rsi, c.rdi, c.r8,
                              c.r9,  c.r10, c.r11, c.r12, c.r13, c.r14, c.r15, c.rip};
  memcpy(record_ + 120, integer, sizeof(integer));
  memcpy(record_ + 256, &c.fxsave, sizeof(c.fxsave));
  // Only CET_U yields a component: 16 bytes, cet_u then ssp, 8 bytes each.
  if (c.xstate.enabled_features & kXStateMaskCetU) {
    Component cet{kXStateCetUBit, std::vector<uint8_t>(16)};
    memcpy(cet.bytes.data(), &c.xstate.cet_u, 8);
    memcpy(cet.bytes.data() + 8, &c.xstate.ssp, 8);
    components_.push_back(std::move(cet));
  }
}

// Example: with only the CET component, the size is kXStateHeaderEnd + 16; with no components it
// is kSize.
size_t MinidumpContextAMD64Writer::ContextSize() const {
  if (components_.empty())
    return kSize;
  size_t size = kXStateHeaderEnd;
  for (const Component& component : components_)
    size += component.bytes.size();
  return size;
}

bool MinidumpContextAMD64Writer::WriteObject(FileWriterBase* file_writer) {
  if (components_.empty())
    return file_writer->Write(record_, sizeof(record_));
  const size_t size = ContextSize();
  std::vector<uint8_t> buffer(size, 0);
  memcpy(buffer.data(), record_, sizeof(record_));
  uint8_t* ex = buffer.data() + kSize;
  // The header after the record holds offset/length pairs: the whole context (offset -kSize,
  // length size), the record (offset -kSize, length kSize), and the extended part (offset 64 past
  // this header, length size - (kSize + 64)).
  Put<int32_t>(ex, 0, -static_cast<int32_t>(kSize));
  Put<uint32_t>(ex, 4, static_cast<uint32_t>(size));
  Put<int32_t>(ex, 8, -static_cast<int32_t>(kSize));
  Put<uint32_t>(ex, 12, static_cast<uint32_t>(kSize));
  Put<int32_t>(ex, 16, 64);
  Put<uint32_t>(ex, 20, static_cast<uint32_t>(size - (kSize + 64)));
  uint64_t mask = 0;
  // Components are packed back to back in the order they were added, and each one sets its bit in
  // mask.
  size_t offset = kXStateHeaderEnd;
  for (const Component& component : components_) {
    mask |= 1ull << component.number;
    memcpy(buffer.data() + offset, component.bytes.data(), component.bytes.size());
    offset += component.bytes.size();
  }
  // The mask is stored twice, the second copy with bit 63 also set.
  Put<uint64_t>(buffer.data(), 1296, mask);
  Put<uint64_t>(buffer.data(), 1304, mask | (1ull << 63));
  return file_writer->Write(buffer.data(), buffer.size());
}

}  // namespace snagwell

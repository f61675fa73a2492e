/*
 * Decodes a raw minidump context record into a CPUContext for x86 or x86-64 by copying fields from
 * fixed byte offsets into register structs that the reader owns. Initialize first resets context_,
 * so a failed, empty or unsupported read leaves no register pointer set. It then checks the
 * record's size and flag bit before decoding. Get returns a pointer into the reader, so the
 * context lives only as long as the reader does.
 */
#include "crash/snapshot/minidump/minidump_context_reader.h"

#include <string.h>

namespace snagwell {

namespace {

constexpr size_t kContextX86Size = 716;
constexpr uint32_t kContextX86Flag = 0x00010000;
constexpr size_t kContextAMD64Size = 1232;
constexpr uint32_t kContextAMD64Flag = 0x00100000;

// The caller must make sure offset + sizeof(T) fits in `bytes`; Initialize does this by checking
// the minimum record sizes. memcpy lets the read work at unaligned offsets.
template <class T>
T ContextField(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

void ReadContextX86(const std::vector<uint8_t>& b, CPUContextX86* c) {
  c->dr0 = ContextField<uint32_t>(b, 4);
  c->dr1 = ContextField<uint32_t>(b, 8);
  c->dr2 = ContextField<uint32_t>(b, 12);
  c->dr3 = ContextField<uint32_t>(b, 16);
  c->dr6 = ContextField<uint32_t>(b, 20);
  c->dr7 = ContextField<uint32_t>(b, 24);
  c->dr4 = c->dr6;
  c->dr5 = c->dr7;
  // Segment registers take 32-bit slots in the record, and only their low 16 bits are kept.
  c->gs = static_cast<uint16_t>(ContextField<uint32_t>(b, 140));
  c->fs = static_cast<uint16_t>(ContextField<uint32_t>(b, 144));
  c->es = static_cast<uint16_t>(ContextField<uint32_t>(b, 148));
  c->ds = static_cast<uint16_t>(ContextField<uint32_t>(b, 152));
  c->edi = ContextField<uint32_t>(b, 156);
  c->esi = ContextField<uint32_t>(b, 160);
  c->ebx = ContextField<uint32_t>(b, 164);
  c->edx = ContextField<uint32_t>(b, 168);
  c->ecx = ContextField<uint32_t>(b, 172);
  c->eax = ContextField<uint32_t>(b, 176);
  c->ebp = ContextField<uint32_t>(b, 180);
  c->eip = ContextField<uint32_t>(b, 184);
  c->cs = static_cast<uint16_t>(ContextField<uint32_t>(b, 188));
  c->eflags = ContextField<uint32_t>(b, 192);
  c->esp = ContextField<uint32_t>(b, 196);
  c->ss = static_cast<uint16_t>(ContextField<uint32_t>(b, 200));
  memcpy(&c->fxsave, b.data() + 204, sizeof(c->fxsave));
}

void ReadContextAMD64(const std::vector<uint8_t>& b, CPUContextX86_64* c) {
  c->cs = ContextField<uint16_t>(b, 56);
  c->fs = ContextField<uint16_t>(b, 62);
  c->gs = ContextField<uint16_t>(b, 64);
  c->rflags = ContextField<uint32_t>(b, 68);
  c->dr0 = ContextField<uint64_t>(b, 72);
  c->dr1 = ContextField<uint64_t>(b, 80);
  c->dr2 = ContextField<uint64_t>(b, 88);
  c->dr3 = ContextField<uint64_t>(b, 96);
  c->dr6 = ContextField<uint64_t>(b, 104);
  c->dr7 = ContextField<uint64_t>(b, 112);
  c->dr4 = c->dr6;
  c->dr5 = c->dr7;
  // The 17 integer registers sit in consecutive 8-byte slots from offset 120 in this order, so rip
  // is read at 120 + 8 × 16 = 248, just below the fxsave area at 256.
  uint64_t* const integer[] = {&c->rax, &c->rcx, &c->rdx, &c->rbx, &c->rsp, &c->rbp,
                               &c->rsi, &c->rdi, &c->r8,  &c->r9,  &c->r10, &c->r11,
                               &c->r12, &c->r13, &c->r14, &c->r15, &c->rip};
  for (size_t i = 0; i < sizeof(integer) / sizeof(integer[0]); ++i)
    *integer[i] = ContextField<uint64_t>(b, 120 + 8 * i);
  memcpy(&c->fxsave, b.data() + 256, sizeof(c->fxsave));
}

}  // namespace

MinidumpContextReader::MinidumpContextReader() {
  memset(&x86_, 0, sizeof(x86_));
  memset(&x86_64_, 0, sizeof(x86_64_));
}

MinidumpContextReader::~MinidumpContextReader() = default;

bool MinidumpContextReader::Initialize(CPUArchitecture architecture,
                                       const std::vector<uint8_t>& bytes) {
  context_ = CPUContext();
  // An empty record is not an error; the context stays reset, with no register record.
  if (bytes.empty())
    return true;
  switch (architecture) {
    case CPUArchitecture::kX86:
      // The x86 flag is tested in the record's first 32-bit word, while the x86-64 flag is at
      // offset 48.
      if (bytes.size() < kContextX86Size || !(ContextField<uint32_t>(bytes, 0) & kContextX86Flag)) {
        return false;
      }
      // Cleared again so that a second Initialize keeps no register value from an earlier record.
      memset(&x86_, 0, sizeof(x86_));
      ReadContextX86(bytes, &x86_);
      context_.architecture = architecture;
      context_.x86 = &x86_;
      return true;
    case CPUArchitecture::kX86_64:
      if (bytes.size() < kContextAMD64Size ||
          !(ContextField<uint32_t>(bytes, 48) & kContextAMD64Flag)) {
        return false;
      }
      memset(&x86_64_, 0, sizeof(x86_64_));
      ReadContextAMD64(bytes, &x86_64_);
      context_.architecture = architecture;
      context_.x86_64 = &x86_64_;
      return true;
    // Other architectures succeed with the reset context and no registers.
    default:
      return true;
  }
}

}  // namespace snagwell

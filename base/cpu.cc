/*
 * Reads the processor's CPUID leaves and XCR0 once into a CpuidFacts snapshot, then fills a record
 * from it. ReadFacts queries in dependency order: the highest leaf from leaf 0 gates leaves 1 and
 * 7, the leaf 1 ECX bits gate the XCR0 read, and extended leaf 0x80000000 gates leaf 0x80000007
 * and the brand leaves. CpuInfo::Initialize decodes the vendor, the signature fields, family,
 * model and the feature flags. CompactCpuInfo applies the same rules to a subset and skips leaf 7
 * subleaf 1. Every read goes through a CpuidSource, so tests can substitute recorded answers for
 * the real instructions.
 */
#include "base/cpu.h"

#include <cpuid.h>
#include <string.h>

namespace base {
namespace {

class ProcessorCpuidSource : public CpuidSource {
 public:
  CpuidResult Cpuid(uint32_t leaf, uint32_t subleaf) const override {
    CpuidResult r;
    // __cpuid_count passes the subleaf in ECX, which leaf 7 needs because its subleaves answer
    // differently.
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
  }
  uint64_t ReadXcr0() const override {
    uint32_t eax = 0;
    uint32_t edx = 0;
    // XGETBV with ECX 0 selects XCR0 and returns it split across EDX:EAX, which are joined into 64
    // bits. The instruction faults unless the OS has enabled XSAVE, which is why it runs only
    // after the OSXSAVE check.
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<uint64_t>(edx) << 32) | eax;
  }
};

bool Bit(uint32_t value, int bit) {
  // Bit 0 is the least significant bit, so Bit(0x10, 4) is true.
  return (value >> bit) & 1;
}

// The register bits of leaves 1 and 7 and the extended leaves, read once for both records.
struct CpuidFacts {
  // EAX of leaf 0. When it is zero, leaf 1 is never queried, and every flag decoded from it stays
  // false.
  uint32_t max_leaf = 0;
  CpuidResult leaf0;
  CpuidResult leaf1;
  CpuidResult leaf7;       // Zero when the highest leaf is below 7.
  CpuidResult leaf7_sub1;  // Zero unless leaf 7 reports a subleaf 1.
  uint64_t xcr0 = 0;
  bool avx = false;
  bool avx512_state = false;  // XCR0 bits 5, 6 and 7 (opmask and upper ZMM state).
  uint32_t max_extended_leaf = 0;
  bool invariant_tsc = false;
};

// Any leaf that is not read keeps its zero default, so later bit tests on it read false rather
// than garbage. Passing false for subleaf 1 saves a query that only CpuInfo uses.
CpuidFacts ReadFacts(const CpuidSource& source, bool read_leaf7_subleaf1) {
  CpuidFacts facts;
  facts.leaf0 = source.Cpuid(0, 0);
  facts.max_leaf = facts.leaf0.eax;
  if (facts.max_leaf > 0) {
    facts.leaf1 = source.Cpuid(1, 0);
    if (facts.max_leaf >= 7) {
      facts.leaf7 = source.Cpuid(7, 0);
      // EAX of leaf 7 subleaf 0 gives the highest subleaf, so subleaf 1 exists only when it is at
      // least 1.
      if (read_leaf7_subleaf1 && facts.leaf7.eax >= 1)
        facts.leaf7_sub1 = source.Cpuid(7, 1);
    }
    const uint32_t ecx = facts.leaf1.ecx;
    // AVX needs XSAVE, OSXSAVE and AVX, and the system saving the XMM and YMM state.
    if (Bit(ecx, 26) && Bit(ecx, 27) && Bit(ecx, 28)) {
      // XCR0 is read only inside this check, so its value stays 0 and both state flags stay false
      // otherwise.
      facts.xcr0 = source.ReadXcr0();
      // Mask 0x6 covers bits 1 and 2, the XMM and YMM state. For example, XCR0 0x2 fails the test
      // and 0x7 passes.
      facts.avx = (facts.xcr0 & 0x6) == 0x6;
      // All three bits must be set: 0xE6 passes, while 0x66 & 0xE0 gives 0x60 and fails.
      facts.avx512_state = (facts.xcr0 & 0xE0) == 0xE0;
    }
  }
  // Queried even when max_leaf is 0, since the extended range is independent of the standard
  // leaves.
  facts.max_extended_leaf = source.Cpuid(0x80000000, 0).eax;
  // The strict comparison means 0x80000007 must be at or below the highest extended leaf. A
  // maximum of 0x80000006 leaves invariant_tsc false.
  if (facts.max_extended_leaf > 0x80000006)
    facts.invariant_tsc = Bit(source.Cpuid(0x80000007, 0).edx, 8);
  // Hyper-V guests see a constant-rate counter that the guest leaf does not report.
  if (!facts.invariant_tsc && Bit(facts.leaf1.ecx, 31)) {
    // Consulted only as a fallback when the VM bit of leaf 1 is set. The 12 signature bytes come
    // from EBX, ECX and EDX in that order, and are compared without a terminator.
    const CpuidResult hv = source.Cpuid(0x40000000, 0);
    char signature[12];
    memcpy(signature, &hv.ebx, 4);
    memcpy(signature + 4, &hv.ecx, 4);
    memcpy(signature + 8, &hv.edx, 4);
    if (memcmp(signature, "Microsoft Hv", 12) == 0)
      facts.invariant_tsc = true;
  }
  return facts;
}

}  // namespace

const CpuidSource& GetProcessorCpuidSource() {
  // A function-local static, built on the first call and shared by both default constructors.
  static const ProcessorCpuidSource source;
  return source;
}

CpuInfo::CpuInfo() : CpuInfo(GetProcessorCpuidSource()) {}

CpuInfo::CpuInfo(const CpuidSource& source) {
  Initialize(source);
}

void CpuInfo::Initialize(const CpuidSource& source) {
  // Subleaf 1 is requested here because has_avx_vnni_ depends on it.
  const CpuidFacts facts = ReadFacts(source, /*read_leaf7_subleaf1=*/true);
  // The vendor bytes sit in EBX, EDX, ECX order. They are copied even when max_leaf is 0, and
  // vendor_[12] terminates the 12 characters.
  memcpy(vendor_, &facts.leaf0.ebx, 4);
  memcpy(vendor_ + 4, &facts.leaf0.edx, 4);
  memcpy(vendor_ + 8, &facts.leaf0.ecx, 4);
  vendor_[12] = '\0';

  // With no standard leaves, every field below keeps its default, even if the source would answer
  // leaf 1.
  if (facts.max_leaf > 0) {
    const uint32_t eax = facts.leaf1.eax;
    const uint32_t ecx = facts.leaf1.ecx;
    const uint32_t edx = facts.leaf1.edx;
    signature_ = eax;
    type_ = (eax >> 12) & 0x3;
    stepping_ = eax & 0xF;
    const uint32_t base_family = (eax >> 8) & 0xF;
    const uint32_t base_model = (eax >> 4) & 0xF;
    const uint32_t ext_model = (eax >> 16) & 0xF;
    const uint32_t ext_family = (eax >> 20) & 0xFF;
    // Family 15 adds the extended family and prepends the extended model. With ext_family 8,
    // ext_model 3 and base model 1, the family is 23 and the model is 0x31.
    if (base_family == 15) {
      family_ = ext_family + 15;
      model_ = ext_model * 16 + base_model;
      extended_model_ = ext_model;
      extended_family_ = ext_family;
    } else if (base_family == 6 && strcmp(vendor_, "GenuineIntel") == 0) {
      family_ = 6;
      model_ = ext_model * 16 + base_model;
      extended_model_ = ext_model;
      extended_family_ = 0;
    } else {
      // The extended fields are ignored here and extended_model_ and extended_family_ keep 0.
      family_ = base_family;
      model_ = base_model;
    }

    has_mmx_ = Bit(edx, 23);
    has_sse_ = Bit(edx, 25);
    has_sse2_ = Bit(edx, 26);
    has_sse3_ = Bit(ecx, 0);
    has_pclmul_ = Bit(ecx, 1);
    has_ssse3_ = Bit(ecx, 9);
    has_fma3_ = Bit(ecx, 12);
    has_sse41_ = Bit(ecx, 19);
    has_sse42_ = Bit(ecx, 20);
    has_popcnt_ = Bit(ecx, 23);
    has_aesni_ = Bit(ecx, 25);
    is_running_in_vm_ = Bit(ecx, 31);
    has_avx_ = facts.avx;
    // The leaf 7 flags read zeros when leaf 7 was not queried, so AVX2 is false on processors
    // reporting a highest leaf below 7.
    has_avx2_ = facts.avx && Bit(facts.leaf7.ebx, 5);
    has_avx_vnni_ = facts.avx && Bit(facts.leaf7_sub1.eax, 4);
    // The AVX-512 flags need both the YMM state and the opmask and upper ZMM state enabled in
    // XCR0.
    const bool avx512 = facts.avx && facts.avx512_state;
    has_avx512_f_ = avx512 && Bit(facts.leaf7.ebx, 16);
    has_avx512_bw_ = avx512 && Bit(facts.leaf7.ebx, 30);
    has_avx512_vnni_ = avx512 && Bit(facts.leaf7.ecx, 11);
    has_pku_ = Bit(facts.leaf7.ecx, 4);
  }

  // Three leaves of 16 bytes give 48 characters, with brand_[48] as the terminator. Below
  // 0x80000004, brand_ stays empty.
  if (facts.max_extended_leaf >= 0x80000004) {
    for (uint32_t i = 0; i < 3; ++i) {
      const CpuidResult r = source.Cpuid(0x80000002 + i, 0);
      memcpy(brand_ + i * 16, &r.eax, 4);
      memcpy(brand_ + i * 16 + 4, &r.ebx, 4);
      memcpy(brand_ + i * 16 + 8, &r.ecx, 4);
      memcpy(brand_ + i * 16 + 12, &r.edx, 4);
    }
    brand_[48] = '\0';
  }
  has_non_stop_time_stamp_counter_ = facts.invariant_tsc;
}

CompactCpuInfo::CompactCpuInfo() : CompactCpuInfo(GetProcessorCpuidSource()) {}

CompactCpuInfo::CompactCpuInfo(const CpuidSource& source) {
  // Mirrors the CpuInfo rules for the fields it keeps. RunningProcessor compares the two records,
  // so a rule changed in only one can diverge.
  const CpuidFacts facts = ReadFacts(source, /*read_leaf7_subleaf1=*/false);
  if (facts.max_leaf > 0) {
    const uint32_t eax = facts.leaf1.eax;
    const uint32_t ecx = facts.leaf1.ecx;
    const uint32_t edx = facts.leaf1.edx;
    signature_ = eax;
    type_ = (eax >> 12) & 0x3;
    stepping_ = eax & 0xF;
    has_mmx_ = Bit(edx, 23);
    has_sse_ = Bit(edx, 25);
    has_sse2_ = Bit(edx, 26);
    has_sse3_ = Bit(ecx, 0);
    has_ssse3_ = Bit(ecx, 9);
    has_fma3_ = Bit(ecx, 12);
    has_sse41_ = Bit(ecx, 19);
    has_sse42_ = Bit(ecx, 20);
    has_popcnt_ = Bit(ecx, 23);
    has_aesni_ = Bit(ecx, 25);
    is_running_in_vm_ = Bit(ecx, 31);
    has_avx_ = facts.avx;
    has_avx2_ = facts.avx && Bit(facts.leaf7.ebx, 5);
    has_pku_ = Bit(facts.leaf7.ecx, 4);
  }
  has_non_stop_time_stamp_counter_ = facts.invariant_tsc;
}

const CpuInfo& GetCpuInfo() {
  static const CpuInfo info;
  return info;
}

const CompactCpuInfo& GetCompactCpuInfo() {
  static const CompactCpuInfo info;
  return info;
}

}  // namespace base

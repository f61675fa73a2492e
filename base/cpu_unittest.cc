/*
 * Tests the decoding of CpuInfo and CompactCpuInfo against FakeCpuid, which serves recorded leaves
 * and an XCR0 value so that other processors' rules can be exercised on any machine. Helpers build
 * register values: Text4 packs characters, VendorLeaf lays out leaf 0, and Signature assembles
 * leaf 1 EAX. Each table-driven test sets only the leaves a rule reads and checks which flags
 * follow. The last test reads the real processor and checks that the two records agree.
 */
#include "base/cpu.h"

#include <string.h>

#include <map>
#include <string>
#include <utility>

#include "gtest/gtest.h"

namespace base {
namespace {

// Answers recorded CPUID leaves; any other leaf reads as zeros.
class FakeCpuid : public CpuidSource {
 public:
  FakeCpuid& Set(uint32_t leaf, uint32_t subleaf, CpuidResult result) {
    // Setting the same leaf again overwrites it. Returning *this lets the tests chain calls.
    leaves_[{leaf, subleaf}] = result;
    return *this;
  }
  FakeCpuid& SetXcr0(uint64_t xcr0) {
    xcr0_ = xcr0;
    return *this;
  }
  CpuidResult Cpuid(uint32_t leaf, uint32_t subleaf) const override {
    auto it = leaves_.find({leaf, subleaf});
    // Unset leaves read as zeros, which is also how the code under test treats unread leaves, so
    // every bit test on them is false.
    return it == leaves_.end() ? CpuidResult() : it->second;
  }
  uint64_t ReadXcr0() const override { return xcr0_; }

 private:
  std::map<std::pair<uint32_t, uint32_t>, CpuidResult> leaves_;
  uint64_t xcr0_ = 0;
};

uint32_t Text4(const char* text) {
  uint32_t value;
  // Copies exactly four bytes in host order, so the memcpy back in cpu.cc recovers the same
  // characters. The text must hold at least four bytes.
  memcpy(&value, text, 4);
  return value;
}

// Leaf 0 with `max_leaf` and a 12-character vendor (EBX, EDX, ECX).
CpuidResult VendorLeaf(uint32_t max_leaf, const char* vendor) {
  // The initializer order is EAX, EBX, ECX, EDX. Characters 8 to 11 therefore land in ECX and
  // characters 4 to 7 in EDX, the order Initialize copies back.
  return {max_leaf, Text4(vendor), Text4(vendor + 8), Text4(vendor + 4)};
}

uint32_t Signature(uint32_t ext_family, uint32_t ext_model, uint32_t type, uint32_t family,
                   uint32_t model, uint32_t stepping) {
  // For example, Signature(0, 9, 0, 6, 0xE, 0xA) yields 0x000906EA.
  return (ext_family << 20) | (ext_model << 16) | (type << 12) | (family << 8) | (model << 4) |
         stepping;
}

// The XSAVE, OSXSAVE and AVX bits of leaf 1 ECX that must all be set before XCR0 is read.
constexpr uint32_t kXsaveOsxsaveAvx = (1u << 26) | (1u << 27) | (1u << 28);

TEST(CpuInfoTest, FamilyAndModelRules) {
  struct Case {
    const char* vendor;
    uint32_t signature;
    uint32_t family, model, extended_model, extended_family;
  } cases[] = {
      // Intel family 6 uses the extended model.
      {"GenuineIntel", Signature(0, 9, 0, 6, 0xE, 0xA), 6, 0x9E, 9, 0},
      // Family 6 of another vendor reports the base model only.
      {"AuthenticAMD", Signature(0, 9, 0, 6, 0xE, 0xA), 6, 0xE, 0, 0},
      // Family 15 adds the extended family and uses the extended model.
      {"AuthenticAMD", Signature(8, 3, 0, 15, 1, 0), 23, 0x31, 3, 8},
      {"GenuineIntel", Signature(0, 0, 0, 15, 4, 1), 15, 4, 0, 0},
      // Any other family: base values only.
      {"GenuineIntel", Signature(1, 2, 0, 5, 7, 3), 5, 7, 0, 0},
  };
  for (const auto& c : cases) {
    FakeCpuid cpuid;
    // A highest leaf of 1 reads leaf 1 but not leaf 7, so only the signature matters.
    cpuid.Set(0, 0, VendorLeaf(1, c.vendor)).Set(1, 0, {c.signature, 0, 0, 0});
    CpuInfo info(cpuid);
    EXPECT_STREQ(c.vendor, info.vendor_name());
    EXPECT_EQ(c.signature, info.signature());
    EXPECT_EQ(c.family, info.family()) << std::hex << c.signature;
    EXPECT_EQ(c.model, info.model()) << std::hex << c.signature;
    EXPECT_EQ(c.extended_model, info.extended_model()) << std::hex << c.signature;
    EXPECT_EQ(c.extended_family, info.extended_family()) << std::hex << c.signature;
    EXPECT_EQ(c.signature & 0xF, info.stepping());
  }
}

TEST(CpuInfoTest, TypeAndSteppingFieldsOfTheSignature) {
  FakeCpuid cpuid;
  // Type 2 sits in bits 12 and 13, and stepping 9 in bits 0 to 3.
  cpuid.Set(0, 0, VendorLeaf(1, "GenuineIntel")).Set(1, 0, {Signature(0, 0, 2, 6, 1, 9), 0, 0, 0});
  CpuInfo info(cpuid);
  CompactCpuInfo compact(cpuid);
  EXPECT_EQ(2u, info.type());
  EXPECT_EQ(9u, info.stepping());
  EXPECT_EQ(2u, compact.type());
  EXPECT_EQ(9u, compact.stepping());
  EXPECT_EQ(info.signature(), compact.signature());
}

TEST(CpuInfoTest, LeafOneFeatureBits) {
  struct Case {
    uint32_t ecx, edx;
    bool (CpuInfo::*feature)() const;
    const char* name;
  } cases[] = {
      {0, 1u << 23, &CpuInfo::has_mmx, "mmx"},      {0, 1u << 25, &CpuInfo::has_sse, "sse"},
      {0, 1u << 26, &CpuInfo::has_sse2, "sse2"},    {1u << 0, 0, &CpuInfo::has_sse3, "sse3"},
      {1u << 1, 0, &CpuInfo::has_pclmul, "pclmul"}, {1u << 9, 0, &CpuInfo::has_ssse3, "ssse3"},
      {1u << 12, 0, &CpuInfo::has_fma3, "fma3"},    {1u << 19, 0, &CpuInfo::has_sse41, "sse41"},
      {1u << 20, 0, &CpuInfo::has_sse42, "sse42"},  {1u << 23, 0, &CpuInfo::has_popcnt, "popcnt"},
      {1u << 25, 0, &CpuInfo::has_aesni, "aesni"},  {1u << 31, 0, &CpuInfo::is_running_in_vm, "vm"},
  };
  for (const auto& c : cases) {
    FakeCpuid cpuid;
    // Each case sets a single bit, so a wrong bit position shows up as a second flag turning on.
    cpuid.Set(0, 0, VendorLeaf(1, "GenuineIntel")).Set(1, 0, {0, 0, c.ecx, c.edx});
    CpuInfo info(cpuid);
    EXPECT_TRUE((info.*c.feature)()) << c.name;
    // Exactly this feature: every other flag of the table stays clear.
    for (const auto& other : cases) {
      if (other.feature != c.feature) {
        EXPECT_FALSE((info.*other.feature)()) << c.name << " set " << other.name;
      }
    }
  }
}

// Leaf 7 reports AVX2, AVX-512F, BW and VNNI, so only leaf 1 ECX and XCR0 decide each outcome.
TEST(CpuInfoTest, AvxNeedsTheSystemToSaveTheVectorState) {
  struct Case {
    uint32_t ecx;
    uint64_t xcr0;
    bool avx, avx2, avx512f;
  } cases[] = {
      {kXsaveOsxsaveAvx, 0x6, true, true, false},
      {kXsaveOsxsaveAvx, 0xE6, true, true, true},
      {kXsaveOsxsaveAvx, 0x2, false, false, false},                 // YMM state not saved
      {kXsaveOsxsaveAvx, 0x66, true, true, false},                  // upper ZMM state missing
      {kXsaveOsxsaveAvx & ~(1u << 27), 0xE6, false, false, false},  // no OSXSAVE
      {(1u << 27) | (1u << 28), 0xE6, false, false, false},         // no XSAVE
  };
  for (const auto& c : cases) {
    FakeCpuid cpuid;
    cpuid.Set(0, 0, VendorLeaf(7, "GenuineIntel"))
        .Set(1, 0, {0, 0, c.ecx, 0})
        .Set(7, 0, {0, (1u << 5) | (1u << 16) | (1u << 30), 1u << 11, 0})
        .SetXcr0(c.xcr0);
    CpuInfo info(cpuid);
    EXPECT_EQ(c.avx, info.has_avx()) << std::hex << c.ecx << " " << c.xcr0;
    EXPECT_EQ(c.avx2, info.has_avx2()) << std::hex << c.ecx << " " << c.xcr0;
    EXPECT_EQ(c.avx512f, info.has_avx512_f()) << std::hex << c.ecx << " " << c.xcr0;
    EXPECT_EQ(c.avx512f, info.has_avx512_bw());
    EXPECT_EQ(c.avx512f, info.has_avx512_vnni());
    // The compact record must gate AVX and AVX2 by the same rule.
    CompactCpuInfo compact(cpuid);
    EXPECT_EQ(c.avx, compact.has_avx());
    EXPECT_EQ(c.avx2, compact.has_avx2());
  }
}

TEST(CpuInfoTest, LeafSevenCountsOnlyWhenReported) {
  FakeCpuid below;
  // Highest leaf 6: the leaf-7 answers are not read.
  below.Set(0, 0, VendorLeaf(6, "GenuineIntel"))
      .Set(1, 0, {0, 0, kXsaveOsxsaveAvx, 0})
      .Set(7, 0, {1, 1u << 5, 1u << 4, 0})
      .Set(7, 1, {1u << 4, 0, 0, 0})
      .SetXcr0(0x6);
  // AVX stays true because it depends only on leaf 1 and XCR0. PKU and AVX2 read zeros from the
  // unqueried leaf 7.
  CpuInfo no_leaf7(below);
  EXPECT_TRUE(no_leaf7.has_avx());
  EXPECT_FALSE(no_leaf7.has_avx2());
  EXPECT_FALSE(no_leaf7.has_pku());
  EXPECT_FALSE(no_leaf7.has_avx_vnni());

  // The copy keeps subleaf 1 recorded, but leaf 7 EAX 0 reports no subleaf 1, so it is not read.
  FakeCpuid no_subleaf = below;
  no_subleaf.Set(0, 0, VendorLeaf(7, "GenuineIntel")).Set(7, 0, {0, 1u << 5, 1u << 4, 0});
  CpuInfo without_subleaf(no_subleaf);
  EXPECT_TRUE(without_subleaf.has_avx2());
  EXPECT_TRUE(without_subleaf.has_pku());
  EXPECT_FALSE(without_subleaf.has_avx_vnni());  // leaf 7 reports no subleaf 1

  FakeCpuid with_subleaf = no_subleaf;
  // EAX 1 reports subleaf 1, whose recorded EAX bit 4 then counts.
  with_subleaf.Set(7, 0, {1, 1u << 5, 1u << 4, 0});
  EXPECT_TRUE(CpuInfo(with_subleaf).has_avx_vnni());
  // The compact record reads leaf 7 subleaf 0 for PKU but never subleaf 1.
  EXPECT_TRUE(CompactCpuInfo(with_subleaf).has_pku());
}

TEST(CpuInfoTest, InvariantTimeStampCounter) {
  constexpr uint32_t kVm = 1u << 31;
  struct Case {
    const char* name;
    uint32_t max_extended_leaf;
    uint32_t leaf_80000007_edx;
    uint32_t leaf1_ecx;
    const char* hypervisor;  // 12 characters, or null
    bool expected;
  } cases[] = {
      {"reported", 0x80000008, 1u << 8, 0, nullptr, true},
      {"not reported", 0x80000008, 0, 0, nullptr, false},
      {"leaf not available", 0x80000006, 1u << 8, 0, nullptr, false},
      {"hyper-v guest", 0x80000008, 0, kVm, "Microsoft Hv", true},
      {"hyper-v signature without vm bit", 0x80000008, 0, 0, "Microsoft Hv", false},
      {"other hypervisor", 0x80000008, 0, kVm, "KVMKVMKVM\0\0\0", false},
  };
  for (const auto& c : cases) {
    FakeCpuid cpuid;
    cpuid.Set(0, 0, VendorLeaf(1, "GenuineIntel"))
        .Set(1, 0, {0, 0, c.leaf1_ecx, 0})
        .Set(0x80000000, 0, {c.max_extended_leaf, 0, 0, 0})
        .Set(0x80000007, 0, {0, 0, 0, c.leaf_80000007_edx});
    if (c.hypervisor) {
      // The code does not read the EAX value. The signature fills EBX, ECX and EDX in plain order,
      // unlike the vendor leaf.
      cpuid.Set(
          0x40000000, 0,
          {0x40000006, Text4(c.hypervisor), Text4(c.hypervisor + 4), Text4(c.hypervisor + 8)});
    }
    EXPECT_EQ(c.expected, CpuInfo(cpuid).has_non_stop_time_stamp_counter()) << c.name;
    EXPECT_EQ(c.expected, CompactCpuInfo(cpuid).has_non_stop_time_stamp_counter()) << c.name;
  }
}

TEST(CpuInfoTest, BrandString) {
  // 48 characters plus a terminator, split into three 16-byte leaves of four bytes per register.
  const char brand[49] = "Vorelund Test Processor @ 3.00GHz               ";
  FakeCpuid cpuid;
  cpuid.Set(0, 0, VendorLeaf(1, "GenuineIntel")).Set(0x80000000, 0, {0x80000004, 0, 0, 0});
  for (uint32_t i = 0; i < 3; ++i) {
    const char* part = brand + i * 16;
    cpuid.Set(0x80000002 + i, 0, {Text4(part), Text4(part + 4), Text4(part + 8), Text4(part + 12)});
  }
  EXPECT_STREQ(brand, CpuInfo(cpuid).cpu_brand());

  FakeCpuid no_brand;
  // A highest extended leaf of 0x80000003 is below 0x80000004, so the brand leaves are not read.
  no_brand.Set(0, 0, VendorLeaf(1, "GenuineIntel")).Set(0x80000000, 0, {0x80000003, 0, 0, 0});
  EXPECT_STREQ("", CpuInfo(no_brand).cpu_brand());
}

TEST(CpuInfoTest, NoStandardLeavesLeavesEverythingClear) {
  FakeCpuid cpuid;
  // Leaf 1 is recorded with every bit set but never read, because the highest leaf is 0.
  cpuid.Set(0, 0, VendorLeaf(0, "GenuineIntel")).Set(1, 0, {0xFFF, 0, ~0u, ~0u});
  CpuInfo info(cpuid);
  EXPECT_EQ(0u, info.signature());
  EXPECT_FALSE(info.has_sse2());
  EXPECT_FALSE(info.is_running_in_vm());
}

TEST(CpuInfoTest, RunningProcessor) {
  const CpuInfo& info = GetCpuInfo();
  // Every x86-64 processor has SSE2.
  EXPECT_TRUE(info.has_sse2());
  EXPECT_TRUE(info.has_sse());
  EXPECT_NE("unknown", std::string(info.vendor_name()));
  // The same address on the second call shows the record is built once.
  EXPECT_EQ(&info, &GetCpuInfo());
  const CompactCpuInfo& compact = GetCompactCpuInfo();
  EXPECT_EQ(info.signature(), compact.signature());
  EXPECT_EQ(info.has_sse3(), compact.has_sse3());
  EXPECT_EQ(info.has_avx(), compact.has_avx());
  EXPECT_EQ(info.has_avx2(), compact.has_avx2());
  EXPECT_EQ(info.has_aesni(), compact.has_aesni());
  EXPECT_EQ(info.has_non_stop_time_stamp_counter(), compact.has_non_stop_time_stamp_counter());
}

}  // namespace
}  // namespace base

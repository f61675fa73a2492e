// Processor information from CPUID: instruction-set features, vendor, brand, model numbers
// and whether the time-stamp counter runs at a constant rate.
//
// CpuInfo is the full record; CompactCpuInfo is the small one the tick clock reads when it
// chooses its clock. Each is filled once by its constructor and immutable afterwards; the
// process-wide copies (GetCpuInfo(), GetCompactCpuInfo()) are thread-safe statics.
//
//   if (!base::GetCpuInfo().has_sse3()) return kUnsupportedProcessor;

#ifndef BASE_CPU_H_
#define BASE_CPU_H_

#include <stdint.h>

namespace base {

struct CpuidResult {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

// Where the records read the processor from. The default reads the real instructions; tests
// hand in recorded answers of other processors, whose rules cannot be seen on the build
// machine's own.
class CpuidSource {
 public:
  virtual ~CpuidSource() = default;
  // CPUID of `leaf` and `subleaf`.
  virtual CpuidResult Cpuid(uint32_t leaf, uint32_t subleaf) const = 0;
  // XGETBV of XCR0; called only when the processor reports OSXSAVE.
  virtual uint64_t ReadXcr0() const = 0;
};

// The instructions of the processor that runs the code.
const CpuidSource& GetProcessorCpuidSource();

class CpuInfo {
 public:
  // The record of the running processor.
  CpuInfo();
  // The record of the processor that `source` answers for.
  explicit CpuInfo(const CpuidSource& source);

  uint32_t signature() const { return signature_; }
  uint32_t type() const { return type_; }
  uint32_t family() const { return family_; }
  uint32_t model() const { return model_; }
  uint32_t stepping() const { return stepping_; }
  uint32_t extended_model() const { return extended_model_; }
  uint32_t extended_family() const { return extended_family_; }
  bool has_mmx() const { return has_mmx_; }
  bool has_sse() const { return has_sse_; }
  bool has_sse2() const { return has_sse2_; }
  bool has_sse3() const { return has_sse3_; }
  bool has_ssse3() const { return has_ssse3_; }
  bool has_sse41() const { return has_sse41_; }
  bool has_sse42() const { return has_sse42_; }
  bool has_popcnt() const { return has_popcnt_; }
  bool has_avx() const { return has_avx_; }
  bool has_fma3() const { return has_fma3_; }
  bool has_avx2() const { return has_avx2_; }
  bool has_avx_vnni() const { return has_avx_vnni_; }
  bool has_avx512_f() const { return has_avx512_f_; }
  bool has_avx512_bw() const { return has_avx512_bw_; }
  bool has_avx512_vnni() const { return has_avx512_vnni_; }
  bool has_pclmul() const { return has_pclmul_; }
  bool has_aesni() const { return has_aesni_; }
  bool has_pku() const { return has_pku_; }
  bool has_non_stop_time_stamp_counter() const { return has_non_stop_time_stamp_counter_; }
  bool is_running_in_vm() const { return is_running_in_vm_; }
  // "unknown" when the processor gave no vendor.
  const char* vendor_name() const { return vendor_; }
  // Empty when the processor has no brand leaves.
  const char* cpu_brand() const { return brand_; }

 private:
  void Initialize(const CpuidSource& source);

  uint32_t signature_ = 0;
  uint32_t type_ = 0;
  uint32_t family_ = 0;
  uint32_t model_ = 0;
  uint32_t stepping_ = 0;
  uint32_t extended_model_ = 0;
  uint32_t extended_family_ = 0;
  bool has_mmx_ = false;
  bool has_sse_ = false;
  bool has_sse2_ = false;
  bool has_sse3_ = false;
  bool has_ssse3_ = false;
  bool has_sse41_ = false;
  bool has_sse42_ = false;
  bool has_popcnt_ = false;
  bool has_avx_ = false;
  bool has_fma3_ = false;
  bool has_avx2_ = false;
  bool has_avx_vnni_ = false;
  bool has_avx512_f_ = false;
  bool has_avx512_bw_ = false;
  bool has_avx512_vnni_ = false;
  bool has_pclmul_ = false;
  bool has_aesni_ = false;
  bool has_pku_ = false;
  bool has_non_stop_time_stamp_counter_ = false;
  bool is_running_in_vm_ = false;
  char vendor_[13] = "unknown";
  char brand_[49] = "";
};

// The compact record: signature, type, stepping and the feature flags, read by the same
// rules as CpuInfo without vendor, brand, family, model, leaf 7 subleaf 1 or AVX-512.
class CompactCpuInfo {
 public:
  CompactCpuInfo();
  explicit CompactCpuInfo(const CpuidSource& source);

  uint32_t signature() const { return signature_; }
  uint32_t type() const { return type_; }
  uint32_t stepping() const { return stepping_; }
  bool has_mmx() const { return has_mmx_; }
  bool has_sse() const { return has_sse_; }
  bool has_sse2() const { return has_sse2_; }
  bool has_sse3() const { return has_sse3_; }
  bool has_ssse3() const { return has_ssse3_; }
  bool has_sse41() const { return has_sse41_; }
  bool has_sse42() const { return has_sse42_; }
  bool has_popcnt() const { return has_popcnt_; }
  bool has_avx() const { return has_avx_; }
  bool has_fma3() const { return has_fma3_; }
  bool has_avx2() const { return has_avx2_; }
  bool has_aesni() const { return has_aesni_; }
  bool has_pku() const { return has_pku_; }
  bool has_non_stop_time_stamp_counter() const { return has_non_stop_time_stamp_counter_; }
  bool is_running_in_vm() const { return is_running_in_vm_; }

 private:
  uint32_t signature_ = 0;
  uint32_t type_ = 0;
  uint32_t stepping_ = 0;
  bool has_mmx_ = false;
  bool has_sse_ = false;
  bool has_sse2_ = false;
  bool has_sse3_ = false;
  bool has_ssse3_ = false;
  bool has_sse41_ = false;
  bool has_sse42_ = false;
  bool has_popcnt_ = false;
  bool has_avx_ = false;
  bool has_fma3_ = false;
  bool has_avx2_ = false;
  bool has_aesni_ = false;
  bool has_pku_ = false;
  bool has_non_stop_time_stamp_counter_ = false;
  bool is_running_in_vm_ = false;
};

// The process-wide records of the running processor, computed once.
const CpuInfo& GetCpuInfo();
const CompactCpuInfo& GetCompactCpuInfo();

}  // namespace base

#endif  // BASE_CPU_H_

// CheckedAddressRange: a base and size in another process's address space, 32 or 64 bits
// wide, with validity and containment tests done in that width. Every bounded read of the
// crash library (remote memory windows, module images, resource sections) goes through one.
//
//   snagwell::CheckedAddressRange image(is_64_bit, base, size);
//   if (!image.IsValid() || !image.ContainsRange(request)) ...
//
// A small value type; not synchronised.

#ifndef CRASH_UTIL_PROCESS_CHECKED_ADDRESS_RANGE_H_
#define CRASH_UTIL_PROCESS_CHECKED_ADDRESS_RANGE_H_

#include <stdint.h>

#include <string>

namespace snagwell {

class CheckedAddressRange {
 public:
  // Empty, 32-bit, valid.
  CheckedAddressRange() = default;
  CheckedAddressRange(bool is_64_bit, uint64_t base, uint64_t size) {
    SetRange(is_64_bit, base, size);
  }

  // A 32-bit range keeps the low 32 bits of both values and is invalid when either had
  // higher bits set.
  void SetRange(bool is_64_bit, uint64_t base, uint64_t size);

  uint64_t Base() const { return is_64_bit_ ? base64_ : base32_; }
  uint64_t Size() const { return is_64_bit_ ? size64_ : size32_; }
  // Base + Size in the range's width (meaningful only for a valid range).
  uint64_t End() const { return Base() + Size(); }
  bool Is64Bit() const { return is_64_bit_; }

  // The values fit the width and base + size does not wrap in it.
  bool IsValid() const;
  // Whether `other` lies inside this range (compared in this range's width); a range
  // ending exactly at this end is inside.
  bool ContainsValue(uint64_t value) const;
  bool ContainsRange(const CheckedAddressRange& other) const;

  // "0x<base> + 0x<size> (64)" or "(32)".
  std::string AsString() const;

 private:
  uint64_t base64_ = 0;
  uint64_t size64_ = 0;
  uint32_t base32_ = 0;
  uint32_t size32_ = 0;
  bool is_64_bit_ = false;
  bool range_ok_ = true;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_PROCESS_CHECKED_ADDRESS_RANGE_H_

/*
 * SetRange stores the values in the fields of the chosen width and records whether they fit it;
 * IsValid adds the no-wrap test, and the containment tests refuse values this range's width cannot
 * hold before comparing.
 */
#include "crash/util/process/checked_address_range.h"

#include <stdio.h>

namespace snagwell {

void CheckedAddressRange::SetRange(bool is_64_bit, uint64_t base, uint64_t size) {
  is_64_bit_ = is_64_bit;
  if (is_64_bit) {
    base64_ = base;
    size64_ = size;
    range_ok_ = true;
  } else {
    base32_ = static_cast<uint32_t>(base);
    size32_ = static_cast<uint32_t>(size);
    // Truncation alone could make an out-of-width value look small, so a 32-bit range is marked
    // bad when either value had higher bits.
    range_ok_ = (base >> 32) == 0 && (size >> 32) == 0;
  }
}

bool CheckedAddressRange::IsValid() const {
  if (!range_ok_)
    return false;
  if (is_64_bit_)
    return base64_ + size64_ >= base64_;
  // The sum is cut to 32 bits before comparing: 0xFFFFF000 + 0x2000 gives 0x1000, below the base,
  // so invalid.
  return static_cast<uint32_t>(base32_ + size32_) >= base32_;
}

bool CheckedAddressRange::ContainsValue(uint64_t value) const {
  if (!is_64_bit_ && (value >> 32) != 0)
    return false;
  // Subtracting the base avoids computing an end that could wrap; a size of 0 contains no value.
  return value >= Base() && value - Base() < Size();
}

bool CheckedAddressRange::ContainsRange(const CheckedAddressRange& other) const {
  if (!other.IsValid())
    return false;
  if (!is_64_bit_ && (other.Base() >> 32 != 0 || other.End() >> 32 != 0))
    return false;
  return other.Base() >= Base() && other.End() <= End();
}

std::string CheckedAddressRange::AsString() const {
  char text[64];
  snprintf(text, sizeof(text), "0x%llx + 0x%llx (%s)", static_cast<unsigned long long>(Base()),
           static_cast<unsigned long long>(Size()), is_64_bit_ ? "64" : "32");
  return text;
}

}  // namespace snagwell

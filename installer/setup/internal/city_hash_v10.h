// CityHash64 as released in CityHash 1.0, unseeded. The setup singleton names its kernel
// objects with it, and setups of every version must agree on those names, so this keeps
// the 1.0 output even though base::CityHash64 follows the later 1.1 output.
//
// Thread-safety: a pure function.

#ifndef INSTALLER_SETUP_INTERNAL_CITY_HASH_V10_H_
#define INSTALLER_SETUP_INTERNAL_CITY_HASH_V10_H_

#include <stddef.h>
#include <stdint.h>

namespace installer::internal {

// The 1.0 CityHash64 of `length` bytes at `data`; the empty input gives 0x9AE16A3B2F90404F.
uint64_t CityHash64V10(const void* data, size_t length);

}  // namespace installer::internal

#endif  // INSTALLER_SETUP_INTERNAL_CITY_HASH_V10_H_

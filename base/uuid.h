// File: base/uuid.h
//
// Random version-4 UUID text, as used for unique temporary names.
//
//   std::string name = base::GenerateRandomGuidV4String();
//   // "1b4e28ba-2fa1-41d2-883f-0016d3cca427": 36 lower-case characters
//
// Thread-safety: callable from any thread.

#ifndef BASE_UUID_H_
#define BASE_UUID_H_

#include <string>

namespace base {

// A new random version-4 (variant 10) UUID in lower-case 8-4-4-4-12 form.
std::string GenerateRandomGuidV4String();

}  // namespace base

#endif  // BASE_UUID_H_

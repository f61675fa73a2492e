// File: base/task/sha1_hash_string.h
//
// The SHA-1 digest of a narrow string, as task scheduling and the identifier helpers of the
// platform library compute it.
//
// Thread-safety: pure function, callable from any thread.

#ifndef BASE_TASK_SHA1_HASH_STRING_H_
#define BASE_TASK_SHA1_HASH_STRING_H_

#include <string_view>

#include "base/hash/sha1.h"

namespace base {

// The 20-byte SHA-1 digest of the bytes of |text|.
SHA1Digest SHA1HashString(std::string_view text);

}  // namespace base

#endif  // BASE_TASK_SHA1_HASH_STRING_H_

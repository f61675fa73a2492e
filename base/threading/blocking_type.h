// BlockingType says how likely a stretch of code marked by a blocking-call scope is to block.

#ifndef BASE_THREADING_BLOCKING_TYPE_H_
#define BASE_THREADING_BLOCKING_TYPE_H_

namespace base {

enum class BlockingType {
  // The code might block, for example on a file that is usually cached.
  kMayBlock = 0,
  // The code blocks, for example a wait with a time-out.
  kWillBlock = 1,
};

}  // namespace base

#endif  // BASE_THREADING_BLOCKING_TYPE_H_

// The reparse-tag query behind IsLink, as a seam.
//
// Why the seam exists: Wine reports Unix symbolic links as reparse points
// (FILE_ATTRIBUTE_REPARSE_POINT) but its FileAttributeTagInfo query gives them no reparse tag,
// so the name-surrogate test of IsLink cannot recognise them there. Tests install a reader that
// reports the tag Windows gives a symbolic link; the product always uses the system query.
// Not thread-safe to swap while file operations run.

#ifndef BASE_FILES_INTERNAL_REPARSE_TAG_READER_H_
#define BASE_FILES_INTERNAL_REPARSE_TAG_READER_H_

#include <stdint.h>

#include <optional>

namespace base::internal {

class ReparseTagReader {
 public:
  virtual ~ReparseTagReader() = default;
  // The reparse tag of the open file `handle`; no value when it cannot be read.
  virtual std::optional<uint32_t> ReadTag(void* handle) const = 0;
};

// The reader IsLink uses: the system query unless a test installed another.
const ReparseTagReader& GetReparseTagReader();

// Installs `reader` (not owned; null restores the system query).
void SetReparseTagReaderForTesting(const ReparseTagReader* reader);

}  // namespace base::internal

#endif  // BASE_FILES_INTERNAL_REPARSE_TAG_READER_H_

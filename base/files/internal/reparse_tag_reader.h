// ReparseTagApi: the reparse-tag query behind IsLink (GetFileInformationByHandleEx with
// FileAttributeTagInfo); the default asks the system.
//
// Seam: Wine reports Unix symbolic links as reparse points (FILE_ATTRIBUTE_REPARSE_POINT) but
// its FileAttributeTagInfo query gives them no reparse tag, so the name-surrogate test of
// IsLink cannot recognise them there. Tests install a fake with `ScopedReparseTagApiForTesting`
// that reports the tag Windows gives a symbolic link (testing/directory_link.h); the product
// always uses the system query. Not thread-safe to swap while file operations run.

#ifndef BASE_FILES_INTERNAL_REPARSE_TAG_READER_H_
#define BASE_FILES_INTERNAL_REPARSE_TAG_READER_H_

#include <stdint.h>

#include <optional>

namespace base::internal {

class ReparseTagApi {
 public:
  virtual ~ReparseTagApi();
  // The reparse tag of the open file `handle`; no value when it cannot be read.
  virtual std::optional<uint32_t> ReadTag(void* handle) const;
};

// The process-wide instance: the system's unless a test installed a fake.
const ReparseTagApi& GetReparseTagApi();

// Installs `api` for the scope's lifetime; the caller keeps ownership. Scopes nest.
class ScopedReparseTagApiForTesting {
 public:
  explicit ScopedReparseTagApiForTesting(const ReparseTagApi* api);
  ScopedReparseTagApiForTesting(const ScopedReparseTagApiForTesting&) = delete;
  ScopedReparseTagApiForTesting& operator=(const ScopedReparseTagApiForTesting&) = delete;
  ~ScopedReparseTagApiForTesting();

 private:
  const ReparseTagApi* previous_;
};

}  // namespace base::internal

#endif  // BASE_FILES_INTERNAL_REPARSE_TAG_READER_H_

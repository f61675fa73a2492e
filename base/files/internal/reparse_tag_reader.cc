/*
 * Serves the reparse-tag query through one process-wide instance: a function-local system
 * ReparseTagApi, or a pointer installed by a ScopedReparseTagApiForTesting. Each scope's
 * destructor restores the pointer it found, so nested scopes unwind in order.
 */
#include "base/files/internal/reparse_tag_reader.h"

#include <windows.h>

namespace base::internal {

namespace {

// Null means no fake is installed; it is written only by the scoped installer, without locking.
const ReparseTagApi* g_test_reparse_tag_api = nullptr;

}  // namespace

ReparseTagApi::~ReparseTagApi() = default;

std::optional<uint32_t> ReparseTagApi::ReadTag(void* handle) const {
  FILE_ATTRIBUTE_TAG_INFO tag_info = {};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag_info, sizeof(tag_info))) {
    return std::nullopt;
  }
  return tag_info.ReparseTag;
}

const ReparseTagApi& GetReparseTagApi() {
  static const ReparseTagApi system_api;
  return g_test_reparse_tag_api ? *g_test_reparse_tag_api : system_api;
}

ScopedReparseTagApiForTesting::ScopedReparseTagApiForTesting(const ReparseTagApi* api)
    : previous_(g_test_reparse_tag_api) {
  g_test_reparse_tag_api = api;
}

ScopedReparseTagApiForTesting::~ScopedReparseTagApiForTesting() {
  g_test_reparse_tag_api = previous_;
}

}  // namespace base::internal

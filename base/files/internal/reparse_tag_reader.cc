#include "base/files/internal/reparse_tag_reader.h"

#include <windows.h>

namespace base::internal {

namespace {

class SystemReparseTagReader : public ReparseTagReader {
 public:
  std::optional<uint32_t> ReadTag(void* handle) const override {
    FILE_ATTRIBUTE_TAG_INFO tag_info = {};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag_info,
                                        sizeof(tag_info))) {
      return std::nullopt;
    }
    return tag_info.ReparseTag;
  }
};

const SystemReparseTagReader g_system_reader;
const ReparseTagReader* g_reader_for_testing = nullptr;

}  // namespace

const ReparseTagReader& GetReparseTagReader() {
  return g_reader_for_testing ? *g_reader_for_testing : g_system_reader;
}

void SetReparseTagReaderForTesting(const ReparseTagReader* reader) {
  g_reader_for_testing = reader;
}

}  // namespace base::internal

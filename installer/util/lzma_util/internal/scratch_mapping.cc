#include "installer/util/lzma_util/internal/scratch_mapping.h"

#include <windows.h>

namespace installer::internal {

bool ScratchMapping::Map(const base::File& file, uint64_t size) {
  Unmap();
  if (!file.IsValid() || size == 0) return false;
  // A mapping larger than the file grows the file to the mapping's size.
  HANDLE mapping = ::CreateFileMappingW(file.GetPlatformFile(), nullptr, PAGE_READWRITE,
                                        static_cast<DWORD>(size >> 32),
                                        static_cast<DWORD>(size & 0xFFFFFFFF), nullptr);
  if (mapping == nullptr) return false;
  void* view = ::MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0,
                               static_cast<SIZE_T>(size));
  const DWORD error = ::GetLastError();
  // The view keeps the mapping object alive.
  ::CloseHandle(mapping);
  if (view == nullptr) {
    ::SetLastError(error);
    return false;
  }
  data_ = static_cast<uint8_t*>(view);
  size_ = static_cast<size_t>(size);
  return true;
}

void ScratchMapping::Unmap() {
  if (data_ != nullptr) ::UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace installer::internal

#include "crash/util/win/module_version.h"

#include <memory>

#include "base/file_version_info.h"
#include "base/logging.h"

namespace snagwell {

bool ReadModuleVersionInfo(const base::FilePath& path, VS_FIXEDFILEINFO* info) {
  const DWORD size = ::GetFileVersionInfoSizeW(path.value().c_str(), nullptr);
  if (size == 0) {
    // No version resource: without a resource section the system answers "data not found"
    // (and Wine does so for a file with resources but no version), with one "type not
    // found". Neither is worth a message.
    const DWORD error = ::GetLastError();
    if (error != ERROR_RESOURCE_TYPE_NOT_FOUND && error != ERROR_RESOURCE_DATA_NOT_FOUND)
      PLOG(WARNING) << "GetFileVersionInfoSize: " << path.AsUTF8Unsafe();
    return false;
  }
  // A bare module name ("kernel32.dll") is found by the loader's search, so only a path
  // given whole can be measured against its file; the absolute bound holds for every one.
  if (size > base::kMaxVersionInfoSize ||
      (path.IsAbsolute() && !base::IsVersionInfoSizeWithinFile(path, size))) {
    LOG(WARNING) << "Version resource of " << path.AsUTF8Unsafe() << " declares " << size
                 << " bytes, more than the file holds";
    return false;
  }
  auto data = std::make_unique<char[]>(size);
  if (!::GetFileVersionInfoW(path.value().c_str(), 0, size, data.get())) {
    PLOG(WARNING) << "GetFileVersionInfo: " << path.AsUTF8Unsafe();
    return false;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  if (!::VerQueryValueW(data.get(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size) ||
      !fixed || fixed_size < sizeof(*fixed)) {
    PLOG(WARNING) << "VerQueryValue";
    return false;
  }
  *info = *fixed;
  info->dwFileFlags &= info->dwFileFlagsMask;
  return true;
}

}  // namespace snagwell

// File queries, directories, temporary files and whole-file writing on Windows.

#include "base/files/file_util.h"

#include <windows.h>
#include <share.h>
#include <shlobj.h>
#include <winioctl.h>

#include <limits>
#include <string>
#include <vector>

#include "base/base_paths.h"
#include "base/files/file_enumerator.h"
#include "base/location.h"
#include "base/path_service.h"
#include "base/rand_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/uuid.h"
#include "base/win/administrator_api.h"
#include "base/win/owned_handle.h"
#include "base/win/security_util.h"
#include "base/win/sid.h"

namespace base {

namespace {

constexpr size_t kUtilMaxPathUnits = MAX_PATH;  // 260

// FILE_MAP_EXECUTE as an access right on a file.
constexpr uint32_t kFileMapExecute = 0x20;

Time FileTimeValueToTime(const FILETIME& file_time) {
  ULARGE_INTEGER value;
  value.LowPart = file_time.dwLowDateTime;
  value.HighPart = file_time.dwHighDateTime;
  return FileTimeToTime(static_cast<int64_t>(value.QuadPart));
}

// The temporary directory that only an administrator can write, for an administrator with
// default elevation; the ordinary one otherwise.
FilePath GetSecureTempDirectory() {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  FilePath path;
  if (GetAdministratorApi().IsAdminWithDefaultElevation())
    return PathService::Get(SYSTEM_TEMP_DIR, &path) ? path : FilePath();
  return GetTempDirectory(&path) ? path : FilePath();
}

template <typename T>
bool QueryStorageProperty(HANDLE volume, STORAGE_PROPERTY_ID property, T* out, DWORD expected) {
  STORAGE_PROPERTY_QUERY query = {};
  query.PropertyId = property;
  query.QueryType = PropertyStandardQuery;
  DWORD returned = 0;
  return ::DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), out,
                           sizeof(T), &returned, nullptr) &&
         returned >= expected;
}

}  // namespace

// ---- Queries --------------------------------------------------------------------------

bool PathExists(const FilePath& path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  return ::GetFileAttributesW(path.value().c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool DirectoryExists(const FilePath& path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathHasAccess(const FilePath& path, uint32_t directory_access, uint32_t file_access) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return false;
  const bool is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  OwnedHandle handle(
      ::CreateFileW(path.value().c_str(), is_directory ? directory_access : file_access,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    is_directory ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL, nullptr));
  return handle.IsValid();
}

bool PathIsReadable(const FilePath& path) {
  return PathHasAccess(path, FILE_LIST_DIRECTORY, GENERIC_READ);
}

bool PathIsWritable(const FilePath& path) {
  return PathHasAccess(path, FILE_ADD_FILE, GENERIC_WRITE);
}

bool GetFileInfo(const FilePath& path, FileInfo* info) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.value().c_str(), GetFileExInfoStandard, &data))
    return false;
  ULARGE_INTEGER size;
  size.HighPart = data.nFileSizeHigh;
  size.LowPart = data.nFileSizeLow;
  info->is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info->size = info->is_directory ? 0 : static_cast<int64_t>(size.QuadPart);
  info->last_modified = FileTimeValueToTime(data.ftLastWriteTime);
  info->last_accessed = FileTimeValueToTime(data.ftLastAccessTime);
  info->creation_time = FileTimeValueToTime(data.ftCreationTime);
  return true;
}

std::optional<int64_t> GetFileSizeOf(const FilePath& path) {
  FileInfo info;
  if (!GetFileInfo(path, &info))
    return std::nullopt;
  return info.size;
}

int64_t ComputeDirectorySize(const FilePath& path) {
  int64_t total = 0;
  FileEnumerator enumerator(path, /*recursive=*/true, FileEnumerator::FILES);
  while (!enumerator.Next().empty())
    total += enumerator.GetInfo().GetSize();
  return total;
}

FilePath MakeAbsoluteFilePath(const FilePath& path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  wchar_t buffer[kUtilMaxPathUnits];
  if (!::_wfullpath(buffer, path.value().c_str(), kUtilMaxPathUnits))
    return FilePath();
  return FilePath(buffer);
}

FilePath MakeLongFilePath(const FilePath& path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  const DWORD needed = ::GetLongPathNameW(path.value().c_str(), nullptr, 0);
  if (needed == 0)
    return FilePath();
  std::wstring buffer(needed, L'\0');
  const DWORD length = ::GetLongPathNameW(path.value().c_str(), buffer.data(), needed);
  if (length == 0 || length >= needed)
    return FilePath();
  buffer.resize(length);
  return FilePath(buffer);
}

bool GetCurrentDirectoryW(FilePath* path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  wchar_t buffer[kUtilMaxPathUnits];
  const DWORD length = ::GetCurrentDirectoryW(kUtilMaxPathUnits, buffer);
  if (length == 0 || length > kUtilMaxPathUnits)
    return false;
  *path = FilePath(std::wstring_view(buffer, length)).StripTrailingSeparators();
  return true;
}

bool SetCurrentDirectoryW(const FilePath& path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  return ::SetCurrentDirectoryW(path.value().c_str()) != 0;
}

std::optional<VolumeStorageProperties> QueryVolumeStorageProperties(const FilePath& path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  const std::vector<std::wstring> components = path.GetComponents();
  if (components.empty())
    return std::nullopt;
  File volume(FilePath(L"\\\\.\\" + components[0]), File::FLAG_OPEN_EXISTING);
  if (!volume.IsValid())
    return std::nullopt;
  HANDLE handle = volume.GetPlatformFile();

  VolumeStorageProperties properties;
  DEVICE_SEEK_PENALTY_DESCRIPTOR seek_penalty = {};
  if (QueryStorageProperty(handle, StorageDeviceSeekPenaltyProperty, &seek_penalty, 12))
    properties.incurs_seek_penalty = seek_penalty.IncursSeekPenalty != 0;
  STORAGE_DEVICE_DESCRIPTOR device = {};
  if (QueryStorageProperty(handle, StorageDeviceProperty, &device, 40)) {
    properties.is_usb = device.BusType == BusTypeUsb;
    properties.is_removable = device.RemovableMedia == 1;
  }
  STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR alignment = {};
  if (QueryStorageProperty(handle, StorageAccessAlignmentProperty, &alignment, 28))
    properties.physical_sector_size = alignment.BytesPerPhysicalSector;
  PARTITION_INFORMATION_EX partition = {};
  DWORD returned = 0;
  if (::DeviceIoControl(handle, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &partition,
                        sizeof(partition), &returned, nullptr) &&
      returned >= 144) {
    properties.size_bytes = partition.PartitionLength.QuadPart;
  }
  return properties;
}

// ---- Directories ----------------------------------------------------------------------

bool CreateDirectoryAndGetError(const FilePath& path, File::Error* error) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
      return true;
    if (error)
      *error = File::FILE_ERROR_NOT_A_DIRECTORY;
    ::SetLastError(ERROR_FILE_EXISTS);
    return false;
  }
  const FilePath parent = path.DirName();
  if (parent == path) {
    if (error)
      *error = File::FILE_ERROR_NOT_FOUND;
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (!CreateDirectoryAndGetError(parent, error))
    return false;
  if (::CreateDirectoryW(path.value().c_str(), nullptr))
    return true;
  const DWORD create_error = ::GetLastError();
  if (create_error == ERROR_ALREADY_EXISTS && DirectoryExists(path))
    return true;
  if (error)
    *error = FileErrorFromOsError(create_error);
  ::SetLastError(create_error);
  return false;
}

bool CreateDirectoryTree(const FilePath& path) {
  return CreateDirectoryAndGetError(path, nullptr);
}

bool GetTempDirectory(FilePath* path) {
  wchar_t buffer[kUtilMaxPathUnits + 1];
  const DWORD length = ::GetTempPathW(kUtilMaxPathUnits, buffer);
  if (length == 0 || length >= kUtilMaxPathUnits)
    return false;
  *path = FilePath(std::wstring_view(buffer, length)).StripTrailingSeparators();
  return true;
}

FilePath GetHomeDirectory() {
  wchar_t buffer[kUtilMaxPathUnits];
  if (SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, buffer)) &&
      buffer[0] != L'\0') {
    return FilePath(buffer);
  }
  FilePath temp;
  if (GetTempDirectory(&temp))
    return temp;
  return FilePath(L"C:\\");
}

bool CreateTemporaryDirInDir(const FilePath& base_dir, std::wstring_view prefix,
                             FilePath* new_dir) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  const std::wstring process_id = std::to_wstring(::GetCurrentProcessId());
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::wstring name(prefix);
    name += process_id;
    name += L'_';
    name += std::to_wstring(RandInt(0, std::numeric_limits<int32_t>::max()));
    const FilePath candidate = base_dir.Append(name);
    if (::CreateDirectoryW(candidate.value().c_str(), nullptr)) {
      *new_dir = candidate;
      return true;
    }
  }
  return false;
}

// ---- Temporary files ------------------------------------------------------------------

FilePath TemporaryFileName(std::wstring_view identifier) {
  std::wstring name(identifier);
  name += L".tmp";
  return FilePath(name);
}

File CreateAndOpenTemporaryFileInDir(const FilePath& dir, FilePath* temp_file,
                                     uint32_t extra_flags) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  constexpr uint32_t kFlags = File::FLAG_CREATE_NEW | File::FLAG_READ | File::FLAG_WRITE |
                              File::FLAG_EXCLUSIVE_READ | File::FLAG_EXCLUSIVE_WRITE |
                              File::FLAG_CAN_DELETE_ON_CLOSE;
  FilePath path;
  File file;
  for (int attempt = 0; attempt < 100 && !file.IsValid(); ++attempt) {
    path = dir.Append(TemporaryFileName(UTF8ToWide(GenerateRandomGuidV4String())).value());
    file.Initialize(path, kFlags | extra_flags);
  }
  if (!file.IsValid())
    return file;
  wchar_t long_path[kUtilMaxPathUnits];
  const DWORD length = ::GetLongPathNameW(path.value().c_str(), long_path, kUtilMaxPathUnits);
  if (length >= 1 && length <= kUtilMaxPathUnits)
    path = FilePath(std::wstring_view(long_path, length));
  *temp_file = path;
  return file;
}

bool CreateTemporaryFileInDir(const FilePath& dir, FilePath* temp_file) {
  return CreateAndOpenTemporaryFileInDir(dir, temp_file).IsValid();
}

bool CreateTemporaryFile(FilePath* temp_file) {
  FilePath temp_dir;
  return GetTempDirectory(&temp_dir) && CreateTemporaryFileInDir(temp_dir, temp_file);
}

bool DenyExecuteMappingOfPath(const FilePath& path, bool skip_path_check) {
  if (!skip_path_check) {
    std::vector<FilePath> allowed;
    FilePath temp;
    if (PathService::Get(TEMP_DIR, &temp))
      allowed.push_back(temp);
    if (GetAdministratorApi().IsAdminWithDefaultElevation()) {
      const FilePath secure_temp = GetSecureTempDirectory();
      if (!secure_temp.empty())
        allowed.push_back(secure_temp);
    }
    const FilePath long_path = MakeLongFilePath(path);
    bool inside = false;
    for (const FilePath& dir : allowed) {
      const FilePath long_dir = MakeLongFilePath(dir);
      if (!long_dir.empty() && !long_path.empty() && long_dir.IsParent(long_path)) {
        inside = true;
        break;
      }
    }
    if (!inside)
      return false;
  }
  std::optional<std::vector<win::Sid>> everyone = win::Sid::SidsFromStrings({L"WD"});
  if (!everyone)
    return false;
  return win::AddDenyEntriesToPath(path, *everyone, kFileMapExecute, /*inheritance=*/0,
                                   /*recursive=*/false);
}

bool DenyExecuteMappingOfPath(const FilePath& path) {
  return DenyExecuteMappingOfPath(path, /*skip_path_check=*/false);
}

// ---- Reading and writing --------------------------------------------------------------

FILE* OpenFile(const FilePath& path, const char* mode) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  std::wstring wide_mode = UTF8ToWide(mode);
  const size_t comma = wide_mode.find(L',');
  wide_mode.insert(comma == std::wstring::npos ? wide_mode.size() : comma, L"N");
  return ::_wfsopen(path.value().c_str(), wide_mode.c_str(), _SH_DENYNO);
}

bool CloseFile(FILE* file) {
  return file && ::fclose(file) == 0;
}

bool WriteFile(const FilePath& path, std::span<const uint8_t> data) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  // One WriteFile call takes a 32-bit length: refuse what it cannot write whole rather than
  // truncate the file and write a wrapped-around count.
  if (data.size() > std::numeric_limits<DWORD>::max()) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  OwnedHandle file(::CreateFileW(path.value().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsValid())
    return false;
  DWORD written = 0;
  const DWORD size = static_cast<DWORD>(data.size());
  return ::WriteFile(file.Get(), data.data(), size, &written, nullptr) && written == size;
}

bool WriteFileFromView(const FilePath& path, std::string_view data) {
  return WriteFile(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace base

// FileVersionInfo: the version resource of an executable or library file: its standard
// text entries (company, product, description, versions, special build) and its fixed file
// information. The setup driver reads its own product version with it and the crash client
// the product version and special-build text of the executable.
//
//   std::unique_ptr<base::FileVersionInfo> info =
//       base::FileVersionInfo::CreateFileVersionInfoForFile(exe_path);
//   if (info) version = info->ProductVersion();
//
// A plain value without internal locking; creating one may block on file access.

#ifndef BASE_FILE_VERSION_INFO_H_
#define BASE_FILE_VERSION_INFO_H_

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/files/file_path.h"

namespace base {

class FileVersionInfo {
 public:
  // The version information of `file_path`, or null when the file has none, or none that
  // names a translation and holds a whole fixed block.
  static std::unique_ptr<FileVersionInfo> CreateFileVersionInfoForFile(const FilePath& file_path);

  virtual ~FileVersionInfo();
  FileVersionInfo(const FileVersionInfo&) = delete;
  FileVersionInfo& operator=(const FileVersionInfo&) = delete;

  // The entry of the same name; empty when the resource has none.
  virtual std::wstring CompanyName();
  virtual std::wstring CompanyShortName();
  virtual std::wstring ProductName();
  virtual std::wstring ProductShortName();
  virtual std::wstring InternalName();
  virtual std::wstring ProductVersion();
  virtual std::wstring SpecialBuild();
  virtual std::wstring OriginalFilename();
  virtual std::wstring FileDescription();
  virtual std::wstring FileVersion();

  // Looks `name` up under the translation's language and code page, then the user's
  // default language, then code page 1252 with either language. False (and `value`
  // untouched) when no attempt finds a non-empty entry.
  bool GetStringValue(const wchar_t* name, std::wstring* value) const;

  // The fixed file information; valid as long as this object lives.
  const VS_FIXEDFILEINFO* fixed_file_info() const { return fixed_file_info_; }
  uint16_t language() const { return language_; }
  uint16_t code_page() const { return code_page_; }

 private:
  friend std::unique_ptr<FileVersionInfo> CreateFileVersionInfoWin(const FilePath& file_path);

  FileVersionInfo(std::vector<uint8_t> data, uint16_t language, uint16_t code_page);

  std::wstring GetStringOrEmpty(const wchar_t* name) const;

  std::vector<uint8_t> data_;
  uint16_t language_;
  uint16_t code_page_;
  const VS_FIXEDFILEINFO* fixed_file_info_ = nullptr;
};

// The most bytes GetFileVersionInfoSizeW may report for a version resource that is read:
// the resource's own lengths are 16-bit, and the system adds a working copy beside it.
inline constexpr DWORD kMaxVersionInfoSize = 256 * 1024;

// Whether `size`, as GetFileVersionInfoSizeW reported it for `file_path`, can belong to a
// version resource of that file: not above kMaxVersionInfoSize, and no more than the file
// holds (the report is at most twice the resource, plus a few bytes). A size declared by a
// damaged or hostile file fails, so nothing is allocated for it.
bool IsVersionInfoSizeWithinFile(const FilePath& file_path, DWORD size);

// The worker of FileVersionInfo::CreateFileVersionInfoForFile.
std::unique_ptr<FileVersionInfo> CreateFileVersionInfoWin(const FilePath& file_path);

}  // namespace base

#endif  // BASE_FILE_VERSION_INFO_H_

// MakeDirectoryLink: creates a symbolic link to a directory for tests of link handling.
//
// On Windows this is CreateSymbolicLinkW. Wine reports success for that call but creates
// nothing; there the link is made as a Unix symbolic link by running the host's "ln" (Wine
// starts Unix executables named by a Z: path), which Wine then reports as a reparse point,
// though without a reparse tag: `ScopedSymlinkReparseTag` supplies the tag Windows gives a
// symbolic link. Test-only.

#ifndef TESTING_DIRECTORY_LINK_H_
#define TESTING_DIRECTORY_LINK_H_

#include <windows.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <utility>

#include "base/files/file_path.h"
#include "base/files/internal/reparse_tag_reader.h"
#include "testing/host_program.h"

namespace testing_support {

// For its lifetime, every reparse-tag query (IsLink) reports the tag Windows gives a symbolic
// link (name-surrogate bit set), which Wine leaves out.
class ScopedSymlinkReparseTag : public base::internal::ReparseTagApi {
 public:
  ScopedSymlinkReparseTag() : scope_(this) {}
  std::optional<uint32_t> ReadTag(void*) const override { return IO_REPARSE_TAG_SYMLINK; }

 private:
  base::internal::ScopedReparseTagApiForTesting scope_;
};

// Runs the host's `command` (Wine starts Unix executables named by a Z: path) in `dir` and
// polls until `done` says it did its work; the Unix process cannot be waited for through its
// handle.
template <class Done>
bool RunHostCommand(const base::FilePath& dir, std::wstring command, Done done) {
  if (!StartHostProgram(std::move(command), dir.value().c_str()))
    return false;
  for (int i = 0; i < 250 && !done(); ++i)
    ::Sleep(20);
  return done();
}

// Whether the name `path` stands in its directory (a link that leads nowhere has no
// attributes, but its name is listed).
inline bool NameStands(const base::FilePath& path) {
  WIN32_FIND_DATAW data;
  const HANDLE search = ::FindFirstFileExW(path.value().c_str(), FindExInfoBasic, &data,
                                           FindExSearchNameMatch, nullptr, 0);
  if (search != INVALID_HANDLE_VALUE) {
    ::FindClose(search);
    return true;
  }
  const DWORD error = ::GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

// Creates `dir`\`link_name` pointing at `relative_target` (a path relative to `dir`, written
// with '/'). True when the link exists afterwards as a reparse point.
inline bool MakeDirectoryLink(const base::FilePath& dir, const std::wstring& link_name,
                              const std::wstring& relative_target) {
  const base::FilePath link = dir.Append(link_name);
  auto is_reparse_point = [&link] {
    const DWORD attributes = ::GetFileAttributesW(link.value().c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  };
  std::wstring windows_target = relative_target;
  for (wchar_t& c : windows_target) {
    if (c == L'/')
      c = L'\\';
  }
  constexpr DWORD kAllowUnprivilegedCreate = 0x2;
  ::CreateSymbolicLinkW(link.value().c_str(), windows_target.c_str(),
                        SYMBOLIC_LINK_FLAG_DIRECTORY | kAllowUnprivilegedCreate);
  return is_reparse_point() ||
         RunHostCommand(dir, L"Z:\\bin\\ln -s " + relative_target + L" " + link_name,
                        is_reparse_point);
}

// Creates `dir`\`link_name` as a host symbolic link to `target` (taken as it is: it may lead
// nowhere, or to a device), which Wine cannot make itself; true once the name stands.
// RemoveHostLink removes such a link, which Wine cannot remove either.
inline bool MakeHostLink(const base::FilePath& dir, const std::wstring& link_name,
                         const std::wstring& target) {
  const base::FilePath link = dir.Append(link_name);
  return RunHostCommand(dir, L"Z:\\bin\\ln -s " + target + L" " + link_name,
                        [&link] { return NameStands(link); });
}
inline bool RemoveHostLink(const base::FilePath& dir, const std::wstring& link_name) {
  const base::FilePath link = dir.Append(link_name);
  return RunHostCommand(dir, L"Z:\\bin\\rm " + link_name, [&link] { return !NameStands(link); });
}

}  // namespace testing_support

#endif  // TESTING_DIRECTORY_LINK_H_

// Host special files for tests of what setup refuses to read, and a deadline for a call that
// could block on one.
//
// Under Wine a test can meet the host's own objects through ordinary-looking paths: a FIFO
// and a symbolic link to /dev/zero are made here by running the host's "mkfifo" and "ln", and
// removed with its "rm" (Wine starts Unix executables named by a Z: path but cannot wait for
// their end, so the helper polls for the result). RunWithDeadline runs a call that would block for
// ever if a device or a FIFO were read on its own thread, and fails the test naming what it waited
// for instead of hanging the whole test run. Test-only; header-only.
//
//   testing_support::ScopedHostSpecialFiles special(dir);
//   ASSERT_TRUE(special.MakeFifo(L"journal"));
//   testing_support::RunWithDeadline("reading the FIFO", [&] { Read(dir.Append(L"journal")); });

#ifndef TESTING_HOST_FIFOS_AND_LINKS_H_
#define TESTING_HOST_FIFOS_AND_LINKS_H_

#include <windows.h>
#include <stdio.h>

#include <functional>
#include <memory>
#include <string>

#include "gtest/gtest.h"

#include "base/files/file_path.h"
#include "testing/directory_link.h"

namespace testing_support {

namespace host_fifos_and_links_internal {

// Whether anything at all is at `path`: Wine fails the attribute query of a host FIFO or
// device with ERROR_INVALID_PARAMETER rather than "not found".
inline bool Exists(const base::FilePath& path) {
  if (::GetFileAttributesW(path.value().c_str()) != INVALID_FILE_ATTRIBUTES)
    return true;
  const DWORD error = ::GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

}  // namespace host_fifos_and_links_internal

// Makes host FIFOs and host symbolic links in one folder and removes them again when it
// goes (Wine can neither delete nor move either: both fail with ERROR_INVALID_PARAMETER).
// Declare it after the folder's owner, so that it goes first.
class ScopedHostSpecialFiles {
 public:
  explicit ScopedHostSpecialFiles(const base::FilePath& dir) : dir_(dir) {}
  ScopedHostSpecialFiles(const ScopedHostSpecialFiles&) = delete;
  ScopedHostSpecialFiles& operator=(const ScopedHostSpecialFiles&) = delete;
  ~ScopedHostSpecialFiles() {
    if (!names_.empty()) {
      const base::FilePath last = last_;
      RunHostCommand(dir_, L"Z:\\bin\\rm -f" + names_,
                     [&last] { return !host_fifos_and_links_internal::Exists(last); });
    }
  }

  // Makes a host FIFO `name` in the folder. True when it exists afterwards.
  bool MakeFifo(const std::wstring& name) {
    return Made(name, RunsToMake(L"Z:\\bin\\mkfifo " + name, name));
  }

  // Makes a host symbolic link `name` in the folder to the host path `target` (e.g.
  // "/dev/zero"). True when it exists afterwards.
  bool MakeLink(const std::wstring& name, const std::wstring& target) {
    return Made(name, RunsToMake(L"Z:\\bin\\ln -s " + target + L" " + name, name));
  }

 private:
  // Runs the host's `command` in the folder and waits for `name` to stand there.
  bool RunsToMake(const std::wstring& command, const std::wstring& name) {
    const base::FilePath made = dir_.Append(name);
    return RunHostCommand(dir_, command,
                          [&made] { return host_fifos_and_links_internal::Exists(made); });
  }

  bool Made(const std::wstring& name, bool made) {
    names_ += L" " + name;
    last_ = dir_.Append(name);
    return made;
  }

  const base::FilePath dir_;
  std::wstring names_;
  base::FilePath last_;
};

// Runs `call` on its own thread and waits up to `seconds` for it. A call still running then
// is a failure naming `what` it waited on; the process ends at once with exit code 3, since
// the blocked thread can be neither ended nor waited for.
inline void RunWithDeadline(const std::string& what, std::function<void()> call,
                            DWORD seconds = 60) {
  auto owned = std::make_unique<std::function<void()>>(std::move(call));
  HANDLE thread = ::CreateThread(
      nullptr, 0,
      [](void* param) -> DWORD {
        (*static_cast<std::function<void()>*>(param))();
        return 0;
      },
      owned.get(), 0, nullptr);
  ASSERT_NE(nullptr, thread);
  if (::WaitForSingleObject(thread, seconds * 1000) == WAIT_OBJECT_0) {
    ::CloseHandle(thread);
    return;
  }
  ADD_FAILURE() << "Still " << what << " after " << seconds
                << " s: it waits on a device or a FIFO that must never be read.";
  fprintf(stderr, "Ending the test process: still %s after %lu s.\n", what.c_str(), seconds);
  fflush(stderr);
  fflush(stdout);
  ::TerminateProcess(::GetCurrentProcess(), 3);
}

}  // namespace testing_support

#endif  // TESTING_HOST_FIFOS_AND_LINKS_H_

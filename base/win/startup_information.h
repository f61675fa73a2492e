// Owners for the two records process creation fills and consumes: the extended startup
// information with its process-thread attribute list, and the process information that
// CreateProcess* hands back. Used by process launching and the de-elevated launch.
//
// Each object belongs to one thread for its lifetime.

#ifndef BASE_WIN_STARTUP_INFORMATION_H_
#define BASE_WIN_STARTUP_INFORMATION_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/win/owned_handle.h"

namespace base {

// A STARTUPINFOEXW (size field 112) and the attribute list it may point to.
class ExtendedStartupInfo {
 public:
  ExtendedStartupInfo();
  ~ExtendedStartupInfo();
  ExtendedStartupInfo(const ExtendedStartupInfo&) = delete;
  ExtendedStartupInfo& operator=(const ExtendedStartupInfo&) = delete;

  // Creates an attribute list for `attribute_count` entries. False when the record's size
  // field was changed, a list already exists, or the system refuses.
  bool InitializeAttributeList(DWORD attribute_count);
  // Sets one attribute; `value` must outlive the process creation. False without a list.
  bool UpdateAttribute(DWORD_PTR attribute, void* value, size_t size);

  bool has_attribute_list() const { return info_.lpAttributeList != nullptr; }
  STARTUPINFOW* startup_info() { return &info_.StartupInfo; }
  STARTUPINFOEXW* extended_info() { return &info_; }

 private:
  std::unique_ptr<uint8_t[]> attribute_list_;
  STARTUPINFOEXW info_;
};

// The handles and ids of a new process and its first thread.
class OwnedProcessInformation {
 public:
  OwnedProcessInformation();
  explicit OwnedProcessInformation(const PROCESS_INFORMATION& info);
  ~OwnedProcessInformation();
  OwnedProcessInformation(const OwnedProcessInformation&) = delete;
  OwnedProcessInformation& operator=(const OwnedProcessInformation&) = delete;

  // Replaces what is held (closing it) with `info`.
  void Set(const PROCESS_INFORMATION& info);
  // Gives up the process handle without closing it; clears the process id.
  HANDLE TakeProcessHandle();
  // Closes both handles and clears both ids.
  void Close();

  HANDLE process_handle() const { return process_.Get(); }
  HANDLE thread_handle() const { return thread_.Get(); }
  DWORD process_id() const { return process_id_; }
  DWORD thread_id() const { return thread_id_; }

 private:
  OwnedHandle process_;
  OwnedHandle thread_;
  DWORD process_id_ = 0;
  DWORD thread_id_ = 0;
};

}  // namespace base

#endif  // BASE_WIN_STARTUP_INFORMATION_H_

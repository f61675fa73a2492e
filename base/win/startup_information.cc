/*
 * Owns the startup record that is passed to process creation, with its attribute list in a heap
 * buffer, and the handles and ids returned for a new process, closing what it owns when it is
 * destroyed.
 */
#include "base/win/startup_information.h"

namespace base {

ExtendedStartupInfo::ExtendedStartupInfo() : info_{} {
  info_.StartupInfo.cb = sizeof(info_);  // 112
}

// The destructor body runs before the members are destroyed, so the list is deleted while
// attribute_list_ still holds its buffer.
ExtendedStartupInfo::~ExtendedStartupInfo() {
  if (info_.lpAttributeList)
    ::DeleteProcThreadAttributeList(info_.lpAttributeList);
}

bool ExtendedStartupInfo::InitializeAttributeList(DWORD attribute_count) {
  if (info_.StartupInfo.cb != sizeof(info_) || info_.lpAttributeList)
    return false;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, attribute_count, 0, &size);
  // The sizing call passes no list and only reports the byte count it needs; zero means the system
  // gave no size.
  if (size == 0)
    return false;
  auto buffer = std::make_unique<uint8_t[]>(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.get());
  if (!::InitializeProcThreadAttributeList(list, attribute_count, 0, &size))
    return false;
  // The buffer is kept only after the system has accepted it; on failure it is freed and
  // lpAttributeList stays null, so a later call may try again.
  attribute_list_ = std::move(buffer);
  info_.lpAttributeList = list;
  return true;
}

bool ExtendedStartupInfo::UpdateAttribute(DWORD_PTR attribute, void* value, size_t size) {
  if (!info_.lpAttributeList)
    return false;
  return !!::UpdateProcThreadAttribute(info_.lpAttributeList, 0, attribute, value, size, nullptr,
                                       nullptr);
}

OwnedProcessInformation::OwnedProcessInformation() = default;

OwnedProcessInformation::OwnedProcessInformation(const PROCESS_INFORMATION& info) {
  Set(info);
}

OwnedProcessInformation::~OwnedProcessInformation() {
  Close();
}

void OwnedProcessInformation::Set(const PROCESS_INFORMATION& info) {
  Close();
  process_.Reset(info.hProcess);
  thread_.Reset(info.hThread);
  process_id_ = info.dwProcessId;
  thread_id_ = info.dwThreadId;
}

// The thread handle and thread id stay held and are closed with the object.
HANDLE OwnedProcessInformation::TakeProcessHandle() {
  process_id_ = 0;
  return process_.Take();
}

void OwnedProcessInformation::Close() {
  process_.Close();
  thread_.Close();
  process_id_ = 0;
  thread_id_ = 0;
}

}  // namespace base

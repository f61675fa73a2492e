// File: ipc/pipes/handle_in_transit.h
// Windows handles on their way to another process. A handle cannot be copied between
// processes; it is duplicated into the target with DuplicateHandle, and until the receiver
// takes it over the sender stays responsible for closing it there. DoviHandleInTransit holds
// that responsibility: a local handle, or a handle value valid in a remote process together
// with that process. Destroying one that still names a remote handle closes it in the remote
// process, so a dropped message leaks nothing.
//
// Handles going to an untrusted process may be type-checked: while the feature
// "DoviHandleTypeProtections" is on (the default) only sections, files, directories and
// shared graphics resources may go. A handle of any other readable type is a programming
// error and stops the process; a handle whose type cannot be read is refused (not sent).
//
//   DoviHandleInTransit handle(DoviPlatformHandle(section));
//   if (!handle.TransferToProcess(child.Duplicate(), /*check_type=*/true)) ...  // exiting
//
// Thread-safety: values, used by one thread at a time.
#ifndef IPC_PIPES_HANDLE_IN_TRANSIT_H_
#define IPC_PIPES_HANDLE_IN_TRANSIT_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/feature_list.h"
#include "base/process/process.h"
#include "ipc/pipes/platform_handle.h"

namespace dovi {

// "DoviHandleTypeProtections", on by default.
extern base::Feature kDoviHandleTypeProtections;

// The handle value that stands for "no handle in the target process".
inline constexpr uint64_t kNoRemoteHandle = 0xFFFFFFFFFFFFFFFFull;

// What the type check asks of the platform. Wine cannot be made to fail a type-name query on
// demand, and this program installs no feature list through which a test could switch the
// protections off, so both questions go through this seam; the default asks NtQueryObject
// (base::GetObjectTypeName) and the feature.
class HandleTypeApi {
 public:
  virtual ~HandleTypeApi() = default;
  // The kernel object type name of `handle`, or nothing when it cannot be read.
  virtual std::optional<std::wstring> GetObjectTypeName(HANDLE handle);
  // Whether handle types are checked at all.
  virtual bool AreTypeProtectionsEnabled();
};
HandleTypeApi& GetHandleTypeApi();

// Installs `api` for its lifetime (scopes nest; the caller keeps ownership).
class ScopedHandleTypeApiForTesting {
 public:
  explicit ScopedHandleTypeApiForTesting(HandleTypeApi* api);
  ScopedHandleTypeApiForTesting(const ScopedHandleTypeApiForTesting&) = delete;
  ScopedHandleTypeApiForTesting& operator=(const ScopedHandleTypeApiForTesting&) = delete;
  ~ScopedHandleTypeApiForTesting();

 private:
  HandleTypeApi* const previous_;
};

// Whether `handle` may go to an untrusted process: true with the protections off or for an
// allowed type ("Section", "File", "Directory", "DxgkSharedResource"); false when the type
// name cannot be read. Any other type stops the process (its name is kept on the stack for
// the crash dump).
bool CheckHandleTypeIsTransferable(HANDLE handle);

// Moves `handle` (a real handle of `source_process`) into `target_process` and closes it in
// the source, whatever the outcome. Returns the value in the target, or kNoRemoteHandle when
// the target is terminating or (with `check_type`) the handle's type could not be read. A
// pseudo-handle, a disallowed type and every other duplication failure stop the process.
uint64_t DuplicateHandleForTransit(HANDLE handle, HANDLE source_process, HANDLE target_process,
                                   bool check_type);

class DoviHandleInTransit {
 public:
  DoviHandleInTransit() = default;
  // Adopts a local handle.
  explicit DoviHandleInTransit(DoviPlatformHandle handle);
  // Leaves `other` with no remote handle, an empty local handle and no process.
  DoviHandleInTransit(DoviHandleInTransit&& other) noexcept;
  DoviHandleInTransit& operator=(DoviHandleInTransit&& other) noexcept;
  DoviHandleInTransit(const DoviHandleInTransit&) = delete;
  DoviHandleInTransit& operator=(const DoviHandleInTransit&) = delete;
  // Closes a remote handle inside its process, then the process and the local handle.
  ~DoviHandleInTransit();

  // Moves the local handle into `target` (the local handle is empty afterwards, in every
  // case). True when the target now holds it; false when the target is going away or the
  // type check refused the handle.
  bool TransferToProcess(base::Process target, bool check_type);

  bool has_remote_handle() const { return remote_handle_ != kNoRemoteHandle; }
  uint64_t remote_handle() const { return remote_handle_; }
  const DoviPlatformHandle& local_handle() const { return local_handle_; }
  const base::Process& owning_process() const { return owning_process_; }

  // The value a message's handle slot carries: the remote handle when there is one, else the
  // local handle's value.
  uint64_t value_for_slot() const;

  // The receiver has taken the handle over: forgets the remote handle, its process and the
  // local handle without closing any of them.
  void ReleaseToReceiver();

  // Hands the local handle back to the caller (one not moved to another process): what a
  // message that was not taken returns to its sender.
  DoviPlatformHandle TakeLocalHandle() { return std::move(local_handle_); }

 private:
  void Reset();

  uint64_t remote_handle_ = kNoRemoteHandle;
  DoviPlatformHandle local_handle_;
  base::Process owning_process_;
};

}  // namespace dovi

#endif  // IPC_PIPES_HANDLE_IN_TRANSIT_H_

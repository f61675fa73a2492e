/*
 * Decides whether a Windows handle may leave this process, moves it into another process with
 * DuplicateHandle (closing the source), and tracks the moved value so it can be closed there if
 * nobody takes it. DuplicateHandleForTransit checks the value, optionally asks
 * CheckHandleTypeIsTransferable through GetHandleTypeApi (the real API or a test override), then
 * duplicates. DoviHandleInTransit::TransferToProcess calls it and records the remote value with
 * its process. Reset, run by the destructor and move assignment, closes that remote handle;
 * ReleaseToReceiver forgets it instead.
 */
#include "ipc/pipes/handle_in_transit.h"

#include <cstring>
#include <utility>

#include "base/immediate_crash.h"
#include "base/logging.h"
#include "base/win/handle_verifier.h"
#include "base/win/win_util.h"

namespace dovi {

BASE_FEATURE(kDoviHandleTypeProtections, "DoviHandleTypeProtections",
             base::FEATURE_ENABLED_BY_DEFAULT);

namespace {

constexpr NTSTATUS kStatusProcessIsTerminating = static_cast<NTSTATUS>(0xC000010A);

// Null means the static real HandleTypeApi is used; only ScopedHandleTypeApiForTesting changes it.
HandleTypeApi* g_handle_type_api_override = nullptr;

// Keeps the disallowed type's name in this frame so that a crash dump holds it.
[[noreturn]] __attribute__((noinline)) void CrashOnDisallowedHandleType(const std::wstring& name) {
  wchar_t type_name[64] = {};
  // At most 63 characters are copied so the last slot stays zero: a 100-character name keeps its
  // first 63.
  const size_t count = name.size() < 63 ? name.size() : 63;
  std::memcpy(type_name, name.data(), count * sizeof(wchar_t));
  // The empty asm takes the buffer as input and clobbers memory, so the compiler cannot drop the
  // copy as unused before the crash.
  asm volatile("" : : "r"(type_name) : "memory");
  base::ImmediateCrash();
}

// Closes `handle` inside `process`. Wine 8.0 refuses DuplicateHandle's close-only form (no
// target process) with ERROR_INVALID_HANDLE, so the handle is moved out to this process and
// closed here, which works on both.
void CloseHandleInProcess(HANDLE process, HANDLE handle) {
  // Covers the pseudo-handle and a real handle to this process alike: both are closed directly
  // here.
  if (process == ::GetCurrentProcess() || ::GetProcessId(process) == ::GetCurrentProcessId()) {
    base::CloseHandleViaVerifier(handle);
    return;
  }
  HANDLE copy = nullptr;
  if (::DuplicateHandle(process, handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE)) {
    base::CloseHandleViaVerifier(copy);
  }
}

}  // namespace

std::optional<std::wstring> HandleTypeApi::GetObjectTypeName(HANDLE handle) {
  base::ObjectTypeNameResult result = base::GetObjectTypeName(handle);
  if (!result.ok())
    return std::nullopt;
  return std::move(result.name);
}

bool HandleTypeApi::AreTypeProtectionsEnabled() {
  return base::FeatureList::IsEnabled(kDoviHandleTypeProtections);
}

HandleTypeApi& GetHandleTypeApi() {
  static HandleTypeApi real;
  return g_handle_type_api_override ? *g_handle_type_api_override : real;
}

ScopedHandleTypeApiForTesting::ScopedHandleTypeApiForTesting(HandleTypeApi* api)
    : previous_(g_handle_type_api_override) {
  g_handle_type_api_override = api;
}

ScopedHandleTypeApiForTesting::~ScopedHandleTypeApiForTesting() {
  g_handle_type_api_override = previous_;
}

bool CheckHandleTypeIsTransferable(HANDLE handle) {
  HandleTypeApi& api = GetHandleTypeApi();
  if (!api.AreTypeProtectionsEnabled())
    return true;
  // A type that cannot be read is not known to be safe: refuse it.
  const std::optional<std::wstring> name = api.GetObjectTypeName(handle);
  if (!name)
    return false;
  // The comparison is exact, length and case included: "Sections" or "section" do not match.
  for (const wchar_t* allowed : {L"Section", L"File", L"Directory", L"DxgkSharedResource"}) {
    if (*name == allowed)
      return true;
  }
  CrashOnDisallowedHandleType(*name);
}

uint64_t DuplicateHandleForTransit(HANDLE handle, HANDLE source_process, HANDLE target_process,
                                   bool check_type) {
  const uint64_t value = reinterpret_cast<uint64_t>(handle);
  // A value that IsRealHandleValue rejects stops the process before any duplication is tried.
  if (!IsRealHandleValue(value))
    base::ImmediateCrash();
  if (check_type && !CheckHandleTypeIsTransferable(handle)) {
    // Closed in the source so that a refused handle ends up closed, just like a moved one.
    CloseHandleInProcess(source_process, handle);
    return kNoRemoteHandle;
  }
  HANDLE out = nullptr;
  if (::DuplicateHandle(source_process, handle, target_process, &out, 0, FALSE,
                        DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE)) {
    return reinterpret_cast<uint64_t>(out);
  }
  const DWORD error = ::GetLastError();
  // Access denied together with the terminating status is the only failure that returns
  // kNoRemoteHandle; DUPLICATE_CLOSE_SOURCE has already closed the source.
  if (error == ERROR_ACCESS_DENIED && base::GetLastNtStatus() == kStatusProcessIsTerminating)
    return kNoRemoteHandle;
  base::Win32ErrorLogMessageFatal(__FILE__, __LINE__, error).stream()
      << "DuplicateHandle failed from " << source_process << " to " << target_process
      << " for handle " << handle;
  base::ImmediateCrash();
}

DoviHandleInTransit::DoviHandleInTransit(DoviPlatformHandle handle)
    : local_handle_(std::move(handle)) {}

DoviHandleInTransit::DoviHandleInTransit(DoviHandleInTransit&& other) noexcept
    : remote_handle_(std::exchange(other.remote_handle_, kNoRemoteHandle)),
      local_handle_(std::move(other.local_handle_)),
      owning_process_(std::move(other.owning_process_)) {}

DoviHandleInTransit& DoviHandleInTransit::operator=(DoviHandleInTransit&& other) noexcept {
  if (this != &other) {
    // Closes whatever this object holds, remote handle included, before taking over other's; the
    // self check keeps a self-move from closing the handle it is about to keep.
    Reset();
    remote_handle_ = std::exchange(other.remote_handle_, kNoRemoteHandle);
    local_handle_ = std::move(other.local_handle_);
    owning_process_ = std::move(other.owning_process_);
  }
  return *this;
}

DoviHandleInTransit::~DoviHandleInTransit() {
  Reset();
}

void DoviHandleInTransit::Reset() {
  // Both are needed, because the value only names a handle inside that process.
  if (owning_process_.IsValid() && remote_handle_ != kNoRemoteHandle) {
    CloseHandleInProcess(owning_process_.Handle(), reinterpret_cast<HANDLE>(remote_handle_));
  }
  remote_handle_ = kNoRemoteHandle;
  owning_process_ = base::Process();
  local_handle_.reset();
}

bool DoviHandleInTransit::TransferToProcess(base::Process target, bool check_type) {
  if (!local_handle_.is_valid())
    return false;
  // Released before the call because DuplicateHandleForTransit closes the source in every outcome;
  // keeping it in local_handle_ would close it a second time.
  HANDLE local = local_handle_.release();
  const uint64_t remote =
      DuplicateHandleForTransit(local, ::GetCurrentProcess(), target.Handle(), check_type);
  // On failure the target process is not kept and this object holds nothing.
  if (remote == kNoRemoteHandle)
    return false;
  remote_handle_ = remote;
  owning_process_ = std::move(target);
  return true;
}

uint64_t DoviHandleInTransit::value_for_slot() const {
  // Before a transfer this is the local handle's value; after one, it is the value valid in the
  // target process.
  return has_remote_handle() ? remote_handle_ : local_handle_.value();
}

void DoviHandleInTransit::ReleaseToReceiver() {
  // The remote handle is the receiver's now; only this side's process handle is closed.
  remote_handle_ = kNoRemoteHandle;
  owning_process_ = base::Process();
  (void)local_handle_.release();
}

}  // namespace dovi

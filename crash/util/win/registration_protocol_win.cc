/*
 * Sets up both ends of a named-pipe exchange with a crash handler server: pipe names with a random
 * suffix, handle values passed as 32 bits, a security descriptor for a pipe's first instance, and
 * a client call that sends one request and waits for one fixed-size reply. The descriptor is built
 * once, on first use. It comes from a descriptor string plus a grant to the current user, or else
 * is built by hand from the system and user SIDs and a mandatory label. A caller creating a first
 * instance gets an error when neither build works. TransactWithHandlerServer keeps one deadline
 * across waiting for a free instance and waiting for the reply.
 */
#include "crash/util/win/registration_protocol_win.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>

#include "base/check.h"
#include "base/logging.h"
#include "base/rand_util.h"
#include "base/strings/string_printf.h"
#include "base/strings/utf_string_conversions.h"
#include "crash/util/win/loader_lock.h"
#include "crash/util/win/scoped_handle.h"
#include "crash/util/win/scoped_local_alloc.h"

namespace snagwell {

namespace {

constexpr wchar_t kPipeSddl[] = L"D:(A;;GA;;;SY)(A;;GWGR;;;S-1-15-2-1)S:(ML;;;;;S-1-16-0)";

bool IsWindowsVistaOrLater() {
  OSVERSIONINFOEXW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  version.dwMajorVersion = 6;
  version.dwMinorVersion = 0;
  version.wServicePackMajor = 0;
  DWORDLONG mask = 0;
  VER_SET_CONDITION(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  VER_SET_CONDITION(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  VER_SET_CONDITION(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return ::VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                              mask) != FALSE;
}

// The user SID of this process's token, copied into `buffer`.
bool GetCurrentUserSid(std::vector<uint8_t>* buffer) {
  HANDLE token_handle = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token_handle)) {
    PLOG(ERROR) << "OpenProcessToken";
    return false;
  }
  ScopedKernelHANDLE token(token_handle);
  // The first GetTokenInformation call only learns the size and fails by design; a size still 0
  // afterwards means that query failed.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> user(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
    PLOG(ERROR) << "GetTokenInformation";
    return false;
  }
  // The SID points into `user`, which is freed on return, so it is copied into `buffer`.
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  if (!::IsValidSid(sid))
    return false;
  const DWORD sid_size = ::GetLengthSid(sid);
  buffer->assign(static_cast<uint8_t*>(sid), static_cast<uint8_t*>(sid) + sid_size);
  return true;
}

PSECURITY_DESCRIPTOR PipeSecurityDescriptor() {
  // Built once; kept until the process ends. nullptr means no descriptor could be built at
  // all, and then no pipe is created: a pipe without a DACL would be open to everyone.
  static PSECURITY_DESCRIPTOR const descriptor = [] {
    CHECK(!HoldsLoaderLock());
    PSECURITY_DESCRIPTOR built = BuildPipeSecurityDescriptor();
    // The fallback runs only when the string-based build returned nullptr. The static keeps
    // whichever result it got, nullptr included, so a failed build is never retried.
    return built ? built : BuildFallbackPipeSecurityDescriptor();
  }();
  return descriptor;
}

}  // namespace

std::string RandomCapitalLetters() {
  // Each of the 16 letters is drawn from 'A' to 'Z' inclusive.
  std::string letters(16, 'A');
  for (char& letter : letters)
    letter = static_cast<char>(base::RandInt('A', 'Z'));
  return letters;
}

std::wstring MakePipeName(uint32_t process_id) {
  // For process 1234 this gives \\.\pipe\snagwell_1234_ followed by 16 random capital letters.
  return base::UTF8ToWide(
      base::StringPrintf("\\\\.\\pipe\\snagwell_%lu_", static_cast<unsigned long>(process_id)) +
      RandomCapitalLetters());
}

uint32_t NarrowHandle(HANDLE handle) {
  // The value must fit a signed 32-bit int (fatal otherwise). WidenHandle sign-extends it back, so
  // INVALID_HANDLE_VALUE (-1) becomes 0xFFFFFFFF and returns to -1.
  const intptr_t value = reinterpret_cast<intptr_t>(handle);
  CHECK(value == static_cast<int32_t>(value));
  return static_cast<uint32_t>(static_cast<int32_t>(value));
}

HANDLE WidenHandle(uint32_t value) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int32_t>(value)));
}

PSECURITY_DESCRIPTOR BuildPipeSecurityDescriptor() {
  PSECURITY_DESCRIPTOR converted = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1,
                                                              &converted, nullptr)) {
    PLOG(ERROR) << "ConvertStringSecurityDescriptorToSecurityDescriptor";
    return nullptr;
  }
  // `converted` is freed on return. BuildSecurityDescriptor writes a new descriptor into `result`,
  // made from it with the current user's GENERIC_ALL entry added.
  ScopedLocalAlloc converted_owner(converted);
  EXPLICIT_ACCESS_W access = {};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = const_cast<wchar_t*>(L"CURRENT_USER");
  ULONG size = 0;
  PSECURITY_DESCRIPTOR result = nullptr;
  const DWORD error = ::BuildSecurityDescriptorW(nullptr, nullptr, 1, &access, 0, nullptr,
                                                 converted, &size, &result);
  if (error != ERROR_SUCCESS) {
    ::SetLastError(error);
    PLOG(ERROR) << "BuildSecurityDescriptor";
    return nullptr;
  }
  return result;
}

PSECURITY_DESCRIPTOR BuildFallbackPipeSecurityDescriptor() {
  std::vector<uint8_t> user_sid;
  if (!GetCurrentUserSid(&user_sid))
    return nullptr;
  // Both buffers can hold any SID. CreateWellKnownSid lowers system_sid_size to the size it wrote.
  uint8_t system_sid[SECURITY_MAX_SID_SIZE];
  DWORD system_sid_size = sizeof(system_sid);
  uint8_t label_sid[SECURITY_MAX_SID_SIZE];
  DWORD label_sid_size = sizeof(label_sid);
  // The untrusted mandatory label S-1-16-0 is built by hand: Wine's CreateWellKnownSid does
  // not know it.
  SID_IDENTIFIER_AUTHORITY label_authority = SECURITY_MANDATORY_LABEL_AUTHORITY;
  if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_sid_size) ||
      !::InitializeSid(label_sid, &label_authority, 1)) {
    PLOG(ERROR) << "CreateWellKnownSid";
    return nullptr;
  }
  *::GetSidSubAuthority(label_sid, 0) = SECURITY_MANDATORY_UNTRUSTED_RID;
  // The label SID has one sub-authority. Its real length is taken only after that sub-authority is
  // filled in.
  label_sid_size = ::GetLengthSid(label_sid);
  // Each ACL holds its header plus one ACE structure and one SID for every entry added below: two
  // allowed entries in the DACL and one label entry in the SACL.
  const DWORD dacl_size = sizeof(ACL) + 2 * sizeof(ACCESS_ALLOWED_ACE) + system_sid_size +
                          static_cast<DWORD>(user_sid.size());
  const DWORD sacl_size = sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) + label_sid_size;
  std::vector<uint8_t> dacl_buffer(dacl_size);
  std::vector<uint8_t> sacl_buffer(sacl_size);
  ACL* dacl = reinterpret_cast<ACL*>(dacl_buffer.data());
  ACL* sacl = reinterpret_cast<ACL*>(sacl_buffer.data());
  // This absolute descriptor points into dacl_buffer and sacl_buffer, which die on return.
  // MakeSelfRelativeSD below copies everything into one LocalAlloc block that the caller keeps.
  SECURITY_DESCRIPTOR absolute;
  if (!::InitializeAcl(dacl, dacl_size, ACL_REVISION) ||
      !::AddAccessAllowedAce(dacl, ACL_REVISION, GENERIC_ALL, system_sid) ||
      !::AddAccessAllowedAce(dacl, ACL_REVISION, GENERIC_ALL, user_sid.data()) ||
      !::InitializeAcl(sacl, sacl_size, ACL_REVISION) ||
      !::AddMandatoryAce(sacl, ACL_REVISION, 0, 0, label_sid) ||
      !::InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&absolute, TRUE, dacl, FALSE) ||
      !::SetSecurityDescriptorSacl(&absolute, TRUE, sacl, FALSE)) {
    // A single message covers whichever step of the chain failed.
    PLOG(ERROR) << "InitializeAcl";
    return nullptr;
  }
  DWORD size = 0;
  ::MakeSelfRelativeSD(&absolute, nullptr, &size);
  PSECURITY_DESCRIPTOR result = size ? ::LocalAlloc(LMEM_FIXED, size) : nullptr;
  if (!result || !::MakeSelfRelativeSD(&absolute, result, &size)) {
    PLOG(ERROR) << "MakeSelfRelativeSD";
    if (result)
      FreeLocalAlloc(result);
    return nullptr;
  }
  return result;
}

HANDLE CreateNamedPipeInstance(const std::wstring& name, bool first_instance) {
  DWORD open_mode = PIPE_ACCESS_DUPLEX;
  SECURITY_ATTRIBUTES attributes = {};
  SECURITY_ATTRIBUTES* attributes_pointer = nullptr;
  if (first_instance) {
    // The descriptor is applied only when creating a first instance on version 6.0 or later.
    // There, a missing descriptor fails with ERROR_INVALID_SECURITY_DESCR instead of falling back
    // to default security.
    open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    if (IsWindowsVistaOrLater()) {
      PSECURITY_DESCRIPTOR descriptor = PipeSecurityDescriptor();
      if (!descriptor) {
        ::SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return INVALID_HANDLE_VALUE;
      }
      attributes.nLength = sizeof(attributes);
      // The pipe handle is made inheritable by child processes.
      attributes.bInheritHandle = TRUE;
      attributes.lpSecurityDescriptor = descriptor;
      attributes_pointer = &attributes;
    }
  }
  return ::CreateNamedPipeW(name.c_str(), open_mode, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                            kPipeInstances, kPipeBufferSize, kPipeBufferSize, 0,
                            attributes_pointer);
}

namespace {

// Milliseconds left until `deadline`, at least 1 so that a wait still polls once.
DWORD MillisecondsUntil(base::TimeTicks deadline) {
  // Rounding up makes 0.3 ms left wait 1 ms, and a passed deadline also gives 1. The upper clamp
  // keeps a far deadline from turning into INFINITE.
  const int64_t left = (deadline - base::TimeTicks::Now()).InMillisecondsRoundedUp();
  return static_cast<DWORD>(std::clamp<int64_t>(left, 1, INFINITE - 1));
}

// TransactNamedPipe on an overlapped handle, waiting for the reply until `deadline`. A
// transaction still pending then is cancelled and reported as ERROR_SEM_TIMEOUT.
bool TransactUntil(HANDLE pipe, const HandlerRequestMessage& request,
                   HandlerResponseMessage* response, base::TimeTicks deadline, DWORD* read) {
  // The pipe is opened overlapped, so each transaction needs an OVERLAPPED with its own event.
  ScopedKernelHANDLE event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.is_valid())
    return false;
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event.get();
  if (!::TransactNamedPipe(pipe, const_cast<HandlerRequestMessage*>(&request), sizeof(request),
                           response, sizeof(*response), read, &overlapped)) {
    if (::GetLastError() != ERROR_IO_PENDING)
      return false;
    // After a timeout, CancelIo runs and the blocking GetOverlappedResult waits for the cancelled
    // I/O to finish. Only then may `overlapped` and `response`, which live on the caller's side,
    // go out of scope.
    if (::WaitForSingleObject(event.get(), MillisecondsUntil(deadline)) != WAIT_OBJECT_0) {
      ::CancelIo(pipe);
      ::GetOverlappedResult(pipe, &overlapped, read, TRUE);
      ::SetLastError(ERROR_SEM_TIMEOUT);
      return false;
    }
  }
  // This is reached after a synchronous completion or a signalled event, and it collects the byte
  // count.
  return ::GetOverlappedResult(pipe, &overlapped, read, FALSE) != FALSE;
}

}  // namespace

bool TransactWithHandlerServer(const std::wstring& pipe_name, const HandlerRequestMessage& request,
                               HandlerResponseMessage* response, base::TimeDelta timeout) {
  // One deadline covers connecting, waiting for an instance and the reply, so the total never
  // exceeds `timeout`.
  const base::TimeTicks deadline = base::TimeTicks::Now() + timeout;
  ScopedFileHANDLE pipe;
  for (;;) {
    pipe.reset(::CreateFileW(
        pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION | FILE_FLAG_OVERLAPPED, nullptr));
    if (pipe.is_valid())
      break;
    // Only ERROR_PIPE_BUSY is retried. Any other error, such as no server listening, fails at
    // once.
    if (::GetLastError() != ERROR_PIPE_BUSY) {
      PLOG(ERROR) << "CreateFile";
      return false;
    }
    // Both instances busy: wait for one to come free, but not past the deadline.
    if (base::TimeTicks::Now() >= deadline) {
      ::SetLastError(ERROR_SEM_TIMEOUT);
      PLOG(ERROR) << "WaitNamedPipe";
      return false;
    }
    if (!::WaitNamedPipeW(pipe_name.c_str(), MillisecondsUntil(deadline))) {
      PLOG(ERROR) << "WaitNamedPipe";
      return false;
    }
  }
  // CreateFile opens the client end in byte read mode, and TransactNamedPipe needs message mode.
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) {
    PLOG(ERROR) << "SetNamedPipeHandleState";
    return false;
  }
  DWORD read = 0;
  if (!TransactUntil(pipe.get(), request, response, deadline, &read)) {
    PLOG(ERROR) << "TransactNamedPipe";
    return false;
  }
  // A reply shorter than HandlerResponseMessage counts as failure, so callers never see a partly
  // filled response.
  if (read != sizeof(*response)) {
    LOG(ERROR) << "TransactNamedPipe: expected " << sizeof(*response) << ", observed " << read;
    return false;
  }
  return true;
}

}  // namespace snagwell

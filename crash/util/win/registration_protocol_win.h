// File: crash/util/win/registration_protocol_win.h
//
// The crash handler's registration protocol: the pipe name, the pipe instances with their
// security descriptor, the fixed-size request and reply messages, and the client's
// transaction. A client registers with one `Register` request and gets three event handles
// back; `Ping` and `Shutdown` (the server's own) use the same request layout.
//
//   HandlerRequestMessage request = {};
//   request.type = HandlerRequestMessage::kPing;
//   HandlerResponseMessage reply;
//   bool up = TransactWithHandlerServer(pipe_name, request, &reply);
//
// Stateless apart from the process-wide pipe security descriptor, built once; thread-safe.

#ifndef CRASH_UTIL_WIN_REGISTRATION_PROTOCOL_WIN_H_
#define CRASH_UTIL_WIN_REGISTRATION_PROTOCOL_WIN_H_

#include <windows.h>
#include <stdint.h>

#include <string>

#include "base/time/time.h"

namespace snagwell {

#pragma pack(push, 1)
// A request on the handler pipe: 36 bytes, little-endian, no padding.
struct HandlerRequestMessage {
  enum Type : uint32_t { kRegister = 0, kShutdown = 1, kPing = 2 };
  uint32_t type;
  union {
    struct {
      uint32_t version;            // Must be kHandlerProtocolVersion.
      uint32_t client_process_id;  // Claimed; the server checks it against the pipe.
      uint64_t crash_exception_information;
      uint64_t non_crash_exception_information;
      uint64_t debug_critical_section_address;
    } registration;
    struct {
      uint64_t token;  // Overlays version and client_process_id.
    } shutdown;
  };
};

// The reply: three event handles valid in the client (12 bytes); all zero for Ping and
// Shutdown.
struct HandlerResponseMessage {
  uint32_t request_crash_dump_event;
  uint32_t request_non_crash_dump_event;
  uint32_t non_crash_dump_completed_event;
};
#pragma pack(pop)

static_assert(sizeof(HandlerRequestMessage) == 36);
static_assert(sizeof(HandlerResponseMessage) == 12);

// The record in a client that tells the handler which exception to capture: the address of
// the client's EXCEPTION_POINTERS and the ID of the thread concerned.
struct ExceptionInformation {
  uint64_t exception_pointers;
  uint32_t thread_id;
};

// That record as the handler reads it from a client: its first 12 bytes, the thread ID right
// after the pointer.
#pragma pack(push, 4)
struct ExceptionInformationRecord {
  uint64_t exception_pointers;
  uint32_t thread_id;
};
#pragma pack(pop)
static_assert(sizeof(ExceptionInformationRecord) == 12);

inline constexpr uint32_t kHandlerProtocolVersion = 1;
inline constexpr DWORD kPipeBufferSize = 512;
inline constexpr DWORD kPipeInstances = 2;

// "\\.\pipe\snagwell_<pid>_" followed by 16 random capital letters.
std::wstring MakePipeName(uint32_t process_id);

// 16 characters, each uniformly from "A" to "Z", from the cryptographic source.
std::string RandomCapitalLetters();

// A handle as the 32-bit value that crosses process boundaries; a value that does not fit
// stops the process.
uint32_t NarrowHandle(HANDLE handle);
// Sign-extends: 0xFFFFFFFF becomes INVALID_HANDLE_VALUE.
HANDLE WidenHandle(uint32_t value);

// Creates one message-mode instance (of at most two) of `name`. The first instance fails when
// the name is taken and carries the pipe security descriptor (inheritable handle). Returns
// INVALID_HANDLE_VALUE on failure, logging nothing. Never creates a pipe without a DACL.
HANDLE CreateNamedPipeInstance(const std::wstring& name, bool first_instance);

// The pipe's self-relative descriptor: SYSTEM and the current user full access, app
// containers read and write, low mandatory label. nullptr (logged) when it cannot be built.
// The caller owns the result (LocalFree).
PSECURITY_DESCRIPTOR BuildPipeSecurityDescriptor();

// The descriptor used when BuildPipeSecurityDescriptor fails: a DACL granting only SYSTEM
// and the current user, with the low mandatory label; nullptr when even that cannot be
// built. The caller owns the result (LocalFree).
PSECURITY_DESCRIPTOR BuildFallbackPipeSecurityDescriptor();

// How long TransactWithHandlerServer waits for the server in all: for a free pipe instance
// and then for its reply. A live server answers at once; this bounds a stuck one.
inline constexpr base::TimeDelta kHandlerTransactionTimeout = base::TimeDelta::FromSeconds(60);

// Sends `request` to the server at `pipe_name` and reads its 12-byte reply; waits while both
// instances are busy, for at most `timeout` in all. False (logged) on any failure, a reply of
// another length, or a server that does not answer in time ("WaitNamedPipe" or
// "TransactNamedPipe" with the timeout's error).
bool TransactWithHandlerServer(const std::wstring& pipe_name, const HandlerRequestMessage& request,
                               HandlerResponseMessage* response,
                               base::TimeDelta timeout = kHandlerTransactionTimeout);

}  // namespace snagwell

#endif  // CRASH_UTIL_WIN_REGISTRATION_PROTOCOL_WIN_H_

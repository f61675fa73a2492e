/*
 * Checks the handler registration protocol from both ends: the packed request layout, the pipe
 * name, handle narrowing, the pipe security descriptors and instance limits,
 * TransactWithHandlerServer against a server run on a std::thread in the same process, and the
 * text form of InitialClientData. Each pipe test makes its own name with MakePipeName, whose
 * random suffix keeps tests apart, and checks failures through ScopedLogCapture by matching the
 * text the code under test logs.
 */
#include "crash/util/win/registration_protocol_win.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <stddef.h>

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "crash/util/win/initial_client_data.h"
#include "crash/util/win/scoped_handle.h"
#include "crash/util/win/scoped_local_alloc.h"
#include "testing/scoped_log_capture.h"

namespace snagwell {
namespace {

using testing_support::ScopedLogCapture;

// With natural alignment the first uint64_t would sit at offset 16, not 12; these offsets hold
// only because the message is packed to one byte.
TEST(RegistrationProtocolTest, MessageLayouts) {
  EXPECT_EQ(0u, offsetof(HandlerRequestMessage, type));
  EXPECT_EQ(4u, offsetof(HandlerRequestMessage, registration.version));
  EXPECT_EQ(8u, offsetof(HandlerRequestMessage, registration.client_process_id));
  EXPECT_EQ(12u, offsetof(HandlerRequestMessage, registration.crash_exception_information));
  EXPECT_EQ(20u, offsetof(HandlerRequestMessage, registration.non_crash_exception_information));
  EXPECT_EQ(28u, offsetof(HandlerRequestMessage, registration.debug_critical_section_address));
  // The shutdown token overlays version and client_process_id.
  EXPECT_EQ(4u, offsetof(HandlerRequestMessage, shutdown.token));
  HandlerRequestMessage message = {};
  // Little-endian overlay: the token's low four bytes, 0x55667788, land on version at offset 4,
  // and its high four, 0x11223344, land on client_process_id at offset 8.
  message.shutdown.token = 0x1122334455667788ull;
  EXPECT_EQ(0x55667788u, message.registration.version);
  EXPECT_EQ(0x11223344u, message.registration.client_process_id);
}

TEST(RegistrationProtocolTest, PipeNameForm) {
  const std::wstring name = MakePipeName(4711);
  const std::wstring prefix = L"\\\\.\\pipe\\snagwell_4711_";
  ASSERT_EQ(prefix.size() + 16, name.size());
  EXPECT_EQ(prefix, name.substr(0, prefix.size()));
  for (size_t i = prefix.size(); i < name.size(); ++i)
    EXPECT_TRUE(name[i] >= L'A' && name[i] <= L'Z') << name;
  // The suffix is drawn anew on each call, so the same process ID still gives two different names.
  EXPECT_NE(MakePipeName(4711), MakePipeName(4711));
}

TEST(RegistrationProtocolTest, HandlesNarrowAndWidenWithSignExtension) {
  // WidenHandle sign-extends, so the 32-bit all-ones value comes back as INVALID_HANDLE_VALUE;
  // NarrowHandle turns that back into 0xFFFFFFFF, so the value survives the round trip.
  EXPECT_EQ(INVALID_HANDLE_VALUE, WidenHandle(0xFFFFFFFFu));
  EXPECT_EQ(reinterpret_cast<HANDLE>(0x1234), WidenHandle(0x1234));
  EXPECT_EQ(0x1234u, NarrowHandle(reinterpret_cast<HANDLE>(0x1234)));
  EXPECT_EQ(0xFFFFFFFFu, NarrowHandle(INVALID_HANDLE_VALUE));
}

// The ACEs of a descriptor's DACL as SDDL text (the part after "D:").
std::wstring DaclText(PSECURITY_DESCRIPTOR descriptor) {
  wchar_t* text = nullptr;
  // The call allocates the SDDL text, which must be released with LocalFree; on failure a
  // placeholder keeps the assertion message printable.
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return L"<unreadable>";
  }
  std::wstring result(text);
  ::LocalFree(text);
  return result;
}

// Whether `descriptor` has a DACL whose entries grant access to no one but SYSTEM, the
// current user and (optionally) app containers.
void ExpectDaclLimitedToUserAndSystem(PSECURITY_DESCRIPTOR descriptor) {
  // Returns void because the ASSERT macros inside it return from the enclosing function.
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ACL* dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present) << "no DACL: everyone would have full access";
  ASSERT_NE(nullptr, dacl) << "a null DACL grants everyone full access";

  HANDLE token_handle = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token_handle));
  ScopedKernelHANDLE token(token_handle);
  // TOKEN_USER with its SID must fit in 256 bytes; if it does not, GetTokenInformation fails and
  // the assertion stops the check.
  uint8_t user_buffer[256];
  DWORD size = 0;
  ASSERT_TRUE(
      ::GetTokenInformation(token.get(), TokenUser, user_buffer, sizeof(user_buffer), &size));
  PSID user = reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid;
  uint8_t system[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof(system);
  ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size));
  PSID app_containers = nullptr;
  // S-1-15-2-1 is the well-known SID of all application packages, the group through which app
  // containers are granted access.
  ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-15-2-1", &app_containers));

  bool user_granted = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    auto* header = static_cast<ACE_HEADER*>(ace);
    // A deny entry or any other ACE type fails here, which is also what makes the cast to
    // ACCESS_ALLOWED_ACE below valid.
    ASSERT_EQ(ACCESS_ALLOWED_ACE_TYPE, header->AceType);
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    const bool known =
        ::EqualSid(sid, user) || ::EqualSid(sid, system) || ::EqualSid(sid, app_containers);
    EXPECT_TRUE(known) << "unexpected entry in "
                       << std::string(DaclText(descriptor).begin(), DaclText(descriptor).end());
    if (::EqualSid(sid, user))
      user_granted = true;
  }
  // The loop alone would pass a DACL that names only SYSTEM; this line requires the current user
  // to hold at least one entry.
  EXPECT_TRUE(user_granted);
  ::LocalFree(app_containers);
}

TEST(PipeSecurityTest, DescriptorAndFallbackGrantOnlyUserAndSystem) {
  ScopedLocalAlloc built(BuildPipeSecurityDescriptor());
  ASSERT_NE(nullptr, built.get());
  ExpectDaclLimitedToUserAndSystem(built.get());
  // The fallback, used when the descriptor above cannot be built, still carries a DACL.
  ScopedLocalAlloc fallback(BuildFallbackPipeSecurityDescriptor());
  ASSERT_NE(nullptr, fallback.get());
  ExpectDaclLimitedToUserAndSystem(fallback.get());
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ACL* sacl = nullptr;
  // The low mandatory label is a mandatory-label ACE in the SACL, so the fallback descriptor must
  // carry a SACL.
  ASSERT_TRUE(::GetSecurityDescriptorSacl(fallback.get(), &present, &sacl, &defaulted));
  EXPECT_TRUE(present);
}

// The first instance gets an inheritable handle and later ones do not; a third instance fails
// because instances are capped at kPipeInstances, which is two.
TEST(PipeSecurityTest, FirstInstanceIsExclusiveAndInheritable) {
  const std::wstring name = MakePipeName(::GetCurrentProcessId());
  ScopedFileHANDLE first(CreateNamedPipeInstance(name, true));
  ASSERT_TRUE(first.is_valid());
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(first.get(), &flags));
  EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
  ScopedFileHANDLE second(CreateNamedPipeInstance(name, false));
  ASSERT_TRUE(second.is_valid());
  DWORD second_flags = 0;
  ASSERT_TRUE(::GetHandleInformation(second.get(), &second_flags));
  EXPECT_FALSE(second_flags & HANDLE_FLAG_INHERIT);
  // At most two instances.
  ScopedFileHANDLE third(CreateNamedPipeInstance(name, false));
  EXPECT_FALSE(third.is_valid());
}

// Serves one request on `pipe` with a reply of `reply_size` bytes.
void ServeOnce(HANDLE pipe, size_t reply_size, HandlerRequestMessage* received) {
  // ERROR_PIPE_CONNECTED means the client connected before ConnectNamedPipe was called, which
  // counts as a connection.
  if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED)
    return;
  DWORD read = 0;
  ::ReadFile(pipe, received, sizeof(*received), &read, nullptr);
  // Every reply byte is 0x5A, so a full reply shows up in the client as 0x5A5A5A5A in each field.
  std::vector<uint8_t> reply(reply_size, 0x5A);
  // FlushFileBuffers below waits until the client has read the reply; disconnecting first could
  // discard it.
  DWORD written = 0;
  ::WriteFile(pipe, reply.data(), static_cast<DWORD>(reply.size()), &written, nullptr);
  ::FlushFileBuffers(pipe);
  ::DisconnectNamedPipe(pipe);
}

TEST(TransactWithHandlerServerTest, RoundTripAndWrongReplyLengths) {
  struct Case {
    size_t reply_size;
    bool ok;
  };
  // Only an exact 12-byte reply succeeds; a short reply (11 bytes) and an empty one (0 bytes) must
  // both fail.
  for (const Case& c : {Case{12, true}, Case{11, false}, Case{0, false}}) {
    const std::wstring name = MakePipeName(::GetCurrentProcessId());
    ScopedFileHANDLE pipe(CreateNamedPipeInstance(name, true));
    ASSERT_TRUE(pipe.is_valid());
    HandlerRequestMessage received = {};
    // The server thread borrows the pipe handle; it is joined within the same iteration, before
    // the handle closes.
    std::thread server(ServeOnce, pipe.get(), c.reply_size, &received);
    HandlerRequestMessage request = {};
    request.type = HandlerRequestMessage::kPing;
    HandlerResponseMessage response = {};
    ScopedLogCapture log;
    EXPECT_EQ(c.ok, TransactWithHandlerServer(name, request, &response)) << c.reply_size;
    server.join();
    // The request reached the server in every case, so each failure comes from the reply length
    // alone.
    EXPECT_EQ(uint32_t{HandlerRequestMessage::kPing}, received.type);
    if (c.ok) {
      EXPECT_EQ(0x5A5A5A5Au, response.request_crash_dump_event);
    } else if (c.reply_size == 11) {
      // The 11-byte reply fails with the client's length message; the zero-length case is checked
      // only for its result.
      EXPECT_TRUE(log.Contains(2, "TransactNamedPipe: expected 12, observed 11"));
    }
  }
}

TEST(TransactWithHandlerServerTest, NoServerFails) {
  HandlerRequestMessage request = {};
  HandlerResponseMessage response;
  ScopedLogCapture log;
  // No instance exists under this name, so opening the pipe fails and the failure is logged from
  // CreateFile.
  EXPECT_FALSE(TransactWithHandlerServer(L"\\\\.\\pipe\\snagwell_nobody_here", request, &response));
  EXPECT_TRUE(log.Contains(2, "CreateFile"));
}

// A stuck server bounds the client's wait: one that takes the request and never answers, and
// one whose both instances stay taken. Neither server ever answers, so the result does not
// depend on timing.
TEST(TransactWithHandlerServerTest, AServerThatNeverAnswersFailsAtTheDeadline) {
  const std::wstring name = MakePipeName(::GetCurrentProcessId());
  ScopedFileHANDLE pipe(CreateNamedPipeInstance(name, true));
  ASSERT_TRUE(pipe.is_valid());
  // A manual-reset event that starts unsignalled: the server blocks on it after reading the
  // request and holds the connection without replying.
  ScopedKernelHANDLE release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread server([&] {
    if (!::ConnectNamedPipe(pipe.get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED)
      return;
    HandlerRequestMessage received;
    DWORD read = 0;
    ::ReadFile(pipe.get(), &received, sizeof(received), &read, nullptr);
    ::WaitForSingleObject(release.get(), INFINITE);
    ::DisconnectNamedPipe(pipe.get());
  });
  HandlerRequestMessage request = {};
  request.type = HandlerRequestMessage::kPing;
  HandlerResponseMessage response = {};
  ScopedLogCapture log;
  // With a 100 ms limit the client gives up waiting for the reply; the event is set only after the
  // call returns, so the server thread can then be joined.
  EXPECT_FALSE(
      TransactWithHandlerServer(name, request, &response, base::TimeDelta::FromMilliseconds(100)));
  ::SetEvent(release.get());
  server.join();
  // The failure comes from waiting for the reply, not from finding a free instance.
  EXPECT_TRUE(log.Contains(2, "TransactNamedPipe"));
}

// Both instances are created and each is taken by a client that is never served, so a third client
// finds none free and waits in WaitNamedPipe until the 100 ms limit.
TEST(TransactWithHandlerServerTest, BusyInstancesAreWaitedForUntilTheDeadline) {
  const std::wstring name = MakePipeName(::GetCurrentProcessId());
  ScopedFileHANDLE first(CreateNamedPipeInstance(name, true));
  ScopedFileHANDLE second(CreateNamedPipeInstance(name, false));
  ASSERT_TRUE(first.is_valid());
  ASSERT_TRUE(second.is_valid());
  // Two other clients hold both instances.
  std::vector<ScopedFileHANDLE> holders;
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holders.back().is_valid()) << i;
  }
  HandlerRequestMessage request = {};
  HandlerResponseMessage response = {};
  ScopedLogCapture log;
  EXPECT_FALSE(
      TransactWithHandlerServer(name, request, &response, base::TimeDelta::FromMilliseconds(100)));
  EXPECT_TRUE(log.Contains(2, "WaitNamedPipe"));
}

TEST(InitialClientDataTest, RoundTripsThroughText) {
  // Five handle fields followed by three 64-bit addresses, including a high handle value,
  // 0x7fffffff, and an address above 32 bits.
  const InitialClientData data(reinterpret_cast<HANDLE>(0x10), reinterpret_cast<HANDLE>(0x2c),
                               reinterpret_cast<HANDLE>(0x7fffffff), reinterpret_cast<HANDLE>(0x44),
                               reinterpret_cast<HANDLE>(0x48), 0x7ff6aabbccddull, 0x1ull, 0);
  const std::string text = data.ToText();
  // ToText writes every field in lowercase hex with a 0x prefix; zero is written as 0x0.
  EXPECT_EQ("0x10,0x2c,0x7fffffff,0x44,0x48,0x7ff6aabbccdd,0x1,0x0", text);
  InitialClientData parsed;
  ASSERT_TRUE(parsed.Parse(text));
  EXPECT_TRUE(parsed.is_valid());
  EXPECT_EQ(data.request_crash_dump(), parsed.request_crash_dump());
  EXPECT_EQ(data.request_non_crash_dump(), parsed.request_non_crash_dump());
  EXPECT_EQ(data.non_crash_dump_completed(), parsed.non_crash_dump_completed());
  EXPECT_EQ(data.first_pipe_instance(), parsed.first_pipe_instance());
  EXPECT_EQ(data.client_process(), parsed.client_process());
  EXPECT_EQ(data.crash_exception_information(), parsed.crash_exception_information());
  EXPECT_EQ(data.non_crash_exception_information(), parsed.non_crash_exception_information());
  EXPECT_EQ(data.debug_critical_section_address(), parsed.debug_critical_section_address());
}

TEST(InitialClientDataTest, BasesOfHandleFields) {
  // Handle fields accept C-style bases: 16 in decimal, 0x10 in hex, 020 in octal (2 × 8 = 16) and
  // a leading +, all giving 16.
  for (const char* text :
       {"16,1,1,1,1,0,0,0", "0x10,1,1,1,1,0,0,0", "020,1,1,1,1,0,0,0", "+16,1,1,1,1,0,0,0"}) {
    InitialClientData parsed;
    ASSERT_TRUE(parsed.Parse(text)) << text;
    EXPECT_EQ(reinterpret_cast<HANDLE>(16), parsed.request_crash_dump()) << text;
  }
}

TEST(InitialClientDataTest, RejectsGarbage) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The first five fields convert to HANDLE and the last three to WinVMAddress, so the position of
  // the bad field picks the message. A missing or extra field fails the count check first, while a
  // trailing comma passes it and leaves an empty eighth field. Leading space, a minus sign,
  // trailing text, a newline, and values of 0xffffffff and up for handles or 2^64 and up for
  // addresses are all refused.
  const Case cases[] = {
      {"", "expected 8 comma separated arguments"},
      {"1,2,3,4,5,6,7", "expected 8 comma separated arguments"},
      {"1,2,3,4,5,6,7,8,9", "expected 8 comma separated arguments"},
      {"1,2,3,4,5,6,7,", "could not convert '' to WinVMAddress"},
      {",2,3,4,5,6,7,8", "could not convert '' to HANDLE"},
      {" 1,2,3,4,5,6,7,8", "could not convert ' 1' to HANDLE"},
      {"-1,2,3,4,5,6,7,8", "could not convert '-1' to HANDLE"},
      {"1,2,3,0xffffffff,5,6,7,8", "could not convert '0xffffffff' to HANDLE"},
      {"1,2,3,4,0x100000000,6,7,8", "could not convert '0x100000000' to HANDLE"},
      {"1,2,3,4,5,0x10000000000000000,7,8",
       "could not convert '0x10000000000000000' to WinVMAddress"},
      {"1,2,3,4,5,6,7,8x", "could not convert '8x' to WinVMAddress"},
      {"1,2,3,4,5,6,\n7,8", "could not convert '\n7' to WinVMAddress"},
      {"zz,2,3,4,5,6,7,8", "could not convert 'zz' to HANDLE"},
      {"\xff\xfe,2,3,4,5,6,7,8", "to HANDLE"},
  };
  for (const Case& c : cases) {
    ScopedLogCapture log;
    InitialClientData parsed;
    EXPECT_FALSE(parsed.Parse(c.text)) << c.text;
    // A failed Parse leaves the object invalid even when earlier fields converted.
    EXPECT_FALSE(parsed.is_valid()) << c.text;
    // For the non-ASCII case only the end of the message is matched, since its quoted text would
    // repeat the raw bytes.
    EXPECT_TRUE(log.Contains(2, c.message)) << c.text;
  }
}

}  // namespace
}  // namespace snagwell

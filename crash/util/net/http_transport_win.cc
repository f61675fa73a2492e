// The WinHTTP transport: one synchronous request per Send, the body pulled from its stream in
// blocks of 32,768 bytes and written as it comes (as chunks of chunked transfer encoding
// unless a "Content-Length" header gives the size).

#include "crash/util/net/http_transport.h"

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <winhttp.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"

#include "base/check.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "crash/util/net/winhttp_api.h"
#include "crash/util/win/module_version.h"

namespace snagwell {

namespace {

constexpr char kUserAgentProduct[] = "Snagwell";
constexpr char kUserAgentVersion[] = "0.8.0";
// At most 0x8000 bytes per read, so a chunk size never needs more than four hex digits.
constexpr size_t kBodyBlock = 32768;

// "<call>: <system message> (0x<error>)", the message looked up in winhttp.dll first.
std::string WinHttpMessage(const char* call) {
  // Read first, since FormatMessageA and GetModuleHandleW may change the last error.
  const DWORD error = ::GetLastError();
  char message[256];
  // FROM_HMODULE with FROM_SYSTEM searches winhttp.dll's message table and then the system's;
  // MAX_WIDTH_MASK turns line breaks into spaces so the text stays on one log line.
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
          FORMAT_MESSAGE_MAX_WIDTH_MASK,
      ::GetModuleHandleW(L"winhttp.dll"), error, 0, message, sizeof(message), nullptr);
  if (length == 0) {
    // Reports both the lookup's own error and the error being looked up.
    return absl::StrFormat("%s: error 0x%lx while retrieving error 0x%lx", call, ::GetLastError(),
                           error);
  }
  std::string text(message, length);
  // Drops the space that the message's final line break becomes.
  if (!text.empty() && text.back() == ' ')
    text.pop_back();
  return absl::StrFormat("%s: %s (0x%lx)", call, text, error);
}

// Closes a WinHTTP handle when it goes out of scope.
class ScopedInternetHandle {
 public:
  explicit ScopedInternetHandle(HINTERNET handle) : handle_(handle) {}
  ScopedInternetHandle(const ScopedInternetHandle&) = delete;
  ScopedInternetHandle& operator=(const ScopedInternetHandle&) = delete;
  ~ScopedInternetHandle() {
    if (handle_ && !GetWinHttpApi().CloseHandle(handle_))
      LOG(ERROR) << WinHttpMessage("WinHttpCloseHandle");
  }
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_;
};

// Each version packs two 16-bit parts into each DWORD: dwFileVersionMS 0x00060001 and
// dwFileVersionLS 0x00020003 print as 6.1.2.3. A module whose version cannot be read just leaves
// its part out.
std::wstring UserAgent() {
  std::string agent = absl::StrFormat("%s/%s WinHTTP", kUserAgentProduct, kUserAgentVersion);
  VS_FIXEDFILEINFO info;
  if (ReadModuleVersionInfo(base::FilePath(L"winhttp.dll"), &info)) {
    agent += absl::StrFormat("/%lu.%lu.%lu.%lu", info.dwFileVersionMS >> 16,
                             info.dwFileVersionMS & 0xFFFF, info.dwFileVersionLS >> 16,
                             info.dwFileVersionLS & 0xFFFF);
  }
  // The Windows_NT part is added only when kernel32.dll's file OS field includes VOS_NT_WINDOWS32.
  if (ReadModuleVersionInfo(base::FilePath(L"kernel32.dll"), &info) &&
      (info.dwFileOS & VOS_NT_WINDOWS32) == VOS_NT_WINDOWS32) {
    agent += absl::StrFormat(" Windows_NT/%lu.%lu.%lu.%lu (", info.dwFileVersionMS >> 16,
                             info.dwFileVersionMS & 0xFFFF, info.dwFileVersionLS >> 16,
                             info.dwFileVersionLS & 0xFFFF);
    agent += "x64";
    BOOL wow64;
    if (!::IsWow64Process(::GetCurrentProcess(), &wow64))
      PLOG(WARNING) << "IsWow64Process";
    else if (wow64)
      agent += "; WoW64";
    agent += ")";
  }
  return base::UTF8ToWide(agent);
}

// Parses a whole decimal size.
bool ParseContentLength(const std::string& text, uint64_t* length) {
  // Accepts only ASCII digits, at least one, so "+12", " 12" and "12 " fail while "012" gives 12;
  // `length` is untouched on failure.
  if (text.empty())
    return false;
  uint64_t value = 0;
  for (char c : text) {
    // Checked before each step, the bound keeps value * 10 + 9 within 64 bits.
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10)
      return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  *length = value;
  return true;
}

class HttpTransportWin final : public HttpTransport {
 public:
  HttpTransportWin() = default;
  bool Send(std::string* response_body) override;
};

bool HttpTransportWin::Send(std::string* response_body) {
  CHECK(body_stream());
  WinHttpApi& winhttp = GetWinHttpApi();
  // Handles are made in the order session, connection, request, and the scoped wrappers close them
  // in reverse on every return.
  ScopedInternetHandle session(winhttp.Open(UserAgent().c_str()));
  if (!session) {
    LOG(ERROR) << WinHttpMessage("WinHttpOpen");
    return false;
  }
  // The default 15.0 seconds gives 15000 ms; any fraction of a millisecond is cut off.
  const int timeout_ms = static_cast<int>(timeout() * 1000);
  if (!winhttp.SetTimeouts(session.get(), timeout_ms)) {
    LOG(ERROR) << WinHttpMessage("WinHttpSetTimeouts");
    return false;
  }

  const std::wstring url_wide = base::UTF8ToWide(url());
  URL_COMPONENTS components = {};
  components.dwStructSize = sizeof(components);
  // Nonzero lengths with null pointers make WinHttpCrackUrl point into url_wide instead of
  // copying, so host, path and extra info are copied into wstrings below.
  components.dwHostNameLength = 1;
  components.dwUrlPathLength = 1;
  components.dwExtraInfoLength = 1;
  if (!winhttp.CrackUrl(url_wide.c_str(), &components)) {
    LOG(ERROR) << WinHttpMessage("WinHttpCrackUrl");
    return false;
  }
  const std::wstring host(components.lpszHostName, components.dwHostNameLength);
  const bool secure = components.nScheme == INTERNET_SCHEME_HTTPS;
  // Checked before any connection is opened, so a refused URL sends nothing.
  if (!IsAllowedUploadDestination(secure, host)) {
    LOG(ERROR) << "refusing to send over plain http: " << url();
    return false;
  }
  std::wstring path(components.lpszUrlPath, components.dwUrlPathLength);
  std::wstring extra(components.lpszExtraInfo, components.dwExtraInfoLength);
  // Extra info holds the query and fragment; only the part before '#' is sent, so "?x=1#fragment"
  // becomes "?x=1", and without '#' npos keeps it whole.
  path += extra.substr(0, extra.find(L'#'));

  ScopedInternetHandle connection(winhttp.Connect(session.get(), host.c_str(), components.nPort));
  if (!connection) {
    LOG(ERROR) << WinHttpMessage("WinHttpConnect");
    return false;
  }
  ScopedInternetHandle request(winhttp.OpenRequest(connection.get(),
                                                   base::UTF8ToWide(method()).c_str(), path.c_str(),
                                                   secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) {
    LOG(ERROR) << WinHttpMessage("WinHttpOpenRequest");
    return false;
  }

  // Content-Length is never added as a header line: when it parses it becomes the total length
  // given to SendRequest, and otherwise it is dropped and the body goes chunked.
  bool chunked = true;
  uint64_t content_length = 0;
  for (const auto& [name, value] : headers()) {
    if (name == kContentLength) {
      if (ParseContentLength(value, &content_length))
        chunked = false;
      continue;
    }
    // Every other header goes in as "Name: value\r\n", converted from UTF-8.
    const std::wstring line = base::UTF8ToWide(name + ": " + value + "\r\n");
    if (!winhttp.AddRequestHeaders(request.get(), line.c_str(), static_cast<DWORD>(line.size()))) {
      LOG(ERROR) << WinHttpMessage("WinHttpAddRequestHeaders");
      return false;
    }
  }
  DWORD total_length = 0;
  if (chunked) {
    static constexpr wchar_t kChunked[] = L"Transfer-Encoding: chunked\r\n";
    // 28 is the character count of kChunked.
    if (!winhttp.AddRequestHeaders(request.get(), kChunked, 28)) {
      LOG(ERROR) << WinHttpMessage("WinHttpAddRequestHeaders");
      return false;
    }
    // No total length is declared, leaving the framing to the writes below.
    total_length = WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
  } else if (content_length <= UINT32_MAX) {
    total_length = static_cast<DWORD>(content_length);
  }
  if (!winhttp.SendRequest(request.get(), total_length)) {
    LOG(ERROR) << WinHttpMessage("WinHttpSendRequest");
    return false;
  }

  // Room for the chunk framing around a full block: up to 8 hex digits and two CRLFs.
  std::vector<uint8_t> block(kBodyBlock + 12);
  FileOperationResult read;
  do {
    // Chunked reads land 10 bytes in, leaving room for the size line just before the data and the
    // CRLF just after, so each chunk goes out in one WriteData call.
    uint8_t* const data = block.data() + (chunked ? 10 : 0);
    read = body_stream()->GetBytes(data, kBodyBlock);
    // A stream error abandons the request; no response is read.
    if (read < 0)
      return false;
    const uint8_t* write_from = data;
    DWORD write_size = static_cast<DWORD>(read);
    if (chunked) {
      char size_text[16];
      // A 5-byte read gives "5\r\n", written from data - 3 with 3 + 5 + 2 = 10 bytes; a full read
      // gives "8000\r\n". The last read, 0, writes "0\r\n\r\n", the chunk that ends the body.
      const int digits =
          snprintf(size_text, sizeof(size_text), "%x\r\n", static_cast<unsigned>(read));
      uint8_t* const start = data - digits;
      memcpy(start, size_text, static_cast<size_t>(digits));
      data[read] = '\r';
      data[read + 1] = '\n';
      write_from = start;
      write_size = static_cast<DWORD>(digits + read + 2);
    } else if (read == 0) {
      // Without chunking the empty read ends the body with nothing written.
      break;
    }
    DWORD written;
    if (!winhttp.WriteData(request.get(), write_from, write_size, &written)) {
      LOG(ERROR) << WinHttpMessage("WinHttpWriteData");
      return false;
    }
  } while (read > 0);

  if (!winhttp.ReceiveResponse(request.get())) {
    LOG(ERROR) << WinHttpMessage("WinHttpReceiveResponse");
    return false;
  }
  DWORD status = 0;
  if (!winhttp.QueryStatusCode(request.get(), &status)) {
    LOG(ERROR) << WinHttpMessage("WinHttpQueryHeaders");
    return false;
  }
  // Any status outside 200 to 203, 204 included, fails with its number logged.
  if (status < 200 || status > 203) {
    LOG(ERROR) << absl::StrFormat("HTTP status %lu", status);
    return false;
  }
  if (response_body) {
    // Cleared first, then filled by reads until one returns zero bytes.
    response_body->clear();
    char buffer[4096];
    DWORD got;
    do {
      if (!winhttp.ReadData(request.get(), buffer, sizeof(buffer), &got)) {
        LOG(ERROR) << WinHttpMessage("WinHttpReadData");
        return false;
      }
      response_body->append(buffer, got);
    } while (got > 0);
  }
  return true;
}

}  // namespace

std::unique_ptr<HttpTransport> CreateHttpTransport() {
  return std::make_unique<HttpTransportWin>();
}

}  // namespace snagwell

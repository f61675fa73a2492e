// LoopbackWinHttpApi: a stand-in for the WinHTTP calls of the crash upload transport that
// speaks HTTP/1.1 itself over Winsock, for http://127.0.0.1 only. It sends what Windows'
// WinHTTP sends for the transport's calls (the added headers, "User-Agent", "Host", and
// "Content-Length" only for a declared total length) and reads the status and body back.
// Wine 8.0's WinHTTP cannot send a body of unannounced length (crash/util/net/winhttp_api.h),
// so tests of the chunked body install this with ScopedWinHttpApiForTesting. Test-only.

#ifndef CRASH_TEST_LOOPBACK_WINHTTP_H_
#define CRASH_TEST_LOOPBACK_WINHTTP_H_

#include <windows.h>
#include <stdlib.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "base/strings/utf_string_conversions.h"
#include "crash/util/net/winhttp_api.h"

namespace testing_support {

// Each handle is a heap Handle: Connect copies the session and adds the port, OpenRequest copies
// the connection and adds the request line, and CloseHandle frees it along with any socket. A
// request opens its socket only in SendRequest; WriteData then sends the body, ReceiveResponse
// parses the head, and ReadData hands out the body.
class LoopbackWinHttpApi final : public snagwell::WinHttpApi {
 public:
  LoopbackWinHttpApi() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~LoopbackWinHttpApi() override { WSACleanup(); }

  HINTERNET Open(const wchar_t* agent) override {
    Handle* session = new Handle;
    session->agent = base::WideToUTF8(agent);
    return session;
  }
  BOOL SetTimeouts(HINTERNET session, int timeout_ms) override {
    static_cast<Handle*>(session)->timeout_ms = timeout_ms;
    return TRUE;
  }
  HINTERNET Connect(HINTERNET session, const wchar_t* host, INTERNET_PORT port) override {
    if (std::wstring(host) != L"127.0.0.1") {
      SetLastError(ERROR_WINHTTP_NAME_NOT_RESOLVED);
      return nullptr;
    }
    // The copy carries the session's agent and timeout. A SetTimeouts call on the session
    // afterwards does not reach handles already made.
    Handle* connection = new Handle(*static_cast<Handle*>(session));
    connection->port = port;
    return connection;
  }
  HINTERNET OpenRequest(HINTERNET connection, const wchar_t* verb, const wchar_t* path,
                        DWORD flags) override {
    // Any flag fails, so a secure request is refused; only plain HTTP is spoken.
    if (flags != 0) {
      SetLastError(ERROR_WINHTTP_SECURE_FAILURE);
      return nullptr;
    }
    Handle* request = new Handle(*static_cast<Handle*>(connection));
    request->request_line = base::WideToUTF8(verb) + " " + base::WideToUTF8(path) + " HTTP/1.1\r\n";
    return request;
  }
  BOOL AddRequestHeaders(HINTERNET request, const wchar_t* headers, DWORD length) override {
    // Appended exactly as given, so the caller's text must end each header with CRLF.
    static_cast<Handle*>(request)->headers += base::WideToUTF8(std::wstring(headers, length));
    return TRUE;
  }
  BOOL SendRequest(HINTERNET handle, DWORD total_length) override {
    Handle* request = static_cast<Handle*>(handle);
    request->socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    DWORD timeout = static_cast<DWORD>(request->timeout_ms);
    setsockopt(request->socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout),
               sizeof(timeout));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(request->port);
    if (connect(request->socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      SetLastError(ERROR_WINHTTP_CANNOT_CONNECT);
      return FALSE;
    }
    std::string head = request->request_line + request->headers + "User-Agent: " + request->agent +
                       "\r\nHost: 127.0.0.1:" + std::to_string(request->port) + "\r\n";
    // A total_length of zero leaves Content-Length out entirely.
    if (total_length)
      head += "Content-Length: " + std::to_string(total_length) + "\r\n";
    head += "Connection: close\r\n\r\n";
    return SendAll(request, head.data(), head.size());
  }
  BOOL WriteData(HINTERNET request, const void* data, DWORD size, DWORD* written) override {
    *written = size;
    return SendAll(static_cast<Handle*>(request), data, size);
  }
  BOOL ReceiveResponse(HINTERNET handle) override {
    Handle* request = static_cast<Handle*>(handle);
    size_t end;
    // Receives until the blank line that ends the head. Bytes past it stay in `received` as the
    // start of the body.
    while ((end = request->received.find("\r\n\r\n")) == std::string::npos) {
      if (!Receive(request))
        return FALSE;
    }
    const std::string head = request->received.substr(0, end);
    request->received.erase(0, end + 4);
    // The status is the number after the first space: "HTTP/1.1 203 Test" gives 203.
    request->status = strtoul(head.c_str() + head.find(' ') + 1, nullptr, 10);
    // The header is found only with this exact case and spacing; 16 is the length of that text.
    // Without it `remaining` is 0, so ReadData returns 0 bytes at once.
    const size_t length = head.find("Content-Length: ");
    request->remaining =
        length == std::string::npos ? 0 : strtoul(head.c_str() + length + 16, nullptr, 10);
    return TRUE;
  }
  BOOL QueryStatusCode(HINTERNET request, DWORD* status) override {
    *status = static_cast<Handle*>(request)->status;
    return TRUE;
  }
  BOOL ReadData(HINTERNET handle, void* buffer, DWORD size, DWORD* read) override {
    Handle* request = static_cast<Handle*>(handle);
    // Receives only when no body bytes are buffered but some are still due. Then, for example,
    // size 4096 with 10 bytes buffered and 25 remaining copies 10 and leaves 15. A read of 0 marks
    // the end of the body.
    if (request->remaining > 0 && request->received.empty() && !Receive(request))
      return FALSE;
    const size_t count = std::min<size_t>({size, request->received.size(), request->remaining});
    memcpy(buffer, request->received.data(), count);
    request->received.erase(0, count);
    request->remaining -= count;
    *read = static_cast<DWORD>(count);
    return TRUE;
  }
  BOOL CloseHandle(HINTERNET handle) override {
    Handle* closed = static_cast<Handle*>(handle);
    if (closed->socket != INVALID_SOCKET)
      closesocket(closed->socket);
    delete closed;
    return TRUE;
  }

 private:
  struct Handle {
    std::string agent;
    int timeout_ms = 15000;
    INTERNET_PORT port = 0;
    std::string request_line;
    std::string headers;
    SOCKET socket = INVALID_SOCKET;
    std::string received;
    DWORD status = 0;
    size_t remaining = 0;
  };

  static BOOL SendAll(Handle* request, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    // Loops because send may accept fewer bytes than it was given.
    while (size > 0) {
      const int sent = send(request->socket, bytes, static_cast<int>(size), 0);
      if (sent <= 0) {
        SetLastError(ERROR_WINHTTP_CONNECTION_ERROR);
        return FALSE;
      }
      bytes += sent;
      size -= static_cast<size_t>(sent);
    }
    return TRUE;
  }
  static bool Receive(Handle* request) {
    char block[4096];
    const int got = recv(request->socket, block, sizeof(block), 0);
    if (got <= 0) {
      // A return of 0 means the server closed the connection before the response was complete. A
      // negative return, which includes the receive timeout, is reported as a timeout.
      SetLastError(got == 0 ? ERROR_WINHTTP_INVALID_SERVER_RESPONSE : ERROR_WINHTTP_TIMEOUT);
      return false;
    }
    request->received.append(block, static_cast<size_t>(got));
    return true;
  }
};

}  // namespace testing_support

#endif  // CRASH_TEST_LOOPBACK_WINHTTP_H_

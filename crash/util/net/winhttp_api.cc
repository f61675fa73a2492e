/*
 * Wraps each WinHTTP call the transport makes, fixing the arguments it never varies, and lets
 * tests swap in another WinHttpApi object. GetWinHttpApi returns the override while one is set and
 * a single static real instance otherwise; ScopedWinHttpApiForTesting saves the previous override
 * and restores it on destruction, so scopes nest.
 */
#include "crash/util/net/winhttp_api.h"

namespace snagwell {

namespace {
WinHttpApi* g_winhttp_api_override = nullptr;
}  // namespace

HINTERNET WinHttpApi::Open(const wchar_t* agent) {
  // Automatic proxy choice, no bypass list, and flags 0, so the session is synchronous.
  return ::WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                       WINHTTP_NO_PROXY_BYPASS, 0);
}

BOOL WinHttpApi::SetTimeouts(HINTERNET session, int timeout_ms) {
  // One value serves as the resolve, connect, send and receive timeouts.
  return ::WinHttpSetTimeouts(session, timeout_ms, timeout_ms, timeout_ms, timeout_ms);
}

BOOL WinHttpApi::CrackUrl(const wchar_t* url, URL_COMPONENTS* components) {
  return ::WinHttpCrackUrl(url, 0, 0, components);
}

HINTERNET WinHttpApi::Connect(HINTERNET session, const wchar_t* host, INTERNET_PORT port) {
  return ::WinHttpConnect(session, host, port, 0);
}

HINTERNET WinHttpApi::OpenRequest(HINTERNET connection, const wchar_t* verb, const wchar_t* path,
                                  DWORD flags) {
  // A null version selects HTTP/1.1; no referrer and the default accept types.
  return ::WinHttpOpenRequest(connection, verb, path, nullptr, WINHTTP_NO_REFERER,
                              WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
}

BOOL WinHttpApi::AddRequestHeaders(HINTERNET request, const wchar_t* headers, DWORD length) {
  return ::WinHttpAddRequestHeaders(request, headers, length, WINHTTP_ADDREQ_FLAG_ADD);
}

BOOL WinHttpApi::SendRequest(HINTERNET request, DWORD total_length) {
  // No extra headers or data go with this call; the body follows through WriteData, and
  // total_length announces its size.
  return ::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                              total_length, 0);
}

BOOL WinHttpApi::WriteData(HINTERNET request, const void* data, DWORD size, DWORD* written) {
  return ::WinHttpWriteData(request, data, size, written);
}

BOOL WinHttpApi::ReceiveResponse(HINTERNET request) {
  return ::WinHttpReceiveResponse(request, nullptr);
}

BOOL WinHttpApi::QueryStatusCode(HINTERNET request, DWORD* status) {
  DWORD size = sizeof(*status);
  // FLAG_NUMBER asks for the status as a DWORD rather than as text.
  return ::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, status, &size,
                               WINHTTP_NO_HEADER_INDEX);
}

BOOL WinHttpApi::ReadData(HINTERNET request, void* buffer, DWORD size, DWORD* read) {
  return ::WinHttpReadData(request, buffer, size, read);
}

BOOL WinHttpApi::CloseHandle(HINTERNET handle) {
  return ::WinHttpCloseHandle(handle);
}

WinHttpApi& GetWinHttpApi() {
  static WinHttpApi real;
  // The override is read on each call, so a scope change affects only later calls.
  return g_winhttp_api_override ? *g_winhttp_api_override : real;
}

ScopedWinHttpApiForTesting::ScopedWinHttpApiForTesting(WinHttpApi* api)
    : previous_(g_winhttp_api_override) {
  g_winhttp_api_override = api;
}

ScopedWinHttpApiForTesting::~ScopedWinHttpApiForTesting() {
  g_winhttp_api_override = previous_;
}

}  // namespace snagwell

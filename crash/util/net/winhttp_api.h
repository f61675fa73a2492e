// File: crash/util/net/winhttp_api.h
//
// WinHttpApi: the WinHTTP calls of the crash upload transport, behind the project's seam.
// GetWinHttpApi() gives the real WinHTTP unless a test installed its own with
// ScopedWinHttpApiForTesting.
//
// The seam exists for a Wine 8.0 gap: its WinHttpSendRequest ignores
// WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH. For a POST of unannounced length it sends
// "Content-Length: 0" and then waits, without a receive timeout, for the response before
// any WinHttpWriteData, so a chunked body never leaves and the request hangs. Requests with a
// declared length work over loopback. Tests of the chunked body therefore run over a
// stand-in of these calls on Winsock (crash/test/loopback_winhttp.h); everything else of the
// transport stays the same.
//
// Thread-safety: the override is installed and removed by a test while no transport runs.

#ifndef CRASH_UTIL_NET_WINHTTP_API_H_
#define CRASH_UTIL_NET_WINHTTP_API_H_

#include <windows.h>
#include <winhttp.h>

namespace snagwell {

class WinHttpApi {
 public:
  virtual ~WinHttpApi() = default;

  virtual HINTERNET Open(const wchar_t* agent);
  virtual BOOL SetTimeouts(HINTERNET session, int timeout_ms);
  virtual BOOL CrackUrl(const wchar_t* url, URL_COMPONENTS* components);
  virtual HINTERNET Connect(HINTERNET session, const wchar_t* host, INTERNET_PORT port);
  virtual HINTERNET OpenRequest(HINTERNET connection, const wchar_t* verb, const wchar_t* path,
                                DWORD flags);
  virtual BOOL AddRequestHeaders(HINTERNET request, const wchar_t* headers, DWORD length);
  virtual BOOL SendRequest(HINTERNET request, DWORD total_length);
  virtual BOOL WriteData(HINTERNET request, const void* data, DWORD size, DWORD* written);
  virtual BOOL ReceiveResponse(HINTERNET request);
  virtual BOOL QueryStatusCode(HINTERNET request, DWORD* status);
  virtual BOOL ReadData(HINTERNET request, void* buffer, DWORD size, DWORD* read);
  virtual BOOL CloseHandle(HINTERNET handle);
};

WinHttpApi& GetWinHttpApi();

// Installs `api` for its lifetime (test-only); the previous one comes back afterwards.
class ScopedWinHttpApiForTesting {
 public:
  explicit ScopedWinHttpApiForTesting(WinHttpApi* api);
  ScopedWinHttpApiForTesting(const ScopedWinHttpApiForTesting&) = delete;
  ScopedWinHttpApiForTesting& operator=(const ScopedWinHttpApiForTesting&) = delete;
  ~ScopedWinHttpApiForTesting();

 private:
  WinHttpApi* previous_;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_NET_WINHTTP_API_H_

// File: crash/util/net/http_transport.h
//
// HttpTransport: one synchronous HTTP request (method, URL, headers, a streamed body,
// a timeout) and its response body. The only implementation sends over WinHTTP; a body
// without a "Content-Length" header goes out in chunked transfer encoding, so the body's
// size is never needed in advance.
//
//   std::unique_ptr<HttpTransport> transport = CreateHttpTransport();
//   transport->SetUrl("https://crash.example/submit");
//   transport->SetBodyStream(builder.GetBodyStream());
//   std::string response;
//   if (!transport->Send(&response)) ...;  // Retry later.
//
// Reports carry a process's memory, so requests go only over https. Tests may allow plain
// http to a loopback host (127.0.0.1, ::1 or "localhost") with
// ScopedAllowPlainHttpToLoopbackForTesting; any other plain-http URL fails with
// "refusing to send over plain http". A transport is used by one thread for one request.

#ifndef CRASH_UTIL_NET_HTTP_TRANSPORT_H_
#define CRASH_UTIL_NET_HTTP_TRANSPORT_H_

#include <memory>
#include <string>

#include "crash/util/net/http_body.h"
#include "crash/util/net/http_headers.h"

namespace snagwell {

class HttpTransport {
 public:
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;
  virtual ~HttpTransport();

  void SetMethod(const std::string& method) { method_ = method; }
  void SetUrl(const std::string& url) { url_ = url; }
  // Replaces any earlier value of `name`.
  void SetHeader(const std::string& name, const std::string& value) { headers_[name] = value; }
  void SetBodyStream(std::unique_ptr<HttpBodyStream> stream) { body_stream_ = std::move(stream); }
  void SetTimeout(double timeout_seconds) { timeout_ = timeout_seconds; }

  // True when the request was sent and answered with a status from 200 to 203; then
  // `response_body` (when given) holds the whole response. A body stream must be set.
  virtual bool Send(std::string* response_body) = 0;

 protected:
  HttpTransport();

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const HTTPHeaders& headers() const { return headers_; }
  HttpBodyStream* body_stream() const { return body_stream_.get(); }
  double timeout() const { return timeout_; }

 private:
  std::string method_ = "POST";
  std::string url_;
  HTTPHeaders headers_;
  std::unique_ptr<HttpBodyStream> body_stream_;
  double timeout_ = 15.0;
};

// A new WinHTTP transport, or null when none can be made.
std::unique_ptr<HttpTransport> CreateHttpTransport();

// Whether `scheme_is_https` or, while a test allows it, the host is a loopback host.
bool IsAllowedUploadDestination(bool scheme_is_https, const std::wstring& host);

// While one lives, plain http to a loopback host is allowed. Test-only.
class ScopedAllowPlainHttpToLoopbackForTesting {
 public:
  ScopedAllowPlainHttpToLoopbackForTesting();
  ScopedAllowPlainHttpToLoopbackForTesting(const ScopedAllowPlainHttpToLoopbackForTesting&) =
      delete;
  ScopedAllowPlainHttpToLoopbackForTesting& operator=(
      const ScopedAllowPlainHttpToLoopbackForTesting&) = delete;
  ~ScopedAllowPlainHttpToLoopbackForTesting();

 private:
  bool previous_;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_NET_HTTP_TRANSPORT_H_

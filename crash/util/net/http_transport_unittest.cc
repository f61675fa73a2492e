// The WinHTTP transport against a real HTTP server on the loopback interface: chunked
// framing, the request path, Content-Length, accepted statuses and the https-only rule.
// Requests with a declared length go through Wine's WinHTTP itself; chunked bodies through
// the Winsock stand-in of the WinHTTP calls, since Wine 8.0's WinHTTP cannot send a body of
// unannounced length (crash/util/net/winhttp_api.h).

#include "crash/util/net/http_transport.h"

#include <string>

#include "gtest/gtest.h"

#include "crash/test/loopback_http_server.h"
#include "crash/test/loopback_winhttp.h"
#include "crash/util/net/winhttp_api.h"
#include "testing/scoped_log_capture.h"

namespace snagwell {
namespace {

using testing_support::LoopbackHttpServer;
using testing_support::LoopbackWinHttpApi;
using testing_support::ScopedLogCapture;

// The severity matched against the LOG(ERROR) lines that Send writes.
constexpr int32_t kError = 2;

// The transport keeps its defaults: POST and a 15-second timeout.
std::unique_ptr<HttpTransport> TransportWithBody(const std::string& body) {
  std::unique_ptr<HttpTransport> transport = CreateHttpTransport();
  transport->SetBodyStream(std::make_unique<StringBodyStream>(body));
  return transport;
}

TEST(HttpTransportTest, ChunkedPostToThePathAndQueryWithoutTheFragment) {
  // The server listens on plain http at a loopback address, which Send refuses without this scope.
  ScopedAllowPlainHttpToLoopbackForTesting allow;
  LoopbackWinHttpApi winhttp;
  ScopedWinHttpApiForTesting use_stand_in(&winhttp);
  LoopbackHttpServer server;
  // 203 is the highest status Send accepts, and its body becomes the response.
  ASSERT_TRUE(server.Start(203, "the-report-id"));
  std::unique_ptr<HttpTransport> transport = TransportWithBody("hello");
  transport->SetUrl(server.Url("/path?x=1#fragment"));
  transport->SetHeader("Content-Type", "text/plain");
  std::string response;
  EXPECT_TRUE(transport->Send(&response));
  EXPECT_EQ(response, "the-report-id");
  const LoopbackHttpServer::Request& request = server.Wait();
  ASSERT_TRUE(request.received);
  EXPECT_EQ(request.method, "POST");
  // The fragment is cut from the request target; the query stays.
  EXPECT_EQ(request.target, "/path?x=1");
  EXPECT_TRUE(request.chunked);
  // One chunk for the five bytes, then the zero-length chunk that ends the body.
  EXPECT_EQ(request.chunk_sizes, (std::vector<size_t>{5, 0}));
  EXPECT_EQ(request.body, "hello");
  EXPECT_EQ(request.headers.at("content-type"), "text/plain");
  // rfind at position 0 tests for a prefix; the version numbers after it depend on the installed
  // winhttp.dll and kernel32.dll.
  EXPECT_EQ(request.headers.at("user-agent").rfind("Snagwell/0.8.0 WinHTTP", 0), 0u);
}

TEST(HttpTransportTest, AFullBlockIsOneChunkOf8000Hex) {
  ScopedAllowPlainHttpToLoopbackForTesting allow;
  LoopbackWinHttpApi winhttp;
  ScopedWinHttpApiForTesting use_stand_in(&winhttp);
  LoopbackHttpServer server;
  ASSERT_TRUE(server.Start(200, ""));
  const std::string body(40000, 'b');
  std::unique_ptr<HttpTransport> transport = TransportWithBody(body);
  transport->SetUrl(server.Url("/"));
  EXPECT_TRUE(transport->Send(nullptr));
  const LoopbackHttpServer::Request& request = server.Wait();
  // Send pulls 32,768-byte blocks: the first read fills one (0x8000), the second gets the
  // remaining 7,232 bytes, and the empty third read sends the final zero chunk.
  EXPECT_EQ(request.chunk_sizes, (std::vector<size_t>{0x8000, 40000 - 0x8000, 0}));
  EXPECT_EQ(request.body, body);
}

TEST(HttpTransportTest, ContentLengthThatParsesTurnsChunkingOff) {
  ScopedAllowPlainHttpToLoopbackForTesting allow;
  {
    // Through Wine's WinHTTP: the declared length is sent and no chunking.
    LoopbackHttpServer server;
    ASSERT_TRUE(server.Start(200, ""));
    std::unique_ptr<HttpTransport> transport = TransportWithBody("twelve bytes");
    transport->SetUrl(server.Url("/"));
    transport->SetHeader("Content-Length", "12");
    EXPECT_TRUE(transport->Send(nullptr));
    const LoopbackHttpServer::Request& request = server.Wait();
    EXPECT_EQ(request.body, "twelve bytes");
    // A length that parses goes to SendRequest as the total length instead of as a header line,
    // and the server still receives content-length 12.
    EXPECT_FALSE(request.chunked);
    EXPECT_EQ(request.headers.at("content-length"), "12");
  }
  LoopbackWinHttpApi winhttp;
  ScopedWinHttpApiForTesting use_stand_in(&winhttp);
  LoopbackHttpServer server;
  ASSERT_TRUE(server.Start(200, ""));
  std::unique_ptr<HttpTransport> transport = TransportWithBody("twelve bytes");
  transport->SetUrl(server.Url("/"));
  // This value does not parse, so Send drops the header and falls back to chunked framing.
  transport->SetHeader("Content-Length", "twelve");
  EXPECT_TRUE(transport->Send(nullptr));
  const LoopbackHttpServer::Request& request = server.Wait();
  EXPECT_EQ(request.body, "twelve bytes");
  EXPECT_TRUE(request.chunked);
  EXPECT_EQ(request.headers.count("content-length"), 0u);
}

TEST(HttpTransportTest, StatusesAbove203Fail) {
  ScopedAllowPlainHttpToLoopbackForTesting allow;
  // 204 is a success status in HTTP, yet Send accepts only 200 to 203.
  struct Case {
    int status;
    bool success;
  } cases[] = {{200, true}, {203, true}, {204, false}, {404, false}, {500, false}};
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.status);
    // Through Wine's WinHTTP, with a declared length.
    LoopbackHttpServer server;
    ASSERT_TRUE(server.Start(test_case.status, "body"));
    std::unique_ptr<HttpTransport> transport = TransportWithBody("x");
    transport->SetUrl(server.Url("/"));
    transport->SetHeader("Content-Length", "1");
    ScopedLogCapture log;
    std::string response;
    EXPECT_EQ(transport->Send(&response), test_case.success);
    EXPECT_TRUE(server.Wait().received);
    if (test_case.success) {
      EXPECT_EQ(response, "body");
    } else {
      // A rejected status is logged with its number, and the server still saw the request.
      EXPECT_TRUE(log.Contains(kError, "HTTP status " + std::to_string(test_case.status)));
    }
  }
}

TEST(HttpTransportTest, PlainHttpIsRefusedUnlessATestAllowsItToLoopback) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.Start(200, ""));
  {
    ScopedLogCapture log;
    std::unique_ptr<HttpTransport> transport = TransportWithBody("secret dump");
    transport->SetUrl(server.Url("/"));
    // No scope allows plain http here, so Send fails before connecting.
    EXPECT_FALSE(transport->Send(nullptr));
    EXPECT_TRUE(log.Contains(kError, "refusing to send over plain http"));
  }
  EXPECT_FALSE(IsAllowedUploadDestination(false, L"127.0.0.1"));
  EXPECT_TRUE(IsAllowedUploadDestination(true, L"crash.example"));
  {
    ScopedAllowPlainHttpToLoopbackForTesting allow;
    EXPECT_TRUE(IsAllowedUploadDestination(false, L"127.0.0.1"));
    EXPECT_TRUE(IsAllowedUploadDestination(false, L"localhost"));
    EXPECT_FALSE(IsAllowedUploadDestination(false, L"crash.example"));
    // A host that merely begins with a loopback address is still refused.
    EXPECT_FALSE(IsAllowedUploadDestination(false, L"127.0.0.1.example"));
    // Release the server, which still waits for a connection.
    std::unique_ptr<HttpTransport> transport = TransportWithBody("ok");
    transport->SetHeader("Content-Length", "2");
    transport->SetUrl(server.Url("/"));
    EXPECT_TRUE(transport->Send(nullptr));
  }
  // The server's single request is the "ok" one, so the refused Send never reached it.
  EXPECT_EQ(server.Wait().body, "ok");
}

TEST(HttpTransportTest, AClosedPortFails) {
  ScopedAllowPlainHttpToLoopbackForTesting allow;
  std::string url;
  {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.Start(200, ""));
    url = server.Url("/");
    std::unique_ptr<HttpTransport> transport = TransportWithBody("x");
    transport->SetUrl(url);
    transport->SetHeader("Content-Length", "1");
    // A first request shows the URL was live before the server goes away.
    EXPECT_TRUE(transport->Send(nullptr));
  }
  // Nothing listens there any more.
  ScopedLogCapture log;
  std::unique_ptr<HttpTransport> transport = TransportWithBody("x");
  transport->SetUrl(url);
  transport->SetHeader("Content-Length", "1");
  // SetTimeouts applies these five seconds to each of WinHTTP's four waits, bounding how long the
  // failing attempt can take.
  transport->SetTimeout(5);
  EXPECT_FALSE(transport->Send(nullptr));
}

}  // namespace
}  // namespace snagwell

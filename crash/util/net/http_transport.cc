/*
 * Holds the process-wide switch that lets tests send plain http to loopback hosts, and the
 * destination check that reads it.
 */
#include "crash/util/net/http_transport.h"

#include <atomic>

namespace snagwell {

namespace {
std::atomic<bool> g_allow_plain_http_to_loopback{false};
}  // namespace

HttpTransport::HttpTransport() = default;
HttpTransport::~HttpTransport() = default;

bool IsAllowedUploadDestination(bool scheme_is_https, const std::wstring& host) {
  if (scheme_is_https)
    return true;
  if (!g_allow_plain_http_to_loopback)
    return false;
  // Exact matches only, so "127.0.0.1.example" is refused.
  return host == L"127.0.0.1" || host == L"localhost" || host == L"::1" || host == L"[::1]";
}

// exchange keeps the earlier setting, so nested scopes restore it in turn.
ScopedAllowPlainHttpToLoopbackForTesting::ScopedAllowPlainHttpToLoopbackForTesting()
    : previous_(g_allow_plain_http_to_loopback.exchange(true)) {}

ScopedAllowPlainHttpToLoopbackForTesting::~ScopedAllowPlainHttpToLoopbackForTesting() {
  g_allow_plain_http_to_loopback = previous_;
}

}  // namespace snagwell

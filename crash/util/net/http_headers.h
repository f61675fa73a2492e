// File: crash/util/net/http_headers.h
//
// HTTPHeaders: HTTP header names and their values, in name order.

#ifndef CRASH_UTIL_NET_HTTP_HEADERS_H_
#define CRASH_UTIL_NET_HTTP_HEADERS_H_

#include <map>
#include <string>

namespace snagwell {

using HTTPHeaders = std::map<std::string, std::string>;

inline constexpr char kContentType[] = "Content-Type";
inline constexpr char kContentLength[] = "Content-Length";
inline constexpr char kContentEncoding[] = "Content-Encoding";

}  // namespace snagwell

#endif  // CRASH_UTIL_NET_HTTP_HEADERS_H_

// LoopbackHttpServer: a one-request HTTP/1.1 server on 127.0.0.1 over Winsock, run on its own
// thread by a test, that records the request it gets (request line, headers, the body with
// chunked transfer encoding undone and the chunk sizes as announced) and answers with a
// chosen status and body. Also Gunzip, to check a gzip-framed body. Test-only.
//
//   testing_support::LoopbackHttpServer server;
//   ASSERT_TRUE(server.Start(203, "report-id"));
//   ... post to server.Url("/upload") ...
//   const testing_support::LoopbackHttpServer::Request& request = server.Wait();

#ifndef CRASH_TEST_LOOPBACK_HTTP_SERVER_H_
#define CRASH_TEST_LOOPBACK_HTTP_SERVER_H_

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <zlib.h>

namespace testing_support {

class LoopbackHttpServer {
 public:
  struct Request {
    bool received = false;
    std::string method;
    std::string target;                          // Path and query as sent.
    std::map<std::string, std::string> headers;  // Names lower-cased.
    bool chunked = false;
    std::vector<size_t> chunk_sizes;  // As announced, the closing 0 included.
    std::string body;                 // Chunking undone.
  };

  LoopbackHttpServer() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  ~LoopbackHttpServer() {
    Wait();
    if (listener_ != INVALID_SOCKET)
      closesocket(listener_);
    WSACleanup();
  }

  // Listens on an ephemeral port; the thread serves one request (or gives up after 60 s).
  bool Start(int status, const std::string& response_body) {
    status_ = status;
    response_body_ = response_body;
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener_ == INVALID_SOCKET)
      return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return false;
    }
    port_ = ntohs(address.sin_port);
    thread_ = CreateThread(nullptr, 0, &ServeThreadMain, this, 0, nullptr);
    return thread_ != nullptr;
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  uint16_t port() const { return port_; }

  // Waits for the serving thread and gives what it recorded.
  const Request& Wait() {
    if (thread_) {
      WaitForSingleObject(thread_, INFINITE);
      CloseHandle(thread_);
      thread_ = nullptr;
    }
    return request_;
  }

 private:
  static DWORD WINAPI ServeThreadMain(void* self) {
    static_cast<LoopbackHttpServer*>(self)->Serve();
    return 0;
  }

  void Serve() {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener_, &readable);
    timeval timeout = {60, 0};
    if (select(0, &readable, nullptr, nullptr, &timeout) != 1)
      return;
    SOCKET client = accept(listener_, nullptr, nullptr);
    if (client == INVALID_SOCKET)
      return;
    client_ = client;
    DWORD receive_timeout = 30000;
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&receive_timeout),
               sizeof(receive_timeout));
    if (ReadRequest())
      request_.received = true;
    std::string reply = "HTTP/1.1 " + std::to_string(status_) + " Test\r\n";
    const std::string body = status_ == 204 ? std::string() : response_body_;
    if (status_ != 204)
      reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    reply += "Connection: close\r\n\r\n" + body;
    send(client, reply.data(), static_cast<int>(reply.size()), 0);
    shutdown(client, SD_SEND);
    closesocket(client);
  }

  // Reads until `buffer_` holds `needed` more bytes than `position`; false at the end.
  bool Fill(size_t end) {
    char block[65536];
    while (buffer_.size() < end) {
      const int got = recv(client_, block, sizeof(block), 0);
      if (got <= 0)
        return false;
      buffer_.append(block, static_cast<size_t>(got));
    }
    return true;
  }
  // A line ending in CRLF from `*position`, without the CRLF.
  bool Line(size_t* position, std::string* line) {
    size_t end;
    while ((end = buffer_.find("\r\n", *position)) == std::string::npos) {
      if (!Fill(buffer_.size() + 1))
        return false;
    }
    *line = buffer_.substr(*position, end - *position);
    *position = end + 2;
    return true;
  }

  bool ReadRequest() {
    size_t position = 0;
    std::string line;
    if (!Line(&position, &line))
      return false;
    const size_t space = line.find(' ');
    request_.method = line.substr(0, space);
    request_.target = line.substr(space + 1, line.rfind(' ') - space - 1);
    while (Line(&position, &line) && !line.empty()) {
      const size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ')
        ++value;
      request_.headers[name] = line.substr(value);
    }
    const auto encoding = request_.headers.find("transfer-encoding");
    if (encoding != request_.headers.end() && encoding->second == "chunked") {
      request_.chunked = true;
      for (;;) {
        if (!Line(&position, &line))
          return false;
        const size_t size = strtoul(line.c_str(), nullptr, 16);
        request_.chunk_sizes.push_back(size);
        if (!Fill(position + size + 2))
          return false;
        request_.body.append(buffer_, position, size);
        position += size + 2;
        if (size == 0)
          return true;
      }
    }
    const auto length = request_.headers.find("content-length");
    const size_t size =
        length == request_.headers.end() ? 0 : strtoul(length->second.c_str(), nullptr, 10);
    if (!Fill(position + size))
      return false;
    request_.body = buffer_.substr(position, size);
    return true;
  }

  SOCKET listener_ = INVALID_SOCKET;
  SOCKET client_ = INVALID_SOCKET;
  HANDLE thread_ = nullptr;
  uint16_t port_ = 0;
  int status_ = 200;
  std::string response_body_;
  std::string buffer_;
  Request request_;
};

// The data of a gzip stream (header and trailer checked by zlib), or false.
inline bool Gunzip(const std::string& compressed, std::string* data) {
  z_stream stream = {};
  if (inflateInit2(&stream, 15 + 16) != Z_OK)
    return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  data->clear();
  int result;
  do {
    char block[65536];
    stream.next_out = reinterpret_cast<Bytef*>(block);
    stream.avail_out = sizeof(block);
    result = inflate(&stream, Z_NO_FLUSH);
    data->append(block, sizeof(block) - stream.avail_out);
  } while (result == Z_OK);
  inflateEnd(&stream);
  return result == Z_STREAM_END && stream.avail_in == 0;
}

}  // namespace testing_support

#endif  // CRASH_TEST_LOOPBACK_HTTP_SERVER_H_

// File: crash/util/net/http_body.h
//
// HttpBodyStream: a pull-style source of an HTTP request body, read in blocks by the
// transport while it sends, so that no body is ever held whole; and its plain forms: a byte
// string, a file reader, and a composite of several streams in order.
//
//   CompositeBodyStream body(std::move(parts));
//   uint8_t block[32768];
//   FileOperationResult n;
//   while ((n = body.GetBytes(block, sizeof(block))) > 0) Send(block, n);
//   if (n < 0) ...;  // A part failed.
//
// A stream belongs to one thread.

#ifndef CRASH_UTIL_NET_HTTP_BODY_H_
#define CRASH_UTIL_NET_HTTP_BODY_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "crash/util/file/file_reader.h"

namespace snagwell {

class HttpBodyStream {
 public:
  virtual ~HttpBodyStream() = default;
  // Places up to `max_length` bytes at `buffer`: the count (possibly fewer than asked before
  // the end), 0 once the stream has ended, or -1 on an error.
  virtual FileOperationResult GetBytes(uint8_t* buffer, size_t max_length) = 0;
};

// The bytes of a string it owns.
class StringBodyStream final : public HttpBodyStream {
 public:
  explicit StringBodyStream(std::string string) : string_(std::move(string)) {}
  FileOperationResult GetBytes(uint8_t* buffer, size_t max_length) override;

 private:
  std::string string_;
  size_t position_ = 0;
};

// The rest of a file from the borrowed reader's current position; a reader error is passed
// on as -1.
class FileReaderBodyStream final : public HttpBodyStream {
 public:
  explicit FileReaderBodyStream(FileReaderBase* reader) : reader_(reader) {}
  FileOperationResult GetBytes(uint8_t* buffer, size_t max_length) override;

 private:
  FileReaderBase* reader_;
  bool reached_end_ = false;
};

// Its parts one after the other; a part's error ends the call with -1 (bytes already placed
// in that call are lost).
class CompositeBodyStream final : public HttpBodyStream {
 public:
  explicit CompositeBodyStream(std::vector<std::unique_ptr<HttpBodyStream>> parts);
  ~CompositeBodyStream() override;
  FileOperationResult GetBytes(uint8_t* buffer, size_t max_length) override;

 private:
  std::vector<std::unique_ptr<HttpBodyStream>> parts_;
  size_t current_part_ = 0;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_NET_HTTP_BODY_H_

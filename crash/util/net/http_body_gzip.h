// File: crash/util/net/http_body_gzip.h
//
// GzipBodyStream: the gzip-compressed form (deflate inside a gzip header and trailer, zlib's
// default level) of another body stream, compressed as it is read, 4,096 source bytes at a
// time. A zlib failure or a source error is logged and ends the stream in an error state
// (every later read gives -1); a finished stream gives 0 on every later read. One thread.

#ifndef CRASH_UTIL_NET_HTTP_BODY_GZIP_H_
#define CRASH_UTIL_NET_HTTP_BODY_GZIP_H_

#include <stdint.h>

#include <memory>

#include "crash/util/net/http_body.h"

typedef struct z_stream_s z_stream;

namespace snagwell {

class GzipBodyStream final : public HttpBodyStream {
 public:
  explicit GzipBodyStream(std::unique_ptr<HttpBodyStream> source);
  GzipBodyStream(const GzipBodyStream&) = delete;
  GzipBodyStream& operator=(const GzipBodyStream&) = delete;
  ~GzipBodyStream() override;

  FileOperationResult GetBytes(uint8_t* buffer, size_t max_length) override;

 private:
  enum class State { kUninitialized, kOperating, kInputEOF, kFinished, kError };

  // Ends the deflate state after a failure: state error, -1.
  FileOperationResult Fail();

  uint8_t input_[4096];
  std::unique_ptr<HttpBodyStream> source_;
  std::unique_ptr<z_stream> z_stream_;
  State state_ = State::kUninitialized;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_NET_HTTP_BODY_GZIP_H_

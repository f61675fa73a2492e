/*
 * Compresses the source stream into the caller's buffer as it is read. zlib is started on the
 * first read and fed the source in 4,096-byte blocks, switching to Z_FINISH once the source ends.
 * The deflate state is ended on finishing, on failure, or in the destructor.
 */
#include "crash/util/net/http_body_gzip.h"

#include <algorithm>
#include <string>

#include "absl/strings/str_format.h"
#include <zlib.h>

#include "base/logging.h"

namespace snagwell {

namespace {

std::string ZlibErrorText(int error) {
  return absl::StrFormat("%s (%d)", zError(error), error);
}

}  // namespace

GzipBodyStream::GzipBodyStream(std::unique_ptr<HttpBodyStream> source)
    : source_(std::move(source)), z_stream_(std::make_unique<z_stream>()) {}

GzipBodyStream::~GzipBodyStream() {
  // Only these two states hold a deflate state that was started and not yet ended; kFinished and
  // kError have already called deflateEnd.
  if (state_ == State::kOperating || state_ == State::kInputEOF)
    deflateEnd(z_stream_.get());
}

FileOperationResult GzipBodyStream::Fail() {
  const int result = deflateEnd(z_stream_.get());
  if (result != Z_OK)
    LOG(ERROR) << "deflateEnd: " << ZlibErrorText(result);
  state_ = State::kError;
  return -1;
}

FileOperationResult GzipBodyStream::GetBytes(uint8_t* buffer, size_t max_length) {
  if (state_ == State::kError)
    return -1;
  if (state_ == State::kFinished)
    return 0;
  // Setup is deferred to the first read, and Z_NULL for zalloc and zfree selects zlib's default
  // allocator.
  if (state_ == State::kUninitialized) {
    z_stream_->zalloc = Z_NULL;
    z_stream_->zfree = Z_NULL;
    z_stream_->opaque = Z_NULL;
    z_stream_->next_in = Z_NULL;
    z_stream_->avail_in = 0;
    // 15 window bits plus 16: a gzip header and trailer around the deflate data.
    const int result = deflateInit2(z_stream_.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                                    Z_DEFAULT_STRATEGY);
    if (result != Z_OK) {
      LOG(ERROR) << "deflateInit2: " << ZlibErrorText(result);
      state_ = State::kError;
      return -1;
    }
    state_ = State::kOperating;
  }

  z_stream_->next_out = buffer;
  // avail_out is a zlib uInt, so a larger request is clamped. room keeps the starting space so the
  // bytes written can be counted at the end.
  z_stream_->avail_out = static_cast<uInt>(std::min<uint64_t>(max_length, UINT32_MAX));
  const uInt room = z_stream_->avail_out;
  while (state_ != State::kFinished && z_stream_->avail_out > 0) {
    // New source is read only when the last block is used up and the source has not ended. A read
    // of 0 leaves avail_in at 0 for the Z_FINISH calls.
    if (state_ == State::kOperating && z_stream_->avail_in == 0) {
      const FileOperationResult read = source_->GetBytes(input_, sizeof(input_));
      if (read < 0)
        return Fail();
      if (read == 0)
        state_ = State::kInputEOF;
      z_stream_->next_in = input_;
      z_stream_->avail_in = static_cast<uInt>(read);
    }
    const int result = deflate(z_stream_.get(), state_ == State::kInputEOF ? Z_FINISH : Z_NO_FLUSH);
    // Under Z_FINISH, Z_OK means output is still pending, so the loop continues until Z_STREAM_END
    // arrives or the buffer is full.
    if (state_ == State::kInputEOF && result == Z_STREAM_END) {
      const int end = deflateEnd(z_stream_.get());
      if (end != Z_OK) {
        LOG(ERROR) << "deflateEnd: " << ZlibErrorText(end);
        state_ = State::kError;
        return -1;
      }
      state_ = State::kFinished;
    } else if (result != Z_OK) {
      LOG(ERROR) << "deflate: " << ZlibErrorText(result);
      return Fail();
    }
  }
  // The call that finishes the stream returns its last bytes, and only later calls return 0.
  return static_cast<FileOperationResult>(room - z_stream_->avail_out);
}

}  // namespace snagwell

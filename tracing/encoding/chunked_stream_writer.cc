/*
 * Out-of-line parts of ChunkedStreamWriter: adopting a range, fetching the next one from the
 * delegate, the write that spreads bytes across ranges, and the reservation that needs its bytes
 * contiguous.
 */
#include "tracing/encoding/chunked_stream_writer.h"

#include <algorithm>

namespace lumetra {

void ChunkedStreamWriter::Reset(ContiguousMemoryRange range) {
  // Counts the old range's bytes before the pointers move, so written() stays continuous across
  // ranges.
  written_previously_ += static_cast<uint64_t>(write_ptr_ - begin_);
  begin_ = range.begin;
  end_ = range.end;
  write_ptr_ = range.begin;
}

void ChunkedStreamWriter::TakeNewRange() {
  // The delegate sees the old range and write pointer while it is asked.
  const ContiguousMemoryRange range = delegate_->GetNewBuffer();
  Reset(range);
}

void ChunkedStreamWriter::WriteBytesSlow(const uint8_t* data, size_t n) {
  while (n > 0) {
    if (write_ptr_ >= end_)
      TakeNewRange();
    const size_t count = std::min(n, static_cast<size_t>(end_ - write_ptr_));
    memcpy(write_ptr_, data, count);
    write_ptr_ += count;
    data += count;
    n -= count;
  }
}

uint8_t* ChunkedStreamWriter::ReserveBytes(size_t n) {
  // A short tail is abandoned rather than split.
  if (static_cast<size_t>(end_ - write_ptr_) < n)
    TakeNewRange();
  uint8_t* reserved = write_ptr_;
  write_ptr_ += n;
  return reserved;
}

}  // namespace lumetra

// File: tracing/client/trace_packet.h
//
// One packet as it leaves a trace buffer: a list of slices pointing into the buffer (or into
// blocks the packet owns), written out as field 1 of a trace after its preamble.
//
// Thread-safety: none; a packet belongs to one thread at a time.

#ifndef TRACING_CLIENT_TRACE_PACKET_H_
#define TRACING_CLIENT_TRACE_PACKET_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lumetra {

class TracePacket {
 public:
  struct Slice {
    Slice(const void* start, size_t size) : start(start), size(size) {}
    // A slice over bytes it owns.
    static Slice TakeOwnership(std::unique_ptr<uint8_t[]> buffer, size_t size) {
      Slice slice(buffer.get(), size);
      slice.owned = std::move(buffer);
      return slice;
    }
    const void* start;
    size_t size;
    std::unique_ptr<uint8_t[]> owned;
  };

  TracePacket() = default;
  TracePacket(TracePacket&& other) noexcept;
  TracePacket& operator=(TracePacket&& other) noexcept;
  TracePacket(const TracePacket&) = delete;
  TracePacket& operator=(const TracePacket&) = delete;

  void AddSlice(Slice slice);
  void AddSlice(const void* start, size_t size) { AddSlice(Slice(start, size)); }
  void Clear();

  // 0x0A then the packet size as a varint; the bytes live in the packet (2 to 11 of them).
  std::pair<const uint8_t*, size_t> BuildPreamble();
  // The packet's bytes, slices in order.
  void CopyInto(std::string* out) const;

  const std::vector<Slice>& slices() const { return slices_; }
  size_t size() const { return size_; }
  uint32_t attributes() const { return attributes_; }
  void set_attributes(uint32_t attributes) { attributes_ = attributes; }

 private:
  std::vector<Slice> slices_;
  size_t size_ = 0;
  uint32_t attributes_ = 0;
  uint8_t preamble_[16] = {};
};

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACE_PACKET_H_

// File: tracing/core/shared_memory_abi.h
//
// The layout of the buffer a producer and the tracing service share, fixed to the bit: the
// buffer is cut into pages (4 KiB to 64 KiB); each page starts with a 32-bit header word whose
// bits 28-30 give its layout (1, 2, 4, 7 or 14 chunks) and whose bits 2i, 2i+1 hold chunk i's
// state (free, writing, reading, complete). Every state change is one compare-and-swap of the
// header word, so each chunk has exactly one owner. Each chunk starts with an 8-byte header
// (chunk id, writer id, packet count and flags) followed by size-prefixed packet fragments.
//
//   SharedMemoryABI abi(start, size, page_size, SharedMemoryABI::ShmemMode::kDefault);
//   abi.PartitionPage(0, SharedMemoryABI::kPageDiv1);
//   SharedMemoryABI::Chunk chunk = abi.AcquireChunkForWriting(0, 0, header);
//
// Thread-safety: any thread may change chunk states; the header and payload of a chunk belong
// to whoever holds it in the writing or reading state.

#ifndef TRACING_CORE_SHARED_MEMORY_ABI_H_
#define TRACING_CORE_SHARED_MEMORY_ABI_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <limits>
#include <utility>

namespace lumetra {

class SharedMemoryABI {
 public:
  static constexpr size_t kMinPageSize = 4096;
  static constexpr size_t kMaxPageSize = 65536;
  static constexpr size_t kPageHeaderSize = 8;
  static constexpr size_t kChunkHeaderSize = 8;
  static constexpr size_t kChunkAlignment = 4;
  static constexpr size_t kPacketHeaderSize = 4;
  static constexpr int kMaxStateChangeAttempts = 64;
  static constexpr size_t kMaxChunksPerPage = 14;
  static constexpr uint32_t kLayoutShift = 28;
  static constexpr uint32_t kLayoutMask = 0x70000000u;
  static constexpr uint32_t kAllChunksMask = 0x0FFFFFFFu;
  // The packet size value of a fragment given up because no chunk could be had.
  static constexpr uint32_t kPacketSizeDropPacket = 268435455;
  static constexpr size_t kFailedIndex = std::numeric_limits<size_t>::max();

  enum PageLayout : uint32_t {
    kPageNotPartitioned = 0,
    kPageDiv1 = 1,
    kPageDiv2 = 2,
    kPageDiv4 = 3,
    kPageDiv7 = 4,
    kPageDiv14 = 5,
    kPageDivReserved1 = 6,
    kPageDivReserved2 = 7,
    kNumPageLayouts = 8,
  };

  enum ChunkState : uint32_t {
    kChunkFree = 0,
    kChunkBeingWritten = 1,
    kChunkBeingRead = 2,
    kChunkComplete = 3,
  };

  enum class ShmemMode { kDefault = 0, kShmemEmulation = 1 };

  // Flags in bits 10-15 of the chunk header's packets field (here shifted down by 10).
  enum ChunkFlags : uint8_t {
    kFirstPacketContinuesFromPrevChunk = 1 << 0,
    kLastPacketContinuesOnNextChunk = 1 << 1,
    kChunkNeedsPatching = 1 << 2,
  };

  static constexpr uint32_t kNumChunksForLayout[kNumPageLayouts] = {0, 1, 2, 4, 7, 14, 0, 0};

  // The first 8 bytes of every chunk.
  struct ChunkHeader {
    std::atomic<uint32_t> chunk_id;
    std::atomic<uint16_t> writer_id;
    // Bits 0-9: packet fragments begun in the chunk; bits 10-15: ChunkFlags.
    std::atomic<uint16_t> packets;

    uint16_t packet_count() const { return packets.load(std::memory_order_relaxed) & 0x3FF; }
    uint8_t flags() const {
      return static_cast<uint8_t>(packets.load(std::memory_order_relaxed) >> 10);
    }
    void SetFlag(ChunkFlags flag) {
      packets.store(static_cast<uint16_t>(packets.load(std::memory_order_relaxed) | (flag << 10)),
                    std::memory_order_relaxed);
    }
    void ClearFlag(ChunkFlags flag) {
      packets.store(static_cast<uint16_t>(packets.load(std::memory_order_relaxed) & ~(flag << 10)),
                    std::memory_order_relaxed);
    }
  };
  static_assert(sizeof(ChunkHeader) == kChunkHeaderSize, "the chunk header is 8 bytes");

  // A plain copy of a chunk header, as given to AcquireChunkForWriting.
  struct ChunkHeaderValues {
    uint32_t chunk_id = 0;
    uint16_t writer_id = 0;
    uint16_t packets = 0;
  };

  // A handle of one chunk; invalid (null begin or zero size) reports a failure. Movable only.
  class Chunk {
   public:
    Chunk() = default;
    Chunk(uint8_t* begin, uint16_t size, uint8_t chunk_idx);
    Chunk(Chunk&& other) noexcept;
    Chunk& operator=(Chunk&& other) noexcept;
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;

    bool is_valid() const { return begin_ && size_; }
    uint8_t* begin() const { return begin_; }
    uint8_t* end() const { return begin_ + size_; }
    uint16_t size() const { return size_; }
    uint8_t chunk_idx() const { return chunk_idx_; }
    // The payload: what follows the 8-byte header.
    uint8_t* payload_begin() const { return begin_ + kChunkHeaderSize; }
    size_t payload_size() const { return size_ - kChunkHeaderSize; }
    ChunkHeader* header() const { return reinterpret_cast<ChunkHeader*>(begin_); }

   private:
    uint8_t* begin_ = nullptr;
    uint16_t size_ = 0;
    uint8_t chunk_idx_ = 0;
  };

  SharedMemoryABI() = default;
  SharedMemoryABI(uint8_t* start, size_t size, size_t page_size, ShmemMode mode) {
    Initialize(start, size, page_size, mode);
  }
  void Initialize(uint8_t* start, size_t size, size_t page_size, ShmemMode mode);

  uint8_t* start() const { return start_; }
  uint8_t* end() const { return start_ + size_; }
  size_t size() const { return size_; }
  size_t page_size() const { return page_size_; }
  size_t num_pages() const { return num_pages_; }
  bool use_shmem_emulation() const { return use_shmem_emulation_; }
  uint8_t* page_start(size_t page_idx) const { return start_ + page_idx * page_size_; }
  uint16_t GetChunkSizeForLayout(uint32_t layout) const { return chunk_sizes_[layout & 7]; }

  std::atomic<uint32_t>* page_header(size_t page_idx) const {
    return reinterpret_cast<std::atomic<uint32_t>*>(page_start(page_idx));
  }
  uint32_t GetPageHeaderWord(size_t page_idx) const {
    return page_header(page_idx)->load(std::memory_order_acquire);
  }
  static uint32_t GetLayout(uint32_t header_word) {
    return (header_word & kLayoutMask) >> kLayoutShift;
  }
  static uint32_t GetChunkState(uint32_t header_word, size_t chunk_idx) {
    return (header_word >> (chunk_idx * 2)) & 3;
  }
  static uint32_t GetNumChunksForLayout(uint32_t header_word) {
    return kNumChunksForLayout[GetLayout(header_word)];
  }

  // Lays out a free page; false when it was not free. One compare-and-swap, no retry.
  bool PartitionPage(size_t page_idx, PageLayout layout);
  // Bit i set for each free chunk i of a partitioned page (0 for layouts 0, 6, 7).
  uint32_t GetFreeChunks(size_t page_idx) const;

  Chunk AcquireChunkForWriting(size_t page_idx, size_t chunk_idx, const ChunkHeaderValues& header);
  Chunk AcquireChunkForReading(size_t page_idx, size_t chunk_idx);

  // Both return the page index, or kFailedIndex after 64 lost races.
  size_t ReleaseChunkAsComplete(Chunk chunk);
  size_t ReleaseChunkAsFree(Chunk chunk);

  // The chunk at |chunk_idx| for the layout of |header_word|, whatever its state.
  Chunk GetChunkUnchecked(size_t page_idx, uint32_t header_word, size_t chunk_idx) const;
  // (page index, chunk index) of |chunk|.
  std::pair<size_t, size_t> GetPageAndChunkIndex(const Chunk& chunk) const;

 private:
  Chunk TryAcquireChunk(size_t page_idx, size_t chunk_idx, ChunkState desired,
                        const ChunkHeaderValues* header);
  size_t ReleaseChunk(Chunk chunk, ChunkState desired);

  uint8_t* start_ = nullptr;
  size_t size_ = 0;
  size_t page_size_ = 0;
  bool use_shmem_emulation_ = false;
  size_t num_pages_ = 0;
  uint16_t chunk_sizes_[kNumPageLayouts] = {};
};

// The region behind a shared-memory ABI.
class SharedMemory {
 public:
  virtual ~SharedMemory() = default;
  virtual void* start() const = 0;
  virtual size_t size() const = 0;
};

}  // namespace lumetra

#endif  // TRACING_CORE_SHARED_MEMORY_ABI_H_

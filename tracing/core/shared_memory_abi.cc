/*
 * Manages a shared buffer split into pages. The first word of each page packs the page layout and
 * a 2-bit state for each chunk, and chunks change state only by compare-exchange on that word.
 * Initialize must run first, to set the geometry and each layout's chunk size. Writers take a
 * chunk from free to being written and release it as complete. Readers take it from complete to
 * being read and release it as free; in emulation mode, free follows complete directly. When the
 * last chunk of a page is freed, the word returns to 0, which PartitionPage needs before it can
 * give the page a new layout.
 */
#include "tracing/core/shared_memory_abi.h"

#include <windows.h>
#include <string.h>

#include "tracing/base/logging.h"
#include "tracing/base/time.h"

namespace lumetra {
namespace {

// A lost race on a page header word: yield for the first 32 attempts, then sleep 3 to 6 ms.
void WaitBeforeRetry(int attempt) {
  // Later attempts sleep longer: attempt 40 sleeps 4 * 1000 microseconds.
  if (attempt < SharedMemoryABI::kMaxStateChangeAttempts / 2)
    SwitchToThread();
  else
    SleepMicroseconds(static_cast<uint32_t>(attempt / 10) * 1000);
}

}  // namespace

SharedMemoryABI::Chunk::Chunk(uint8_t* begin, uint16_t size, uint8_t chunk_idx)
    : begin_(begin), size_(size), chunk_idx_(chunk_idx) {
  // The chunk must be aligned and non-empty; both failures end the process.
  LUMETRA_CHECK(reinterpret_cast<uintptr_t>(begin) % kChunkAlignment == 0);
  LUMETRA_CHECK(size > 0);
}

SharedMemoryABI::Chunk::Chunk(Chunk&& other) noexcept
    : begin_(other.begin_), size_(other.size_), chunk_idx_(other.chunk_idx_) {
  // The source is left as an empty chunk (null begin, size 0).
  other.begin_ = nullptr;
  other.size_ = 0;
  other.chunk_idx_ = 0;
}

SharedMemoryABI::Chunk& SharedMemoryABI::Chunk::operator=(Chunk&& other) noexcept {
  // Self-move is skipped, so the fields are not cleared on the object itself.
  if (this != &other) {
    begin_ = other.begin_;
    size_ = other.size_;
    chunk_idx_ = other.chunk_idx_;
    other.begin_ = nullptr;
    other.size_ = 0;
    other.chunk_idx_ = 0;
  }
  return *this;
}

void SharedMemoryABI::Initialize(uint8_t* start, size_t size, size_t page_size, ShmemMode mode) {
  start_ = start;
  size_ = size;
  page_size_ = page_size;
  use_shmem_emulation_ = mode == ShmemMode::kShmemEmulation;
  // This guards the division; the check below still rejects a page size of 0.
  num_pages_ = page_size ? size / page_size : 0;
  for (uint32_t layout = 0; layout < kNumPageLayouts; ++layout) {
    const uint32_t chunks = kNumChunksForLayout[layout];
    size_t chunk_size = 0;
    if (chunks && page_size > kPageHeaderSize)
      chunk_size = ((page_size - kPageHeaderSize) / chunks) & ~size_t{3};
    // Chunk sizes are stored as uint16_t, so larger ones are refused before the cast.
    LUMETRA_CHECK(chunk_size <= std::numeric_limits<uint16_t>::max());
    chunk_sizes_[layout] = static_cast<uint16_t>(chunk_size);
  }
  LUMETRA_CHECK(page_size >= kMinPageSize);
  LUMETRA_CHECK(page_size <= kMaxPageSize);
  LUMETRA_CHECK(page_size % kMinPageSize == 0);
  LUMETRA_CHECK(reinterpret_cast<uintptr_t>(start) % kMinPageSize == 0);
  LUMETRA_CHECK(size % page_size == 0);
}

bool SharedMemoryABI::PartitionPage(size_t page_idx, PageLayout layout) {
  uint32_t expected = 0;
  // The layout takes three bits at kLayoutShift. The exchange succeeds only while the word is 0,
  // so if another thread partitions the page first, this returns false and leaves that thread's
  // word in place.
  const uint32_t desired = (static_cast<uint32_t>(layout) & 7) << kLayoutShift;
  return page_header(page_idx)->compare_exchange_strong(expected, desired,
                                                        std::memory_order_acq_rel);
}

uint32_t SharedMemoryABI::GetFreeChunks(size_t page_idx) const {
  // The word is read once, so the mask is a snapshot and may be stale by the time it is used.
  const uint32_t word = GetPageHeaderWord(page_idx);
  const uint32_t chunks = GetNumChunksForLayout(word);
  uint32_t free_chunks = 0;
  // Bit i is set for each free chunk among the layout's chunks.
  for (uint32_t i = 0; i < chunks; ++i) {
    if (GetChunkState(word, i) == kChunkFree)
      free_chunks |= 1u << i;
  }
  return free_chunks;
}

SharedMemoryABI::Chunk SharedMemoryABI::GetChunkUnchecked(size_t page_idx, uint32_t header_word,
                                                          size_t chunk_idx) const {
  const uint32_t layout = GetLayout(header_word);
  const uint16_t chunk_size = chunk_sizes_[layout];
  // There is no state check here: chunk i starts right after the page header, at i * chunk_size.
  uint8_t* begin = page_start(page_idx) + kPageHeaderSize + chunk_idx * chunk_size;
  return Chunk(begin, chunk_size, static_cast<uint8_t>(chunk_idx));
}

SharedMemoryABI::Chunk SharedMemoryABI::TryAcquireChunk(size_t page_idx, size_t chunk_idx,
                                                        ChunkState desired,
                                                        const ChunkHeaderValues* header) {
  // Writing needs a free chunk; reading needs a complete one.
  const uint32_t expected_state = desired == kChunkBeingWritten ? kChunkFree : kChunkComplete;
  std::atomic<uint32_t>* word_ptr = page_header(page_idx);
  for (int attempt = 0; attempt < kMaxStateChangeAttempts; ++attempt) {
    uint32_t word = word_ptr->load(std::memory_order_acquire);
    // An index outside the layout or a chunk in the wrong state returns an empty Chunk at once.
    // Only a lost exchange is retried.
    if (chunk_idx >= GetNumChunksForLayout(word))
      return Chunk();
    if (GetChunkState(word, chunk_idx) != expected_state)
      return Chunk();
    const uint32_t shift = static_cast<uint32_t>(chunk_idx * 2);
    // Clears the chunk's 2-bit field and sets the desired state; for chunk 3, the shift is 6 and
    // the mask is 0xC0.
    const uint32_t next = (word & ~(3u << shift)) | (static_cast<uint32_t>(desired) << shift);
    if (word_ptr->compare_exchange_strong(word, next, std::memory_order_acq_rel)) {
      Chunk chunk = GetChunkUnchecked(page_idx, next, chunk_idx);
      if (header) {
        ChunkHeader* target = chunk.header();
        target->chunk_id.store(header->chunk_id, std::memory_order_relaxed);
        target->writer_id.store(header->writer_id, std::memory_order_relaxed);
        // Packets is stored last with release, after the chunk id and writer id.
        target->packets.store(header->packets, std::memory_order_release);
      }
      return chunk;
    }
    WaitBeforeRetry(attempt);
  }
  // Giving up after kMaxStateChangeAttempts lost races also yields an empty Chunk.
  return Chunk();
}

SharedMemoryABI::Chunk SharedMemoryABI::AcquireChunkForWriting(size_t page_idx, size_t chunk_idx,
                                                               const ChunkHeaderValues& header) {
  return TryAcquireChunk(page_idx, chunk_idx, kChunkBeingWritten, &header);
}

SharedMemoryABI::Chunk SharedMemoryABI::AcquireChunkForReading(size_t page_idx, size_t chunk_idx) {
  return TryAcquireChunk(page_idx, chunk_idx, kChunkBeingRead, nullptr);
}

std::pair<size_t, size_t> SharedMemoryABI::GetPageAndChunkIndex(const Chunk& chunk) const {
  const size_t offset = static_cast<size_t>(chunk.begin() - start_);
  const size_t page_idx = offset / page_size_;
  // For example, with a page size of 4096 and an offset of 8192 + header + 2 * chunk size, the
  // page is 2 and the chunk is 2.
  const size_t chunk_idx = (offset % page_size_ - kPageHeaderSize) / chunk.size();
  return {page_idx, chunk_idx};
}

size_t SharedMemoryABI::ReleaseChunk(Chunk chunk, ChunkState desired) {
  const auto [page_idx, chunk_idx] = GetPageAndChunkIndex(chunk);
  if (desired == kChunkFree)
    memset(chunk.begin(), 0, kChunkHeaderSize);
  std::atomic<uint32_t>* word_ptr = page_header(page_idx);
  for (int attempt = 0; attempt < kMaxStateChangeAttempts; ++attempt) {
    uint32_t word = word_ptr->load(std::memory_order_acquire);
    const size_t page_chunk_size = chunk_sizes_[GetLayout(word)];
    // The chunk's size must match the page's current layout; a mismatch ends the process.
    LUMETRA_CHECK(chunk.size() == page_chunk_size);
    const uint32_t chunk_state = GetChunkState(word, chunk_idx);
    uint32_t expected_chunk_state = kChunkBeingWritten;
    // Freeing needs a chunk being read, or a complete one in emulation mode; any other release
    // needs a chunk being written.
    if (desired == kChunkFree)
      expected_chunk_state = use_shmem_emulation_ ? kChunkComplete : kChunkBeingRead;
    LUMETRA_CHECK(chunk_state == expected_chunk_state);
    const uint32_t shift = static_cast<uint32_t>(chunk_idx * 2);
    uint32_t next = (word & ~(3u << shift)) | (static_cast<uint32_t>(desired) << shift);
    if ((next & kAllChunksMask) == 0)
      next = 0;  // every chunk free: the page is unpartitioned again
    if (word_ptr->compare_exchange_strong(word, next, std::memory_order_acq_rel))
      return page_idx;
    WaitBeforeRetry(attempt);
  }
  // After the attempts run out, kFailedIndex is returned instead of a page index.
  return kFailedIndex;
}

size_t SharedMemoryABI::ReleaseChunkAsComplete(Chunk chunk) {
  return ReleaseChunk(std::move(chunk), kChunkComplete);
}

size_t SharedMemoryABI::ReleaseChunkAsFree(Chunk chunk) {
  return ReleaseChunk(std::move(chunk), kChunkFree);
}

}  // namespace lumetra

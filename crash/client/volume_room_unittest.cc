// The room that copies into new reports may take on a volume, and the copy that stays within
// it: what is granted never reaches into the reserve, not even for copies that claim at once,
// and a copy says how far it got and why it ended.

#include <stdint.h>

#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "crash/client/crash_report_database.h"
#include "crash/minidump/test/minidump_test_util.h"
#include "crash/test/string_file_reader.h"

namespace snagwell {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// A volume whose free space is whatever the test sets.
struct FixedVolume {
  std::optional<uint64_t> free;
  uint64_t reserve = 0;
  VolumeRoom room{[this] { return free; }, [this] { return reserve; }};
};

// A grant is what is free above the reserve, at most what was asked; a volume whose free
// space cannot be told lets the copy go on.
TEST(VolumeRoomTest, GrantsWhatIsFreeAboveTheReserve) {
  struct Case {
    const char* what;
    std::optional<uint64_t> free;
    uint64_t want;
    uint64_t granted;
  } cases[] = {
      {"free space unknown", std::nullopt, kMiB, kMiB},
      {"less free than the reserve", 99, kMiB, 0},
      {"exactly the reserve free", 100, kMiB, 0},
      {"one byte above it", 101, kMiB, 1},
      {"one byte short of the ask", 100 + kMiB - 1, kMiB, kMiB - 1},
      {"exactly the ask above it", 100 + kMiB, kMiB, kMiB},
      {"plenty", 100 + 50 * kMiB, kMiB, kMiB},
      {"an ask of nothing", 100 + kMiB, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FixedVolume volume;
    volume.free = c.free;
    volume.reserve = 100;
    const uint64_t granted = volume.room.Claim(c.want);
    EXPECT_EQ(c.granted, granted);
    volume.room.Release(granted);
  }
}

// Grants not yet given back count as taken: two copies that each ask for the room left get
// it once between them, and what one gives back is there for the next.
TEST(VolumeRoomTest, OutstandingGrantsCountAsTaken) {
  FixedVolume volume;
  volume.reserve = 100;
  volume.free = 100 + 3 * kMiB / 2;
  const uint64_t first = volume.room.Claim(kMiB);
  EXPECT_EQ(kMiB, first);
  const uint64_t second = volume.room.Claim(kMiB);
  EXPECT_EQ(kMiB / 2, second);
  EXPECT_EQ(0u, volume.room.Claim(kMiB));
  volume.room.Release(first);
  EXPECT_EQ(kMiB, volume.room.Claim(kMiB));
}

// Many copies claiming at once from threads: what is granted and not yet given back never
// exceeds the room above the reserve.
// What is held counts in full against every later claim, whatever is free: more held than
// is free leaves claims nothing, and the room is theirs again once released.
TEST(VolumeRoomTest, HeldBytesCountAgainstEveryClaim) {
  FixedVolume volume;
  volume.free = 10 * kMiB;
  volume.reserve = kMiB;
  volume.room.Hold(4 * kMiB);
  EXPECT_EQ(5 * kMiB, volume.room.Claim(8 * kMiB));
  volume.room.Release(5 * kMiB);
  volume.room.Hold(20 * kMiB);
  EXPECT_EQ(0u, volume.room.Claim(kMiB));
  volume.room.Release(20 * kMiB);
  volume.room.Release(4 * kMiB);
  EXPECT_EQ(8 * kMiB, volume.room.Claim(8 * kMiB));
}

TEST(VolumeRoomTest, ConcurrentGrantsNeverReachIntoTheReserve) {
  FixedVolume volume;
  volume.reserve = 4096;
  constexpr uint64_t kRoom = 5 * kMiB;
  volume.free = volume.reserve + kRoom;
  std::atomic<uint64_t> held{0};
  std::atomic<uint64_t> most{0};
  std::vector<std::thread> copies;
  for (int t = 0; t < 8; ++t) {
    copies.emplace_back([&, t] {
      std::minstd_rand random(t + 1);
      for (int i = 0; i < 2000; ++i) {
        const uint64_t granted = volume.room.Claim(1 + random() % (2 * kMiB));
        const uint64_t now = held.fetch_add(granted) + granted;
        uint64_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        held.fetch_sub(granted);
        volume.room.Release(granted);
      }
    });
  }
  for (std::thread& copy : copies)
    copy.join();
  EXPECT_LE(most.load(), kRoom);
  EXPECT_GT(most.load(), 0u);
}

// How a copy ends, and how much it copied, for each way it can end.
TEST(CopyFileContentTest, SaysHowFarItGotAndWhy) {
  struct Case {
    const char* what;
    size_t source;
    uint64_t max_bytes;
    std::optional<uint64_t> room;  // Above the reserve; nullopt: unknown.
    size_t write_limit;
    uint64_t copied;
    CopyEnd end;
  } cases[] = {
      {"the bound reached", 3 * kMiB, 2 * kMiB + 5, std::nullopt, SIZE_MAX, 2 * kMiB + 5,
       CopyEnd::kWhole},
      {"a source of exactly the bound", 2 * kMiB, 2 * kMiB, std::nullopt, SIZE_MAX, 2 * kMiB,
       CopyEnd::kWhole},
      {"the source ends first", kMiB + 7, 2 * kMiB, std::nullopt, SIZE_MAX, kMiB + 7,
       CopyEnd::kSourceEnded},
      {"an empty source, nothing asked", 0, 0, 0, SIZE_MAX, 0, CopyEnd::kWhole},
      {"no room at all", 10, 10, 0, SIZE_MAX, 0, CopyEnd::kNoRoom},
      {"room for part of it", 3 * kMiB, 3 * kMiB, kMiB + 3, SIZE_MAX, kMiB + 3, CopyEnd::kNoRoom},
      {"room for exactly all of it", 3 * kMiB, 3 * kMiB, 3 * kMiB, SIZE_MAX, 3 * kMiB,
       CopyEnd::kWhole},
      {"a write fails", 3 * kMiB, 3 * kMiB, std::nullopt, 2 * kMiB, 2 * kMiB,
       CopyEnd::kWriteFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string source(c.source, '\0');
    for (size_t i = 0; i < source.size(); ++i)
      source[i] = static_cast<char>(i * 7);
    test::StringFileReader reader(source);
    test::StringFileWriter writer;
    writer.FailAfter(c.write_limit);
    FixedVolume volume;
    volume.reserve = 64;
    // The volume's free space goes down by what is written, as a real one's does.
    if (c.room)
      volume.free = 64 + *c.room;
    VolumeRoom room(
        [&]() -> std::optional<uint64_t> {
          if (!volume.free)
            return std::nullopt;
          return *volume.free - writer.data().size();
        },
        [&] { return volume.reserve; });
    const CopyResult result = CopyFileContent(&reader, &writer, c.max_bytes, &room);
    EXPECT_EQ(c.copied, result.copied);
    EXPECT_EQ(static_cast<int>(c.end), static_cast<int>(result.end));
    EXPECT_EQ(source.substr(0, static_cast<size_t>(c.copied)), writer.data());
    // Every grant was given back.
    if (c.room) {
      EXPECT_EQ(*c.room - c.copied, room.Claim(100 * kMiB));
    }
  }
}

// A read that fails ends the copy with what was copied before it.
TEST(CopyFileContentTest, AFailedReadEndsTheCopy) {
  class FailingAfterOnePiece final : public FileReaderBase {
   public:
    FileOperationResult Read(void* buffer, size_t size) override {
      if (reads_++ > 0)
        return -1;
      memset(buffer, 'r', size);
      return static_cast<FileOperationResult>(size);
    }
    FileOffset Seek(FileOffset, int32_t) override { return -1; }

   private:
    int reads_ = 0;
  } reader;
  test::StringFileWriter writer;
  FixedVolume volume;
  const CopyResult result = CopyFileContent(&reader, &writer, 5 * kMiB, &volume.room);
  EXPECT_EQ(kMiB, result.copied);
  EXPECT_EQ(static_cast<int>(CopyEnd::kReadFailed), static_cast<int>(result.end));
  EXPECT_EQ(std::string(kMiB, 'r'), writer.data());
}

}  // namespace
}  // namespace snagwell

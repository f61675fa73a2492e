#include "crash/snapshot/snagwell_info_reader.h"

#include <windows.h>
#include <string.h>

#include "gtest/gtest.h"

#include "crash/util/process/process_memory_win.h"
#include "testing/scoped_log_capture.h"

namespace snagwell {
namespace {

// Records laid out in this process's memory, read through a window over them.
class SnagwellInfoReaderTest : public testing::Test {
 protected:
  static constexpr SnagwellInfo64 kRecord = {
      kSnagwellInfoSignature, 56, 1, 0x4000, 0, 1, 2, 0, 0, 0x1111, 0x2222, 0x3333, 0x4444};

  void SetUp() override {
    ASSERT_TRUE(memory_.Initialize(::GetCurrentProcess()));
    memset(bytes_, 0, sizeof(bytes_));
    record_ = reinterpret_cast<SnagwellInfo64*>(bytes_);
    *record_ = kRecord;
  }

  // The record SetUp lays out, field by field.
  static void ExpectTheSetUpRecord(const SnagwellInfoReader& reader) {
    EXPECT_EQ(TriState::kEnabled, reader.CaptureOnCrash());
    EXPECT_EQ(TriState::kDisabled, reader.ReservedOption());
    EXPECT_EQ(TriState::kUnset, reader.GatherIndirectMemory());
    EXPECT_EQ(0x4000u, reader.IndirectMemoryCap());
    EXPECT_EQ(0x1111u, reader.ExtraMemoryRangesAddress());
    EXPECT_EQ(0x2222u, reader.SimpleAnnotationsAddress());
    EXPECT_EQ(0x3333u, reader.UserDataMinidumpStreamHeadAddress());
    EXPECT_EQ(0x4444u, reader.AnnotationsListAddress());
  }

  bool Read(SnagwellInfoReader* reader, size_t window = sizeof(bytes_)) {
    ProcessMemoryRange range;
    if (!range.Initialize(&memory_, true) || !range.RestrictRange(Address(), window))
      return false;
    return reader->Initialize(&range, Address());
  }
  uint64_t Address() { return reinterpret_cast<uintptr_t>(bytes_); }

  ProcessMemoryWin memory_;
  alignas(8) uint8_t bytes_[128];
  SnagwellInfo64* record_ = nullptr;
};

TEST_F(SnagwellInfoReaderTest, ReadsAFullRecord) {
  SnagwellInfoReader reader;
  ASSERT_TRUE(Read(&reader));
  ExpectTheSetUpRecord(reader);
}

TEST_F(SnagwellInfoReaderTest, AShorterRecordReadsZeroBeyondItsSize) {
  record_->size = 40;
  SnagwellInfoReader reader;
  ASSERT_TRUE(Read(&reader));
  EXPECT_EQ(0x2222u, reader.SimpleAnnotationsAddress());
  EXPECT_EQ(0u, reader.UserDataMinidumpStreamHeadAddress());
  EXPECT_EQ(0u, reader.AnnotationsListAddress());

  // A size that does not reach the version is no record, whatever lies behind it.
  record_->size = 8;
  testing_support::ScopedLogCapture log;
  EXPECT_FALSE(Read(&reader));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "unexpected version 0"));
}

TEST_F(SnagwellInfoReaderTest, ALargerRecordIsReadUpToTheCap) {
  record_->size = 64;
  testing_support::ScopedLogCapture log;
  SnagwellInfoReader reader;
  ASSERT_TRUE(Read(&reader));
  EXPECT_TRUE(log.Contains(base::LOGGING_INFO, "large snagwell info size 64"));
  EXPECT_EQ(0x4444u, reader.AnnotationsListAddress());
}

TEST_F(SnagwellInfoReaderTest, InvalidTriStatesAreUnset) {
  for (uint8_t value : {3, 255}) {
    record_->capture_on_crash = value;
    testing_support::ScopedLogCapture log;
    SnagwellInfoReader reader;
    ASSERT_TRUE(Read(&reader));
    EXPECT_EQ(TriState::kUnset, reader.CaptureOnCrash());
    EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "Unsetting invalid TriState "));
    EXPECT_EQ(1u, log.captured().size());
  }
}

// A record that fails to read leaves the reader with the last one it read. The failing one
// differs from that in every field, so a reader that took any of it in would show.
TEST_F(SnagwellInfoReaderTest, WrongSignatureOrVersionFailsAndKeepsTheOldRecord) {
  struct Case {
    uint32_t signature;
    uint32_t version;
    size_t window;
    const char* error;
  };
  const Case cases[] = {
      {0x12345678, 1, sizeof(bytes_), "invalid signature 0x12345678"},
      {kSnagwellInfoSignature, 2, sizeof(bytes_), "unexpected version 2"},
      // A window of 8 bytes holds the head but not the record.
      {kSnagwellInfoSignature, 1, 8, "read out of range"},
  };
  for (const Case& c : cases) {
    *record_ = kRecord;
    SnagwellInfoReader reader;
    ASSERT_TRUE(Read(&reader));
    *record_ = {c.signature, 56, c.version, 0x8000, 0, 2, 1, 1, 0, 0x5555, 0x6666, 0x7777, 0x8888};
    testing_support::ScopedLogCapture log;
    EXPECT_FALSE(Read(&reader, c.window)) << c.error;
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, c.error));
    SCOPED_TRACE(c.error);
    ExpectTheSetUpRecord(reader);
  }
}

}  // namespace
}  // namespace snagwell

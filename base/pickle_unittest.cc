/*
 * Checks the pickle wire format, the growth rule, read-only views and the attachment defaults. It
 * also drives PickleIterator over hand-built buffers to show that damaged headers, short items and
 * bad lengths make reads fail and move the reader to its end. Buffer puts any size field in front
 * of arbitrary bytes, so a header can disagree with its data. The truncation test fixes the size
 * field for every cut of a valid pickle and checks that each returned span stays inside the
 * buffer.
 */
#include "base/pickle.h"

#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

std::vector<uint8_t> PickleBytes(const Pickle& p) {
  return std::vector<uint8_t>(p.data(), p.data() + p.size());
}

// A serialised buffer: the given payload-size field followed by `rest`.
std::vector<uint8_t> Buffer(uint32_t payload_size, const std::vector<uint8_t>& rest) {
  std::vector<uint8_t> out;
  // Writes the size field least significant byte first.
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<uint8_t>(payload_size >> shift));
  for (uint8_t b : rest)
    out.push_back(b);
  return out;
}

std::string AsString(std::span<const uint8_t> s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

TEST(PickleTest, NewPickleSerialisesToEmptyHeader) {
  Pickle p;
  EXPECT_EQ(PickleBytes(p), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(p.capacity_after_header(), 64u);
  EXPECT_EQ(p.header_size(), 4u);
}

TEST(PickleTest, WireFormatOfIntAndBytes) {
  Pickle p;
  p.WriteInt32(1);
  p.WriteBytes("abc");
  EXPECT_EQ(p.payload_size(), 12u);
  // The 12 payload bytes are the int 1, the length 3, then "abc" and one zero of padding.
  EXPECT_EQ(PickleBytes(p),
            (std::vector<uint8_t>{12, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c', 0}));
}

TEST(PickleTest, BytesArePaddedWithZerosToFourBytes) {
  struct Case {
    std::string data;
    size_t payload;
  } kCases[] = {{"", 4}, {"a", 8}, {"ab", 8}, {"abc", 8}, {"abcd", 8}, {"abcde", 12}};
  for (const Case& c : kCases) {
    Pickle p;
    p.WriteBytes(c.data);
    EXPECT_EQ(p.payload_size(), c.payload) << c.data;
    // Starting at index 4 skips the length prefix, so only data and padding positions past the
    // data are checked.
    for (size_t i = 4 + c.data.size(); i < c.payload; ++i)
      EXPECT_EQ(p.payload()[i], 0) << c.data << " at " << i;
  }
}

TEST(PickleTest, CapacityGrowsByTheDoublingRule) {
  Pickle p;
  for (int i = 0; i < 16; ++i)
    p.WriteInt32(i);
  // Sixteen ints fill the initial 64 bytes exactly; the seventeenth needs 68, and doubling gives
  // 128.
  EXPECT_EQ(p.capacity_after_header(), 64u);
  p.WriteInt32(16);
  EXPECT_EQ(p.capacity_after_header(), 128u);

  std::vector<size_t> capacities;
  while (p.payload_size() < 40000) {
    size_t before = p.capacity_after_header();
    p.WriteInt32(0);
    if (p.capacity_after_header() != before)
      capacities.push_back(p.capacity_after_header());
  }
  // Doubling holds up to 4096. After that each step is the doubled size rounded up to 4096, minus
  // 64: 8128 doubles to 16256, rounds to 16384, and minus 64 gives 16320.
  EXPECT_EQ(capacities,
            (std::vector<size_t>{256, 512, 1024, 2048, 4096, 8128, 16320, 32704, 65472}));
}

TEST(PickleTest, LargeWriteGrowsToWhatIsNeeded) {
  Pickle p;
  std::string big(1000, 'x');
  p.WriteBytes(big);
  // Needed 1004 beats the doubled 128; rounded up to a multiple of 64.
  EXPECT_EQ(p.capacity_after_header(), 1024u);
  PickleIterator it(p);
  std::span<const uint8_t> out;
  ASSERT_TRUE(it.ReadLengthPrefixed(&out));
  EXPECT_EQ(AsString(out), big);
}

TEST(PickleTest, ClaimedBytesAreZeroedAndFilledInPlace) {
  Pickle p;
  p.WriteInt32(1);
  uint8_t* slot = p.ClaimBytes(4);
  // The slot sits after the first int, 4 bytes into the payload.
  EXPECT_EQ(slot, p.payload() + 4);
  EXPECT_EQ((std::vector<uint8_t>(slot, slot + 4)), (std::vector<uint8_t>{0, 0, 0, 0}));
  int32_t later = 42;
  memcpy(slot, &later, 4);
  // The slot is not used after this write, which may reallocate the block.
  p.WriteInt32(3);
  PickleIterator it(p);
  int a, b, c;
  ASSERT_TRUE(it.ReadInt(&a) && it.ReadInt(&b) && it.ReadInt(&c));
  EXPECT_EQ(b, 42);
  EXPECT_EQ(c, 3);
}

TEST(PickleTest, RoundTripOfEveryItemKind) {
  Pickle p;
  p.WriteInt32(-5);
  p.WriteBool(true);
  p.WriteInt64(-1234567890123LL);
  p.WriteBytes("hello");
  p.WriteBool(false);
  // A default string_view is empty, so only a zero length is written.
  p.WriteBytes(std::string_view());
  p.WriteInt32(0x7FFFFFFF);

  PickleIterator it(p);
  int i;
  bool b;
  int64_t l;
  std::span<const uint8_t> s;
  ASSERT_TRUE(it.ReadInt(&i));
  EXPECT_EQ(i, -5);
  ASSERT_TRUE(it.ReadBool(&b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(it.ReadInt64(&l));
  EXPECT_EQ(l, -1234567890123LL);
  ASSERT_TRUE(it.ReadLengthPrefixed(&s));
  EXPECT_EQ(AsString(s), "hello");
  ASSERT_TRUE(it.ReadBool(&b));
  EXPECT_FALSE(b);
  ASSERT_TRUE(it.ReadLengthPrefixed(&s));
  EXPECT_TRUE(s.empty());
  ASSERT_TRUE(it.ReadInt(&i));
  EXPECT_EQ(i, 0x7FFFFFFF);
  EXPECT_EQ(it.RemainingBytes(), 0u);
  // With no bytes left, a read fails.
  EXPECT_FALSE(it.ReadInt(&i));
}

TEST(PickleTest, LengthPrefixedReadPointsIntoBuffer) {
  Pickle p;
  p.WriteBytes("abc");
  PickleIterator it(p);
  std::span<const uint8_t> s;
  ASSERT_TRUE(it.ReadLengthPrefixed(&s));
  // The span aliases the pickle's storage rather than copying it.
  EXPECT_EQ(s.data(), p.payload() + 4);
}

TEST(PickleIteratorTest, HeaderValidation) {
  struct Case {
    const char* name;
    std::vector<uint8_t> buffer;
    bool accepted;
    size_t remaining;
  } kCases[] = {
      {"empty buffer", {}, false, 0},
      {"three bytes", {0, 0, 0}, false, 0},
      {"header only", Buffer(0, {}), true, 0},
      {"payload of 4", Buffer(4, {1, 0, 0, 0}), true, 4},
      {"header of 8", Buffer(4, {0, 0, 0, 0, 1, 0, 0, 0}), true, 4},
      {"header of 6", Buffer(0, {0, 0}), false, 0},
      {"header of 3", Buffer(3, {1, 2}), false, 0},
      {"payload past end", Buffer(8, {1, 0, 0, 0}), false, 0},
      {"huge payload size", Buffer(0xFFFFFFFF, {1, 0, 0, 0}), false, 0},
      {"payload size wraps", Buffer(0xFFFFFFFC, {}), false, 0},
  };
  // In "header of 6", payload size 0 leaves a 6-byte header, which is not a multiple of 4. In
  // "payload size wraps", 0xFFFFFFFC exceeds the 0 bytes after the field, which a check done by
  // addition could miss.
  for (const Case& c : kCases) {
    PickleIterator it(c.buffer);
    EXPECT_EQ(it.RemainingBytes(), c.remaining) << c.name;
    int value;
    // Rejected buffers leave 0 bytes, so ReadInt should succeed exactly where 4 or more remain.
    EXPECT_EQ(it.ReadInt(&value), c.remaining >= 4) << c.name;
    if (c.accepted && c.remaining >= 4) {
      EXPECT_EQ(value, 1) << c.name;
    }
  }
}

TEST(PickleIteratorTest, ShortFixedSizeReadsFailAndExhaustTheReader) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    bool read_int64;  // Else ReadInt.
  } kCases[] = {
      {"int with three left", {1, 2, 3}, false},
      {"int with one left", {1}, false},
      {"int64 with four left", {1, 0, 0, 0}, true},
      {"int64 with seven left", {1, 2, 3, 4, 5, 6, 7}, true},
  };
  for (const Case& c : kCases) {
    std::vector<uint8_t> buffer = Buffer(static_cast<uint32_t>(c.payload.size()), c.payload);
    PickleIterator it(buffer);
    ASSERT_EQ(it.RemainingBytes(), c.payload.size()) << c.name;
    int i;
    int64_t l;
    // Failure must exhaust the reader, not only return false.
    EXPECT_FALSE(c.read_int64 ? it.ReadInt64(&l) : it.ReadInt(&i)) << c.name;
    EXPECT_EQ(it.RemainingBytes(), 0u) << c.name;
    bool b;
    // ReadBool then fails because nothing remains.
    EXPECT_FALSE(it.ReadBool(&b)) << c.name;
  }
}

TEST(PickleIteratorTest, BoolConsumesItsPaddingOnlyAsFarAsThePayloadGoes) {
  struct Case {
    std::vector<uint8_t> payload;
    bool value;
    size_t remaining_after;
  } kCases[] = {
      {{0, 9, 9, 9, 1}, false, 1},
      {{2, 0}, true, 0},
      {{1}, true, 0},
      {{0, 0, 0}, false, 0},
  };
  for (const Case& c : kCases) {
    std::vector<uint8_t> buffer = Buffer(static_cast<uint32_t>(c.payload.size()), c.payload);
    PickleIterator it(buffer);
    // Starting from the opposite value shows that ReadBool wrote the result.
    bool b = !c.value;
    ASSERT_TRUE(it.ReadBool(&b)) << c.payload.size();
    EXPECT_EQ(b, c.value) << c.payload.size();
    EXPECT_EQ(it.RemainingBytes(), c.remaining_after) << c.payload.size();
  }
}

TEST(PickleIteratorTest, BoolOnNothingFailsWithoutTouchingTheResult) {
  std::vector<uint8_t> buffer = Buffer(0, {});
  PickleIterator it(buffer);
  bool b = true;
  EXPECT_FALSE(it.ReadBool(&b));
  // A failed read leaves the output untouched.
  EXPECT_TRUE(b);
  // A default iterator has a null read pointer, and ReadBool must not touch it.
  PickleIterator empty;
  EXPECT_FALSE(empty.ReadBool(&b));
}

TEST(PickleIteratorTest, LengthPrefixedRejectsBadLengths) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
  } kCases[] = {
      {"negative length", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c', 'd'}},
      {"most negative length", {0, 0, 0, 0x80, 'a', 'b', 'c', 'd'}},
      {"length past end", {5, 0, 0, 0, 'a', 'b', 'c', 'd'}},
      {"huge length", {0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b', 'c', 'd'}},
      {"length field cut short", {1, 0, 0}},
      {"padding without data", {4, 0, 0, 0}},
  };
  // 0x80000000 and 0xFFFFFFFF read as negative lengths. 0x7FFFFFFF and 5 exceed the 4 bytes left
  // after the prefix. A length of 4 with nothing after it fails because the data itself must fit.
  for (const Case& c : kCases) {
    std::vector<uint8_t> buffer = Buffer(static_cast<uint32_t>(c.payload.size()), c.payload);
    PickleIterator it(buffer);
    std::span<const uint8_t> s;
    EXPECT_FALSE(it.ReadLengthPrefixed(&s)) << c.name;
    EXPECT_EQ(it.RemainingBytes(), 0u) << c.name;
    int i;
    EXPECT_FALSE(it.ReadInt(&i)) << c.name;
  }
}

TEST(PickleIteratorTest, LengthPrefixedPaddingStopsAtPayloadEnd) {
  // The item's padding is cut off by the end of the payload; the item still reads.
  std::vector<uint8_t> buffer = Buffer(6, {2, 0, 0, 0, 'h', 'i'});
  PickleIterator it(buffer);
  std::span<const uint8_t> s;
  ASSERT_TRUE(it.ReadLengthPrefixed(&s));
  EXPECT_EQ(AsString(s), "hi");
  EXPECT_EQ(it.RemainingBytes(), 0u);

  // Here the padding is present and must be skipped, or the next ReadInt would start inside it.
  std::vector<uint8_t> padded = Buffer(12, {1, 0, 0, 0, 'z', 0, 0, 0, 5, 0, 0, 0});
  PickleIterator it2(padded);
  ASSERT_TRUE(it2.ReadLengthPrefixed(&s));
  EXPECT_EQ(AsString(s), "z");
  int i;
  ASSERT_TRUE(it2.ReadInt(&i));
  EXPECT_EQ(i, 5);
}

TEST(PickleIteratorTest, EveryTruncationOfAValidPickleIsSafe) {
  Pickle p;
  p.WriteInt32(3);
  p.WriteBytes("field-trial");
  p.WriteBool(true);
  p.WriteInt64(99);
  p.WriteBytes(std::string(37, 'q'));
  std::vector<uint8_t> full = PickleBytes(p);
  // Shrink the buffer and fix up the size field, so each cut is a valid header over a
  // shortened payload; every read must stay within it.
  for (size_t payload = 0; payload <= p.payload_size(); ++payload) {
    // The items take 4, 16, 4, 8 and 44 bytes, so the full payload is 76 bytes and cuts of 73 to
    // 76 read every item.
    std::vector<uint8_t> cut(full.begin(), full.begin() + 4 + payload);
    uint32_t size = static_cast<uint32_t>(payload);
    memcpy(cut.data(), &size, 4);
    PickleIterator it(cut);
    int i = 0;
    bool b = false;
    int64_t l = 0;
    std::span<const uint8_t> s;
    bool ok = it.ReadInt(&i) && it.ReadLengthPrefixed(&s) && it.ReadBool(&b) && it.ReadInt64(&l) &&
              it.ReadLengthPrefixed(&s);
    // The last item's 3 bytes of padding may be cut without losing data.
    EXPECT_EQ(ok, payload + 3 >= p.payload_size()) << payload;
    // s holds the last span ReadLengthPrefixed returned, if any, and it must lie inside the cut
    // buffer.
    if (!s.empty()) {
      EXPECT_GE(s.data(), cut.data());
      EXPECT_LE(s.data() + s.size(), cut.data() + cut.size());
    }
  }
}

TEST(PickleTest, ReadOnlyPickleViewsForeignBuffer) {
  Pickle source;
  source.WriteInt32(77);
  std::vector<uint8_t> bytes = PickleBytes(source);
  std::unique_ptr<Pickle> view = Pickle::WithUnownedBuffer(bytes);
  // The view points at the caller's bytes.
  EXPECT_EQ(view->data(), bytes.data());
  EXPECT_EQ(view->size(), bytes.size());
  // A read-only pickle reports no spare capacity.
  EXPECT_EQ(view->capacity_after_header(), 0u);
  PickleIterator it(*view);
  int i;
  ASSERT_TRUE(it.ReadInt(&i));
  EXPECT_EQ(i, 77);

  std::vector<uint8_t> bad = Buffer(100, {1, 2, 3, 4});
  // A payload size of 100 exceeds the 4 bytes that follow, so the view is rejected and empty.
  std::unique_ptr<Pickle> rejected = Pickle::WithUnownedBuffer(bad);
  EXPECT_EQ(rejected->size(), 0u);
  PickleIterator none(*rejected);
  EXPECT_FALSE(none.ReadInt(&i));
}

TEST(PickleTest, BaseClassKeepsNoAttachments) {
  struct Counted : Pickle::Attachment {
    explicit Counted(int* deaths) : deaths(deaths) {}
    ~Counted() override { ++*deaths; }
    int* deaths;
  };
  int deaths = 0;
  Pickle p;
  // The shared_ptr is a temporary, so once AttachObject drops it no reference remains.
  EXPECT_FALSE(p.AttachObject(std::make_shared<Counted>(&deaths)));
  EXPECT_EQ(deaths, 1);  // Dropped, and it held the last reference.
  EXPECT_FALSE(p.HasAttachedObjects());
  PickleIterator it(p);
  std::shared_ptr<Pickle::Attachment> out;
  EXPECT_FALSE(p.ReadAttachedObject(&it, &out));
  // A failed read leaves the output as it was.
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace base

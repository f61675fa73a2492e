/*
 * Checks Message by building every message type from the table, validating headers and parameter
 * blocks on receipt, laying out arrays, round-tripping typed parameters, and serializing and
 * claiming driver objects, then fuzzing mutated messages. Driver objects come from BlobDriver, an
 * in-memory driver whose static registry of live handles lets TearDown show that no handle leaked
 * or was closed twice. A typical test builds a Message, serializes its objects against transport_,
 * copies out the bytes and handles, sometimes mutates them, and hands them to Parse. Parse takes
 * the typed path for a known id and the header-and-objects path otherwise.
 */
#include "ipc/node/message.h"

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "gtest/gtest.h"

#include "ipc/node/large_buffer_cache.h"
#include "ipc/node/message_ids.h"

namespace pexa {
namespace {

// An in-memory driver whose objects are numbered blobs: each serializes to its 4-byte value
// and one handle (itself). It counts live handles and double closes, so a test can prove that
// parsing neither leaks nor closes twice.
struct BlobDriver {
  // Maps each live handle to its blob value. It is static, so it outlives each test and SetUp
  // clears it.
  static std::map<DriverHandle, uint32_t>& live() {
    static std::map<DriverHandle, uint32_t> m;
    return m;
  }
  // Counts closes of handles that are not live, including second closes of the same handle.
  static int& bad_closes() {
    static int n = 0;
    return n;
  }
  // Starts at 100 so blob handles never meet transport_'s handle 1.
  static DriverHandle& next() {
    static DriverHandle n = 100;
    return n;
  }
  static DriverHandle NewBlob(uint32_t value) {
    DriverHandle h = next()++;
    live()[h] = value;
    return h;
  }
  // erase returns 0 for a handle that is unknown or already closed, and that case is what counts
  // as a bad close.
  static Result Close(DriverHandle h, uint32_t, const void*) {
    if (live().erase(h) == 0)
      ++bad_closes();
    return kResultOk;
  }
  // Works as a size query plus a write. With no data buffer or too little room, it reports 4 bytes
  // and 1 handle with kResultResourceExhausted, and the caller retries with buffers that large. A
  // blob whose value is 0xdead always fails, and FailingSerializationIsReported relies on this.
  static Result Serialize(DriverHandle h, DriverHandle, uint32_t, const void*, void* data,
                          size_t* num_bytes, DriverHandle* handles, size_t* num_handles) {
    auto it = live().find(h);
    if (it == live().end() || it->second == 0xdead)
      return kResultInvalidArgument;
    if (data == nullptr || *num_bytes < 4 || *num_handles < 1) {
      *num_bytes = 4;
      *num_handles = 1;
      return kResultResourceExhausted;
    }
    std::memcpy(data, &it->second, 4);
    handles[0] = h;
    return kResultOk;
  }
  // Accepts only 4 bytes and 1 handle whose live value equals those bytes, so a corrupted value
  // byte or a wrong handle fails. The result is the received handle itself, which the new object
  // then owns.
  static Result Deserialize(const void* data, size_t num_bytes, const DriverHandle* handles,
                            size_t num_handles, DriverHandle, uint32_t, const void*,
                            DriverHandle* out) {
    if (num_bytes != 4 || num_handles != 1)
      return kResultInvalidArgument;
    auto it = live().find(handles[0]);
    uint32_t value;
    std::memcpy(&value, data, 4);
    if (it == live().end() || it->second != value)
      return kResultInvalidArgument;
    *out = handles[0];
    return kResultOk;
  }
  static const DriverTable* table() {
    // The struct's own size comes first in the table, ahead of the three entry points.
    static const DriverTable t = {sizeof(DriverTable), Close, Serialize, Deserialize};
    return &t;
  }
};

class MessageTest : public ::testing::Test {
 protected:
  // The registry and counter are static and persist across tests, so every test starts from an
  // empty state.
  void SetUp() override {
    BlobDriver::live().clear();
    BlobDriver::bad_closes() = 0;
  }
  void TearDown() override {
    // Handle 1 was never registered in live(), so transport_ is released rather than left to close
    // it, which Close would count as a bad close.
    transport_.release();
    EXPECT_TRUE(BlobDriver::live().empty()) << "handles leaked";
    EXPECT_EQ(BlobDriver::bad_closes(), 0);
  }
  DriverObject Blob(uint32_t v) {
    return DriverObject(BlobDriver::table(), BlobDriver::NewBlob(v));
  }

  // Serializes `m`, then parses its bytes and handles as a receiver.
  bool RoundTrip(Message& m, Message& out) {
    // Must succeed before the handles exist; until then the message carries objects but no
    // handles.
    EXPECT_TRUE(m.SerializeDriverObjects(transport_));
    std::vector<uint8_t> bytes(m.data(), m.data() + m.size());
    std::vector<DriverHandle> handles(m.handles(), m.handles() + m.num_handles());
    return Parse(bytes, handles, out);
  }
  bool Parse(const std::vector<uint8_t>& bytes, const std::vector<DriverHandle>& handles,
             Message& out) {
    // Byte 2 is the message id, and the lookup needs the full 24-byte header. A shorter message or
    // an unknown id goes through the header-and-objects path only.
    const MessageTypeInfo* type = bytes.size() >= 24 ? FindMessageType(bytes[2]) : nullptr;
    if (type == nullptr) {
      return out.DeserializeHeaderAndObjects(bytes.data(), bytes.size(), handles.data(),
                                             handles.size(), transport_);
    }
    return out.DeserializeFromTransport(*type, bytes.data(), bytes.size(), handles.data(),
                                        handles.size(), transport_);
  }

  // Passed to both serialization and parsing. It is never closed, so BlobDriver ignores it.
  DriverObject transport_{BlobDriver::table(), 1};
};

// Writes in host byte order at byte offset `at`, which must leave 4 bytes in range.
void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  std::memcpy(&b[at], &v, 4);
}

TEST_F(MessageTest, BuiltMessagesHaveTheTableLayoutAndValidate) {
  size_t n;
  const MessageTypeInfo* types = AllMessageTypes(&n);
  ASSERT_EQ(n, 28u);
  for (size_t i = 0; i < n; ++i) {
    Message m(types[i].id);
    // Each built message is the 24-byte header followed by the full parameter block of its latest
    // version.
    EXPECT_EQ(m.size(), 24u + types[i].params_size) << types[i].name;
    EXPECT_EQ(m.data()[0], 24);
    EXPECT_EQ(m.id(), types[i].id);
    EXPECT_EQ(m.params_size(), types[i].params_size);
    // Driver-object fields of a built message are 0, so they name object 0: set them to none.
    Message out;
    std::vector<uint8_t> bytes(m.data(), m.data() + m.size());
    // A field's position in the message is the 24-byte header plus its version's params_offset
    // plus its own offset.
    for (size_t v = 0; v < types[i].num_versions; ++v) {
      const ParamsVersionInfo& ver = types[i].versions[v];
      for (size_t f = 0; f < ver.num_fields; ++f) {
        if (ver.fields[f].kind == FieldKind::kDriverObject)
          PutU32(bytes, 24 + ver.params_offset + ver.fields[f].offset, kNoDriverObject);
      }
    }
    // Sent without handles: with every object field set to none, no object is claimed.
    EXPECT_TRUE(Parse(bytes, {}, out)) << types[i].name;
  }
}

TEST_F(MessageTest, FragmentDescriptorFieldsStartNull) {
  // Type 20 is ParcelTransfer, whose data_fragment lies at params offset 32.
  Message m(20);
  uint64_t buffer_id = 0;
  ASSERT_TRUE(m.ReadParam(32, &buffer_id, 8));
  EXPECT_EQ(buffer_id, ~uint64_t{0});
  EXPECT_EQ(m.ReadParamU32(40, 7), 0u);
}

TEST_F(MessageTest, AllocateArray) {
  // Type 6 is ReferralRejected, which has no arrays, so any array goes after its 16-byte block.
  Message m(6);
  size_t before = m.size();
  // A zero count allocates nothing and returns offset 0, which GetArray then treats as no array.
  EXPECT_EQ(m.AllocateArray(1, 0), 0u);
  EXPECT_EQ(m.size(), before);
  uint32_t at = m.AllocateArray(1, 1);
  EXPECT_EQ(at, before);
  // 8-byte prefix + 1 element = 9 bytes, padded to 16.
  EXPECT_EQ(m.size(), before + 16);
  uint32_t count;
  EXPECT_NE(m.GetArray(at, &count), nullptr);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(m.GetArray(0, &count), nullptr);
}

// An array copied in is written once, not zeroed first: its elements land where they belong
// and the padding up to the next eight bytes is still zero, also in a reused large buffer that
// held other bytes.
TEST_F(MessageTest, CopiedArraysHoldTheirElementsAndZeroPadding) {
  // 5 and 199997 both leave 3 bytes of padding: 8 + 5 rounds up to 16, and 8 + 199997 = 200005
  // rounds up to 200008. The large count needs a buffer from LargeBufferCache.
  for (size_t count : {size_t{5}, size_t{200000} - 3}) {
    SCOPED_TRACE(count);
    LargeBufferCache::Clear();
    {
      // A 256 KiB buffer filled with 0xee goes back to the cache, so the large message reuses
      // memory that is not zero.
      LargeBuffer dirty = LargeBufferCache::Take(256 * 1024);
      std::memset(dirty.bytes.get(), 0xee, dirty.capacity);
      LargeBufferCache::Give(std::move(dirty));
    }
    std::vector<uint8_t> elements(count);
    for (size_t i = 0; i < count; ++i)
      elements[i] = static_cast<uint8_t>(i * 13 + 1);
    Message m(6);
    const size_t before = m.size();
    const uint32_t at = m.AddArray(1, elements.data(), count);
    EXPECT_EQ(at, (before + 7) / 8 * 8);
    ASSERT_EQ(m.size(), at + (8 + count + 7) / 8 * 8);
    for (size_t i = before; i < at; ++i)
      EXPECT_EQ(m.data()[i], 0) << i;
    uint32_t got = 0;
    const uint8_t* array = m.GetArray(at, &got);
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(got, count);
    EXPECT_EQ(std::memcmp(array, elements.data(), count), 0);
    for (size_t i = at + 8 + count; i < m.size(); ++i)
      EXPECT_EQ(m.data()[i], 0) << i;
  }
  LargeBufferCache::Clear();
}

TEST_F(MessageTest, DriverObjectsRoundTrip) {
  // Type 14 is ShareBlockBuffer, whose memory object field lies at params offset 20.
  Message m(14);
  uint32_t index = m.AppendDriverObject(Blob(7));
  m.WriteParam(20, &index, 4);
  // An empty object gets no slot, so the message still carries exactly one object.
  EXPECT_EQ(m.AppendDriverObject(DriverObject()), kNoDriverObject);
  Message out;
  ASSERT_TRUE(RoundTrip(m, out));
  ASSERT_EQ(out.num_driver_objects(), 1u);
  DriverObject o = out.TakeDriverObject(out.ReadParamU32(20));
  EXPECT_TRUE(o.is_valid());
  EXPECT_EQ(BlobDriver::live()[o.handle()], 7u);
  EXPECT_FALSE(out.TakeDriverObject(kNoDriverObject).is_valid());
}

TEST_F(MessageTest, FailingSerializationIsReported) {
  Message m(14);
  // The 0xdead value makes BlobDriver::Serialize fail, and no handles are exported after the
  // failure.
  m.AppendDriverObject(Blob(0xdead));
  EXPECT_FALSE(m.SerializeDriverObjects(transport_));
  EXPECT_EQ(m.num_handles(), 0u);
}

// Header and parameter block cases, each applied to a valid ConnectToBroker.
struct Mutation {
  const char* name;
  void (*apply)(std::vector<uint8_t>&);
  bool valid;
};

TEST_F(MessageTest, HeaderAndParamsChecks) {
  // Bytes 0 and 1 are the header size and header version, and the params size is the first u32
  // after a 24-byte header. In ConnectToBroker the features offset lies at 40 (24 + 16), and
  // header bytes 16 to 19 hold the driver-object array's offset.
  const Mutation kCases[] = {
      {"unchanged", [](std::vector<uint8_t>&) {}, true},
      {"23 bytes", [](std::vector<uint8_t>& b) { b.resize(23); }, false},
      {"version 0, header 32", [](std::vector<uint8_t>& b) { b[0] = 32; }, false},
      {"header 25",
       [](std::vector<uint8_t>& b) {
         b[0] = 25;
         b[1] = 1;
       },
       false},
      {"header 16",
       [](std::vector<uint8_t>& b) {
         b[0] = 16;
         b[1] = 1;
       },
       false},
      {"header beyond length",
       [](std::vector<uint8_t>& b) {
         b[0] = 248;
         b[1] = 1;
       },
       false},
      {"params size 8 (no version 0)", [](std::vector<uint8_t>& b) { PutU32(b, 24, 8); }, false},
      {"params size 16 (version 0 only)", [](std::vector<uint8_t>& b) { PutU32(b, 24, 16); }, true},
      {"params size not a multiple of 8", [](std::vector<uint8_t>& b) { PutU32(b, 24, 20); },
       false},
      {"params beyond the message", [](std::vector<uint8_t>& b) { PutU32(b, 24, 32); }, false},
      {"params block cut", [](std::vector<uint8_t>& b) { b.resize(28); }, false},
      {"feature array outside", [](std::vector<uint8_t>& b) { PutU32(b, 40, 4000); }, false},
      {"feature array too small",
       [](std::vector<uint8_t>& b) {
         b.resize(64, 0);
         PutU32(b, 40, 48);
         PutU32(b, 48, 16);
         PutU32(b, 52, 2);
       },
       false},
      {"object array outside", [](std::vector<uint8_t>& b) { PutU32(b, 16, 4000); }, false},
  };
  for (const Mutation& c : kCases) {
    // Type 1 is ConnectToBroker, built without objects or arrays.
    Message m(1);
    std::vector<uint8_t> b(m.data(), m.data() + m.size());
    c.apply(b);
    Message out;
    EXPECT_EQ(Parse(b, {}, out), c.valid) << c.name;
  }
}

TEST_F(MessageTest, LaterHeaderVersionMovesTheParameters) {
  Message m(1);
  std::vector<uint8_t> b(m.data(), m.data() + 24);
  // Header version 1 with size 32 puts the parameter block at 32 instead of 24.
  b[0] = 32;
  b[1] = 1;
  b.resize(32 + 24, 0);
  PutU32(b, 32, 16);
  Message out;
  EXPECT_TRUE(Parse(b, {}, out));
  EXPECT_EQ(out.params_size(), 16u);
  // Params offset 16 is the features field; it falls outside the 16-byte block and reads back as
  // the default 0.
  EXPECT_EQ(out.ReadParamU32(16, 0), 0u);  // version 1 absent: reads as not sent
}

// Typed parameters: what a sender sets is what the receiver gets, objects and arrays included.
TEST_F(MessageTest, DeclaredParametersRoundTrip) {
  Message m(kIntroduction);
  IntroductionParams sent;
  sent.name = NodeName{0x1122334455667788u, 0x99aabbccddeeff00u};
  sent.link_side.value = 1;
  sent.node_type.value = 1;
  sent.protocol_version = 7;
  sent.transport = AddObject(m, Blob(41));
  sent.buffer = AddObject(m, Blob(42));
  sent.features = AddFeatures(m, 0x8000000000000001u);
  // Comes after AddObject and AddFeatures, because those calls produce the index and offset values
  // stored in `sent`.
  m.SetParams(sent);
  Message out;
  ASSERT_TRUE(RoundTrip(m, out));
  const auto got = out.GetParams<IntroductionParams>();
  EXPECT_EQ(got.name, sent.name);
  EXPECT_EQ(got.link_side.value, 1);
  EXPECT_EQ(got.node_type.value, 1);
  EXPECT_EQ(got.protocol_version, 7u);
  EXPECT_EQ(ReadFeatures(out, got.features), 0x8000000000000001u);
  DriverObject transport = TakeObject(out, got.transport);
  DriverObject buffer = TakeObject(out, got.buffer);
  ASSERT_TRUE(transport.is_valid() && buffer.is_valid());
  EXPECT_EQ(BlobDriver::live()[transport.handle()], 41u);
  EXPECT_EQ(BlobDriver::live()[buffer.handle()], 42u);
  // An empty object travels as "none" and comes back empty.
  Message none(kShareBlockBuffer);
  ShareBlockBufferParams share;
  share.memory = AddObject(none, DriverObject());
  EXPECT_EQ(share.memory.index, kNoDriverObject);
  none.SetParams(share);
  Message none_out;
  ASSERT_TRUE(RoundTrip(none, none_out));
  EXPECT_FALSE(
      TakeObject(none_out, none_out.GetParams<ShareBlockBufferParams>().memory).is_valid());
}

// Fields beyond the params size were not sent, even when the bytes behind the block (an
// array, here) would make them look set.
TEST_F(MessageTest, DeclaredParametersBeyondTheParamsSizeReadAsNotSent) {
  Message m(kConnectToBroker);
  ConnectToBrokerParams sent;
  sent.num_initial_portals = 3;
  sent.features = AddFeatures(m, 1);
  m.SetParams(sent);
  std::vector<uint8_t> b(m.data(), m.data() + m.size());
  // The feature array stays in the bytes, but the block now ends before the field that points at
  // it.
  PutU32(b, 24, 16);  // version 0 only
  Message out;
  ASSERT_TRUE(Parse(b, {}, out));
  const auto got = out.GetParams<ConnectToBrokerParams>();
  EXPECT_EQ(got.num_initial_portals, 3u);
  EXPECT_EQ(got.features.offset, 0u);
  EXPECT_EQ(ReadFeatures(out, got.features), 0u);

  // A later header version moves the block; the typed read follows it.
  std::vector<uint8_t> moved(m.data(), m.data() + 24);
  moved[0] = 32;
  moved[1] = 1;
  moved.resize(32 + 16, 0);
  PutU32(moved, 32, 16);
  // num_initial_portals lies at params offset 12, so it is written at 32 + 12 in the moved block.
  PutU32(moved, 32 + 12, 5);
  Message moved_out;
  ASSERT_TRUE(Parse(moved, {}, moved_out));
  EXPECT_EQ(moved_out.GetParams<ConnectToBrokerParams>().num_initial_portals, 5u);
}

TEST_F(MessageTest, UnknownIdIsAcceptedAfterHeaderChecks) {
  std::vector<uint8_t> b(24, 0);
  b[0] = 24;
  // 200 is not a table id, so Parse takes the header-only path and only the header is checked.
  b[2] = 200;
  Message out;
  EXPECT_TRUE(Parse(b, {}, out));
}

TEST_F(MessageTest, EnumAboveItsMaximumIsInvalid) {
  for (uint8_t side : {0, 1, 2}) {
    Message m(11);
    // Params offset 24 is Introduction's link_side. The object fields at 32 and 36 are set to none
    // so that only the enum decides the result.
    m.WriteParam(24, &side, 1);
    uint32_t none = kNoDriverObject;
    m.WriteParam(32, &none, 4);
    m.WriteParam(36, &none, 4);
    Message out;
    EXPECT_EQ(RoundTrip(m, out), side <= 1) << int{side};
  }
}

TEST_F(MessageTest, DriverObjectClaims) {
  // Introduction has two object fields at 32 and 36; three objects travel.
  struct Case {
    uint32_t a, b;
    bool valid;
  } kCases[] = {{0, 1, true}, {0, 0, false}, {0, 3, false}, {kNoDriverObject, 2, true}};
  for (const Case& c : kCases) {
    Message m(11);
    for (uint32_t v : {1u, 2u, 3u})
      m.AppendDriverObject(Blob(v));
    m.WriteParam(32, &c.a, 4);
    m.WriteParam(36, &c.b, 4);
    Message out;
    EXPECT_EQ(RoundTrip(m, out), c.valid) << c.a << "," << c.b;
  }
}

TEST_F(MessageTest, DriverObjectArrayRangeIsChecked) {
  struct Case {
    uint32_t first, count;
    bool valid;
  } kCases[] = {{0, 2, true}, {1, 1, true}, {1, 2, false}, {0xffffffff, 2, false}};
  for (const Case& c : kCases) {
    // Type 21 is ParcelDriverObjects, whose object range is the first/count pair at params offsets
    // 24 and 28.
    Message m(21);
    DriverObject objs[2] = {Blob(1), Blob(2)};
    m.AppendDriverObjects(objs, 2);
    m.WriteParam(24, &c.first, 4);
    m.WriteParam(28, &c.count, 4);
    Message out;
    EXPECT_EQ(RoundTrip(m, out), c.valid) << c.first << "+" << c.count;
  }
}

TEST_F(MessageTest, OverlappingHandleRangesAreInvalidAndNothingLeaks) {
  Message m(21);
  DriverObject objs[2] = {Blob(1), Blob(2)};
  m.AppendDriverObjects(objs, 2);
  ASSERT_TRUE(m.SerializeDriverObjects(transport_));
  std::vector<uint8_t> b(m.data(), m.data() + m.size());
  uint32_t array;
  // Header bytes 16 to 19 give the offset of the serialized object array, whose entries follow its
  // 8-byte prefix.
  std::memcpy(&array, &b[16], 4);
  uint16_t zero = 0;
  std::memcpy(&b[array + 8 + 8 + 4], &zero, 2);  // second entry's first handle = 0
  std::vector<DriverHandle> h(m.handles(), m.handles() + m.num_handles());
  Message out;
  // Both entries now start at handle 0. The parse must fail, and TearDown still sees every handle
  // closed exactly once.
  EXPECT_FALSE(Parse(b, h, out));
}

TEST_F(MessageTest, UnusedReceivedHandlesAreClosed) {
  Message m(6);
  std::vector<uint8_t> b(m.data(), m.data() + m.size());
  // No object in the message claims these handles, so parsing must close both.
  std::vector<DriverHandle> h = {BlobDriver::NewBlob(5), BlobDriver::NewBlob(6)};
  Message out;
  EXPECT_TRUE(Parse(b, h, out));
  EXPECT_TRUE(BlobDriver::live().empty());
}

TEST_F(MessageTest, NullDataWithCountIsRejected) {
  Message out;
  std::vector<DriverHandle> h = {BlobDriver::NewBlob(5)};
  // A null data pointer with a non-zero size is rejected, and the handle passed along is still
  // closed.
  EXPECT_FALSE(out.DeserializeHeaderAndObjects(nullptr, 24, h.data(), 1, transport_));
  EXPECT_TRUE(BlobDriver::live().empty());
}

TEST_F(MessageTest, RelayedMessageTakesItsRebuiltObjects) {
  Message inner(14);
  uint32_t zero = 0;
  inner.WriteParam(20, &zero, 4);
  DriverObject objects[1] = {Blob(3)};
  Message out;
  ASSERT_TRUE(
      out.DeserializeFromRelay(*FindMessageType(14), inner.data(), inner.size(), objects, 1));
  // The relay path takes objects that are already rebuilt, so index 0 refers to the one object
  // passed in.
  EXPECT_TRUE(out.TakeDriverObject(out.ReadParamU32(20)).is_valid());
  Message bad;
  DriverObject more[1] = {Blob(4)};
  uint32_t two = 2;
  inner.WriteParam(20, &two, 4);
  // Index 2 lies past the single object supplied, so the claim fails.
  EXPECT_FALSE(bad.DeserializeFromRelay(*FindMessageType(14), inner.data(), inner.size(), more, 1));
}

// Mutated messages of every type, with live handles, never crash, never read out of bounds
// (sanitizer-free builds rely on the bounded copies) and never leak or double-close a handle.
TEST_F(MessageTest, FuzzedMessagesAreRejectedOrParsedWithoutLeaks) {
  // The fixed seed makes each failing iteration reproducible by its number.
  std::mt19937 rng(36);
  size_t n;
  const MessageTypeInfo* types = AllMessageTypes(&n);
  for (int iter = 0; iter < 4000; ++iter) {
    const MessageTypeInfo& type = types[rng() % n];
    Message m(type.id);
    int objects = rng() % 4;
    for (int i = 0; i < objects; ++i)
      m.AppendDriverObject(Blob(i + 1));
    // Adds an array of 0 to 3 elements, each 1 to 16 bytes, so array bytes exist for the mutations
    // to hit.
    m.AllocateArray(1 + rng() % 16, rng() % 4);
    ASSERT_TRUE(m.SerializeDriverObjects(transport_));
    std::vector<uint8_t> b(m.data(), m.data() + m.size());
    std::vector<DriverHandle> h(m.handles(), m.handles() + m.num_handles());
    int mutations = 1 + rng() % 6;
    for (int k = 0; k < mutations; ++k) {
      switch (rng() % 5) {
        case 0:
          b[rng() % b.size()] = static_cast<uint8_t>(rng());
          break;
        case 1:
          b[rng() % b.size()] ^= 1u << (rng() % 8);
          break;
        case 2:
          if (b.size() > 1)
            b.resize(rng() % b.size());
          break;
        case 3:
          if (b.size() >= 4)
            PutU32(b, rng() % (b.size() - 3), static_cast<uint32_t>(rng() % 256));
          break;
        case 4:
          if (!h.empty())
            h.pop_back();
          break;
      }
      // Keeps `b` non-empty, so the `rng() % b.size()` calls never take a modulo by zero.
      if (b.empty())
        b.push_back(0);
    }
    // Handles the mutation dropped were never delivered: the sender closes them.
    for (size_t i = h.size(); i < m.num_handles(); ++i)
      BlobDriver::Close(m.handles()[i], 0, nullptr);
    {
      // Scoped so that `out` is destroyed, closing whatever it holds, before the registry is
      // checked.
      Message out;
      Parse(b, h, out);
    }
    ASSERT_TRUE(BlobDriver::live().empty()) << "iteration " << iter;
    ASSERT_EQ(BlobDriver::bad_closes(), 0) << "iteration " << iter;
  }
}

}  // namespace
}  // namespace pexa

/*
 * Tests the generated message classes end to end: parsing merges into existing state,
 * serialization writes exact wire bytes, copies and moves behave as values, nesting is bounded by
 * kMaxMessageNesting, and the host's protoc and a mutation fuzzer agree with what the classes read
 * and write. Small helpers build raw wire bytes by hand (B, AppendVarIntBytes, Wrap,
 * NestedInstructionBytes), so tests can make inputs that the classes themselves would never write.
 * Ids lists the field ids of serialized output to check field order. FullConfig supplies one
 * richly filled config shared by the round-trip, protoc and fuzz tests.
 */
#include "tracing/messages/messages.h"

#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "testing/native_protoc.h"
#include "tracing/encoding/proto_decoder.h"
#include "tracing/encoding/scattered_heap_buffer.h"

namespace lumetra {
namespace {

// Builds a byte string from int literals, each truncated to a char, so tests can spell out wire
// bytes including values above 0x7F.
std::string B(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values)
    bytes.push_back(static_cast<char>(v));
  return bytes;
}

// Feeds a std::string to ParseFromArray and returns its whole-input result unchanged.
template <typename T>
bool Parse(T* message, const std::string& bytes) {
  return message->ParseFromArray(bytes.data(), bytes.size());
}

// The field ids of |bytes| in order.
std::vector<uint32_t> Ids(const std::string& bytes) {
  std::vector<uint32_t> ids;
  ProtoDecoder decoder(bytes);
  // The loop ends once ReadField returns a field that is not valid.
  for (Field f = decoder.ReadField(); f.valid(); f = decoder.ReadField())
    ids.push_back(f.id());
  return ids;
}

TEST(GeneratedMessageTest, EmptyInputKeepsSingularFieldsAndClearsListsAndUnknowns) {
  TraceConfig config;
  config.set_duration_ms(5);
  config.add_buffers()->set_size_kb(10);
  // Field 127 is outside the schema, so it is kept as an unknown field, which the next parse of
  // empty input must drop.
  ASSERT_TRUE(Parse(&config, B({0xF8, 0x07, 0x01})));  // field 127: unknown
  EXPECT_FALSE(config.unknown_fields().empty());
  // Empty input resets lists and unknown fields but leaves singular values and their presence
  // bits, as ParseFromArray promises.
  ASSERT_TRUE(Parse(&config, ""));
  EXPECT_EQ(5u, config.duration_ms());
  EXPECT_TRUE(config.has_duration_ms());
  EXPECT_EQ(0, config.buffers_size());
  EXPECT_TRUE(config.unknown_fields().empty());
}

TEST(GeneratedMessageTest, RepeatedOccurrencesOfSingularAndNestedFields) {
  // duration_ms twice: the last wins. trigger_config twice: the child's singular fields merge
  // and its lists hold only the second occurrence's entries.
  TriggerConfig first;
  first.set_trigger_mode(1);
  first.add_triggers()->set_name("a");
  TriggerConfig second;
  second.set_trigger_timeout_ms(9);
  second.add_triggers()->set_name("b");
  // Raw fields are written in the order appended, so the parser sees duration_ms, trigger_config,
  // duration_ms, trigger_config.
  HeapBufferedProtoMessage msg;
  msg->AppendVarInt(3, uint32_t{1});
  first.Serialize(msg->BeginNestedMessage(17));
  msg->AppendVarInt(3, uint32_t{2});
  second.Serialize(msg->BeginNestedMessage(17));
  TraceConfig config;
  ASSERT_TRUE(Parse(&config, msg.SerializeAsString()));
  EXPECT_EQ(2u, config.duration_ms());
  EXPECT_EQ(1, config.trigger_config().trigger_mode());
  EXPECT_EQ(9u, config.trigger_config().trigger_timeout_ms());
  ASSERT_EQ(1, config.trigger_config().triggers_size());
  EXPECT_EQ("b", config.trigger_config().triggers()[0].name());
}

TEST(GeneratedMessageTest, GapIdsAreUnknownButPresentAndGoLast) {
  HeapBufferedProtoMessage msg;
  msg->AppendVarInt(26, uint32_t{7});  // a gap of the schema
  msg->AppendVarInt(3, uint32_t{100});
  msg->AppendVarInt(60, uint32_t{8});  // above the highest id
  // An empty value is still written back, as the expected ids below show.
  msg->AppendString(46 /* text_pairs */, "");
  TraceConfig config;
  ASSERT_TRUE(Parse(&config, msg.SerializeAsString()));
  // Id 26 lies within the range covered by presence bits, so it reports present; 60 is beyond the
  // highest id and has no bit.
  EXPECT_TRUE(config.has_field(26));
  EXPECT_FALSE(config.has_field(60));
  // Known fields come first in the serializer's order, then unknown ones in the order they were
  // read, so 3 and 46 precede 26 and 60.
  EXPECT_EQ((std::vector<uint32_t>{3, 46, 26, 60}), Ids(config.SerializeAsString()));
}

TEST(GeneratedMessageTest, ScalarWireForms) {
  // A negative int32 is sign-extended to 64 bits on the wire, so -1 takes ten value bytes, whereas
  // zigzag maps -1 to 1 and -2 to 3, one byte each.
  struct Case {
    const char* name;
    void (*fill)(ScalarSample*);
    std::string expected;
  } cases[] = {
      {"int32 -1", [](ScalarSample* s) { s->set_varint32_signed(-1); },
       B({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"uint32 max", [](ScalarSample* s) { s->set_varint32_unsigned(0xFFFFFFFFu); },
       B({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {"sint32 -1", [](ScalarSample* s) { s->set_zigzag32(-1); }, B({0x60, 0x01})},
      {"sint64 -2", [](ScalarSample* s) { s->set_zigzag64(-2); }, B({0x58, 0x03})},
      {"sfixed32 -1", [](ScalarSample* s) { s->set_fixed32_8(-1); },
       B({0x45, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"float 1", [](ScalarSample* s) { s->set_float_value(1.0f); }, B({0x55, 0, 0, 0x80, 0x3F})},
      {"text", [](ScalarSample* s) { s->set_text("ab"); }, B({0x6A, 0x02, 'a', 'b'})},
  };
  // Each case checks the exact bytes written, then that parsing those bytes gives an equal
  // message.
  for (const Case& c : cases) {
    ScalarSample sample;
    c.fill(&sample);
    EXPECT_EQ(c.expected, sample.SerializeAsString()) << c.name;
    ScalarSample back;
    ASSERT_TRUE(Parse(&back, c.expected)) << c.name;
    EXPECT_EQ(sample, back) << c.name;
  }
}

TEST(GeneratedMessageTest, BoolsReadAnyNonZeroAndWriteOne) {
  BuiltinPacketOptions options;
  ASSERT_TRUE(Parse(&options, B({0x08, 0x02})));
  EXPECT_TRUE(options.no_clock_snapshots());
  // The value 2 read from the wire is written back normalized to 1.
  EXPECT_EQ(B({0x08, 0x01}), options.SerializeAsString());
}

TEST(GeneratedMessageTest, MismatchedWireTypesReadAsDeclared) {
  // A varint where a string and a nested message are declared.
  DataSourceConfig config;
  config.set_name("kept?");
  config.mutable_vm_settings()->set_memory_limit_kb(4);
  // Field 1 arrives as a varint, so ReadString clears the name to empty. The varint for field 12
  // does not replace the existing vm_settings child, so memory_limit_kb stays 4.
  ASSERT_TRUE(Parse(&config, B({0x0A - 2, 0x05, 0x60, 0x07})));  // field 1 varint, 12 varint
  EXPECT_EQ("", config.name());
  EXPECT_EQ(4u, config.vm_settings().memory_limit_kb());
}

TEST(GeneratedMessageTest, PackedListsAreAlwaysWritten) {
  TraceWriterStats stats;
  // Both packed lists are written as empty length-delimited fields even with no values.
  EXPECT_EQ(B({0x12, 0x00, 0x1A, 0x00}), stats.SerializeAsString());
  stats.add_chunk_payload_histogram_counts(1);
  // 300 needs two varint bytes, so the packed payload mixes one- and two-byte values.
  stats.add_chunk_payload_histogram_counts(300);
  TraceWriterStats back;
  ASSERT_TRUE(Parse(&back, stats.SerializeAsString()));
  EXPECT_EQ((std::vector<uint64_t>{1, 300}), back.chunk_payload_histogram_counts());
  // A packed payload cut inside a varint fails the parse but keeps what was read.
  TraceWriterStats cut;
  // The payload claims two bytes: the first reads as 1, the second has its continuation bit set
  // with nothing after it.
  EXPECT_FALSE(Parse(&cut, B({0x12, 0x02, 0x01, 0x82})));
  EXPECT_EQ((std::vector<uint64_t>{1}), cut.chunk_payload_histogram_counts());
}

TEST(GeneratedMessageTest, EqualityIgnoresPresenceButNotOrder) {
  TraceConfig a, b;
  // Setting a field to its default value makes it present but does not make the messages unequal.
  a.set_duration_ms(0);
  EXPECT_EQ(a, b);
  a.add_buffers()->set_size_kb(1);
  a.add_buffers()->set_size_kb(2);
  b.add_buffers()->set_size_kb(2);
  b.add_buffers()->set_size_kb(1);
  EXPECT_NE(a, b);
  Trigger nan_a, nan_b;
  nan_a.set_skip_probability(NAN);
  nan_b.set_skip_probability(NAN);
  // NaN values make otherwise identical messages unequal.
  EXPECT_NE(nan_a, nan_b);
}

TEST(GeneratedMessageTest, CopiesAreDeepAndMovesLeaveDefaultChildren) {
  DataSourceDescriptor descriptor;
  descriptor.set_name("track_event");
  descriptor.mutable_patch_program()->add_instructions()->set_abort_level(3);
  DataSourceDescriptor copy = descriptor;
  // OwnedMessage's copy constructor clones the child, so adding to the copy must leave the
  // original's list at one instruction.
  copy.mutable_patch_program()->add_instructions();
  EXPECT_EQ(1, descriptor.patch_program().instructions_size());
  DataSourceDescriptor moved = std::move(descriptor);
  EXPECT_EQ(1, moved.patch_program().instructions_size());
  // The moved-from descriptor holds the fresh default child that OwnedMessage's move leaves
  // behind, and an empty name.
  EXPECT_EQ(0, descriptor.patch_program().instructions_size());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ("", descriptor.name());                              // NOLINT(bugprone-use-after-move)
  // OwnedMessage guards self-assignment, so the child is neither cleared nor replaced.
  descriptor = descriptor;                                       // self-assignment keeps it
  EXPECT_EQ(0, descriptor.patch_program().instructions_size());
}

TEST(GeneratedMessageTest, DefaultTraceConfigWritesNothing) {
  TraceConfig config;
  EXPECT_TRUE(config.SerializeAsString().empty());
  // An absent nested field still reads through to a default child, since OwnedMessage never holds
  // null.
  EXPECT_FALSE(config.has_trigger_config());
  EXPECT_EQ(0, config.trigger_config().trigger_mode());
}

TEST(GeneratedMessageTest, SerializerOrdersDifferFromIdOrder) {
  TriggerConfig trigger;
  trigger.add_triggers()->set_name("t");
  trigger.set_use_clone_snapshot_if_available(true);
  // Serializers write in a fixed order of their own, not by ascending id, so readers cannot assume
  // sorted input.
  EXPECT_EQ((std::vector<uint32_t>{5, 2}), Ids(trigger.SerializeAsString()));
  ReportTarget report;
  report.set_flag_4(true);
  report.set_flag_5(true);
  EXPECT_EQ((std::vector<uint32_t>{5, 4}), Ids(report.SerializeAsString()));
  TrackEventConfig track_event;
  track_event.set_flag_9(true);
  track_event.set_value_10(3);
  EXPECT_EQ((std::vector<uint32_t>{10, 9}), Ids(track_event.SerializeAsString()));
}

TEST(GeneratedMessageTest, PresenceMarkersKeepTheirFieldAsIs) {
  PresenceMarker marker;
  EXPECT_TRUE(marker.SerializeAsString().empty());
  const std::string field = B({0x0A, 0x02, 0x08, 0x01});
  ASSERT_TRUE(Parse(&marker, field));
  EXPECT_TRUE(marker.has_present());
  // The marker's field bytes are kept and written back unchanged rather than re-encoded.
  EXPECT_EQ(field, marker.SerializeAsString());
}

TEST(GeneratedMessageTest, InterceptorDescriptorBitsStopAtItsHighestId) {
  InterceptorDescriptor descriptor;
  ASSERT_TRUE(Parse(&descriptor, B({0x10, 0x01})));
  // The presence bits cover only ids up to the descriptor's highest, so field 2 lands only in
  // unknown_fields, byte for byte.
  EXPECT_FALSE(descriptor.has_field(2));
  EXPECT_EQ(B({0x10, 0x01}), descriptor.unknown_fields());
}

TEST(GeneratedMessageTest, DataSourceConfigWideIdsAndRawFields) {
  HeapBufferedProtoMessage msg;
  // The payload holds a zero byte, so its length is passed explicitly rather than taken from a C
  // string.
  msg->AppendString(120, std::string("\x00\xFF raw", 6));
  ProtoMessage* self_test = msg->BeginNestedMessage(1001);
  self_test->AppendVarInt(1, uint32_t{4});
  // 1002 has no presence bit but must still round-trip as an unknown field after 1001.
  msg->AppendVarInt(1002, uint32_t{1});
  DataSourceConfig config;
  ASSERT_TRUE(Parse(&config, msg.SerializeAsString()));
  EXPECT_EQ(std::string("\x00\xFF raw", 6), config.raw_config_120());
  EXPECT_TRUE(config.has_self_test());
  EXPECT_EQ(4u, config.self_test().value_1());
  EXPECT_FALSE(config.has_field(1002));
  EXPECT_EQ((std::vector<uint32_t>{120, 1001, 1002}), Ids(config.SerializeAsString()));
  // An empty track-event config parses into empty lists.
  TrackEventConfig track_event;
  // track_event_config was never set here, so parsing its empty contents must succeed and give
  // empty lists.
  EXPECT_TRUE(track_event.ParseFromArray(config.track_event_config().data(),
                                         config.track_event_config().size()));
  EXPECT_EQ(0, track_event.enabled_categories_size());
}

TEST(GeneratedMessageTest, RecursiveInstructionsSurviveEveryOperation) {
  PatchProgram program;
  PatchInstruction* level = program.add_instructions();
  // Fifty levels stay well under kMaxMessageNesting, so parse, compare, copy and re-serialize all
  // succeed.
  for (int depth = 0; depth < 50; ++depth) {
    level->mutable_select()->add_path()->set_field_id(static_cast<uint32_t>(depth + 1));
    level = level->add_nested();
  }
  level->mutable_del();
  const std::string bytes = program.SerializeAsString();
  PatchProgram parsed;
  ASSERT_TRUE(Parse(&parsed, bytes));
  EXPECT_EQ(program, parsed);
  PatchProgram copy = parsed;
  // The copy must serialize to the same bytes, showing the deep copy kept every level.
  EXPECT_EQ(bytes, copy.SerializeAsString());
}

// Writes |value| as a base-128 varint, low seven bits first, with the top bit set on every byte
// but the last. For example, 300 becomes 0xAC 0x02, and the do-while makes 0 a single zero byte.
void AppendVarIntBytes(uint64_t value, std::string* out) {
  do {
    out->push_back(static_cast<char>((value & 0x7F) | (value >= 0x80 ? 0x80 : 0)));
    value >>= 7;
  } while (value);
}

// Counts the bytes AppendVarIntBytes would write: 127 needs 1, 128 needs 2, 300 needs 2.
size_t VarIntSize(uint64_t value) {
  size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// The bytes of a PatchInstruction with |levels| levels of `nested` instructions below it, the
// innermost carrying only an abort level. Built without recursion, so any depth can be had.
std::string NestedInstructionBytes(int levels) {
  const std::string innermost = B({0x30, 0x01});  // abort_level = 1
  // sizes[i] is the byte length of the instruction at level i; the innermost is at index |levels|.
  std::vector<size_t> sizes(static_cast<size_t>(levels) + 1);
  sizes[static_cast<size_t>(levels)] = innermost.size();
  // Working outward, each level adds a one-byte tag and the varint of its child's length. With
  // levels = 1, sizes[1] = 2 and sizes[0] = 1 + 1 + 2 = 4.
  for (int level = levels - 1; level >= 0; --level) {
    const size_t inner = sizes[static_cast<size_t>(level) + 1];
    sizes[static_cast<size_t>(level)] = 1 + VarIntSize(inner) + inner;
  }
  std::string bytes;
  bytes.reserve(sizes[0]);
  // Each level's child is the whole rest of the bytes, so writing every level's tag and length
  // first and the innermost last yields correctly nested bytes without recursion.
  for (int level = 0; level < levels; ++level) {
    bytes.push_back(0x3A);  // field 7, length-delimited
    AppendVarIntBytes(sizes[static_cast<size_t>(level) + 1], &bytes);
  }
  return bytes + innermost;
}

// |payload| as the length-delimited field |id|.
std::string Wrap(uint32_t id, const std::string& payload) {
  std::string bytes;
  // The tag is the field id shifted left three bits with wire type 2 (length-delimited) in the low
  // bits.
  AppendVarIntBytes(uint64_t{id} << 3 | 2, &bytes);
  AppendVarIntBytes(payload.size(), &bytes);
  return bytes + payload;
}

// Parses |bytes| as a T, then checks that whatever was read survives copying, serializing and
// reading back.
template <typename T>
bool ParseAndRoundTrip(const std::string& bytes) {
  T message;
  const bool whole = Parse(&message, bytes);
  // Copy, serialize the copy and parse it again: whatever a partial parse kept must survive both.
  T copy = message;
  EXPECT_EQ(message, copy);
  T again;
  EXPECT_TRUE(Parse(&again, copy.SerializeAsString()));
  EXPECT_EQ(message, again);
  // Returns only the first parse's result; the round-trip checks report through EXPECT.
  return whole;
}

// Every message that holds the recursive PatchInstruction, with the levels above the
// outermost instruction.
struct EnclosingMessage {
  const char* name;
  // Counts the messages wrapped around the outermost instruction, each of which uses up one level
  // of the nesting budget.
  int levels_above;
  std::string (*wrap)(const std::string& instruction);
  bool (*parse)(const std::string& bytes);
};
// Each wrap goes through the field ids by which that enclosing message reaches PatchInstruction,
// outermost id first.
const EnclosingMessage kEnclosingMessages[] = {
    {"PatchInstruction", 0, [](const std::string& i) { return i; },
     ParseAndRoundTrip<PatchInstruction>},
    {"PatchProgram", 1, [](const std::string& i) { return Wrap(2, i); },
     ParseAndRoundTrip<PatchProgram>},
    {"DataSourceDescriptor", 2, [](const std::string& i) { return Wrap(10, Wrap(2, i)); },
     ParseAndRoundTrip<DataSourceDescriptor>},
    {"ServiceStateDataSource", 3,
     [](const std::string& i) { return Wrap(1, Wrap(10, Wrap(2, i))); },
     ParseAndRoundTrip<ServiceStateDataSource>},
    {"ServiceState", 4, [](const std::string& i) { return Wrap(2, Wrap(1, Wrap(10, Wrap(2, i)))); },
     ParseAndRoundTrip<ServiceState>},
};

TEST(GeneratedMessageTest, NestingUpToTheLimitParsesAndRoundTrips) {
  for (const EnclosingMessage& message : kEnclosingMessages) {
    SCOPED_TRACE(message.name);
    // The innermost instruction then sits exactly kMaxMessageNesting levels below the outermost
    // message, the deepest input that may still parse.
    const int levels = kMaxMessageNesting - message.levels_above;
    EXPECT_TRUE(message.parse(message.wrap(NestedInstructionBytes(levels))));
  }
}

// Input nested past the limit, however deep, fails the parse of the outermost message instead
// of exhausting the stack, and leaves it empty.
TEST(GeneratedMessageTest, NestingPastTheLimitFailsTheWholeParse) {
  for (const EnclosingMessage& message : kEnclosingMessages) {
    // One level past the limit, plus far deeper inputs that must fail the same way.
    for (int levels : {kMaxMessageNesting - message.levels_above + 1, 10000, 100000}) {
      SCOPED_TRACE(testing::Message() << message.name << " with " << levels << " levels");
      EXPECT_FALSE(message.parse(message.wrap(NestedInstructionBytes(levels))));
    }
  }
  PatchProgram program;
  program.set_value_1(7);
  // A too-deep parse also discards value_1, which was set before it, leaving a message equal to a
  // default one.
  EXPECT_FALSE(Parse(&program, Wrap(2, NestedInstructionBytes(100000))));
  EXPECT_EQ(PatchProgram(), program);
}

// A config with a value in every kind of field, for the round trips below.
TraceConfig FullConfig() {
  TraceConfig config;
  BufferSpec* buffer = config.add_buffers();
  buffer->set_size_kb(4096);
  buffer->set_fill_policy(2);
  buffer->set_clear_on_clone(true);
  buffer->set_name("main");
  DataSourceEntry* entry = config.add_data_sources();
  entry->mutable_config()->set_name("track_event");
  entry->mutable_config()->set_target_buffer(0);
  // A negative value checks the sign-extended int32 encoding inside a nested message.
  entry->mutable_config()->set_buffer_exhausted_policy(-1);
  entry->mutable_config()->mutable_interceptor()->mutable_options()->set_value_1(2);
  entry->mutable_config()->mutable_self_test()->mutable_scalars()->set_zigzag64(-5);
  entry->mutable_config()->mutable_self_test()->mutable_scalars()->set_double_value(2.5);
  entry->mutable_config()->mutable_self_test()->mutable_scalars()->set_fixed64_6(-9);
  entry->add_producer_name_filter("browser");
  config.mutable_builtin_packets()->set_snapshot_interval_ms(500);
  config.set_duration_ms(10000);
  config.set_unique_session_name("session");
  config.mutable_trigger_config()->set_trigger_mode(2);
  Trigger* trigger = config.mutable_trigger_config()->add_triggers();
  trigger->set_name("stop");
  trigger->set_skip_probability(0.25);
  config.set_trace_uuid_high(0x8000000000000001ull);
  config.mutable_packet_filter()->mutable_string_rules()->add_rules()->add_semantic_types(3);
  config.add_semaphores()->set_max_other_sessions(2);
  config.add_text_list_18("x");
  config.set_file_sync_mode(2);
  return config;
}

TEST(GeneratedMessageTest, FullConfigRoundTrips) {
  const TraceConfig config = FullConfig();
  TraceConfig parsed;
  ASSERT_TRUE(Parse(&parsed, config.SerializeAsString()));
  EXPECT_EQ(config, parsed);
  // Comparing bytes as well as messages also checks that the serialization order is stable across
  // a round trip.
  EXPECT_EQ(config.SerializeAsString(), parsed.SerializeAsString());
}

// The host's protoc, given a .proto of the same schema, reads our bytes with the right names
// and types and writes them back as bytes our classes read to an equal message.
TEST(GeneratedMessageTest, ProtocAgreesOnNamesAndTypes) {
  const TraceConfig config = FullConfig();
  const std::string proto(BRELTO_MESSAGES_CHECK_PROTO);
  const size_t slash = proto.find_last_of('/');
  // protoc gets the schema's directory as an include path and the file name relative to it.
  const std::string include = "-I" + proto.substr(0, slash) + " " + proto.substr(slash + 1);
  std::string text;
  // Decoding with protoc checks that field numbers, names and scalar types match ours, including
  // the signed zigzag, fixed and int32 values and the double.
  ASSERT_TRUE(testing_support::RunProtoc("--decode=lumetra_check.TraceConfig " + include,
                                         config.SerializeAsString(), &text))
      << text;
  EXPECT_NE(std::string::npos, text.find("unique_session_name: \"session\""));
  EXPECT_NE(std::string::npos, text.find("zigzag64: -5"));
  EXPECT_NE(std::string::npos, text.find("fixed64_6: -9"));
  EXPECT_NE(std::string::npos, text.find("buffer_exhausted_policy: -1"));
  EXPECT_NE(std::string::npos, text.find("skip_probability: 0.25"));
  std::string bytes;
  // Re-encoding the text gives protoc's own byte layout, which our parser must read into an equal
  // config.
  ASSERT_TRUE(
      testing_support::RunProtoc("--encode=lumetra_check.TraceConfig " + include, text, &bytes))
      << bytes;
  TraceConfig back;
  ASSERT_TRUE(Parse(&back, bytes));
  EXPECT_EQ(config, back);
}

TEST(GeneratedMessageFuzzTest, MutatedConfigsNeverCrashTheParser) {
  const std::string seed = FullConfig().SerializeAsString();
  // A fixed seed makes every run apply the same mutations, so a failing round can be reproduced by
  // its number.
  std::mt19937 random(77);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes = seed;
    const int mutations = 1 + static_cast<int>(random() % 4);
    for (int m = 0; m < mutations; ++m) {
      // Each mutation either overwrites one byte with a random value or truncates to a random
      // length, possibly zero.
      if (random() % 2 && !bytes.empty())
        bytes[random() % bytes.size()] = static_cast<char>(random());
      else
        bytes.resize(random() % (bytes.size() + 1));
    }
    TraceConfig config;
    // The result is ignored, since mutated input may fail, but whatever was kept must still
    // serialize and read back equal.
    config.ParseFromArray(bytes.data(), bytes.size());
    TraceConfig again;
    // Whatever was read serializes and reads back to the same message.
    ASSERT_TRUE(Parse(&again, config.SerializeAsString())) << round;
    ASSERT_EQ(config, again) << round;
  }
}

}  // namespace
}  // namespace lumetra

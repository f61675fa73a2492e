/*
 * Tests MessageFilter and ConfigureTraceFilter on hand-built messages from the VarIntField,
 * BytesField and Fixed32Field helpers, with one two-message bytecode loaded by the fixture.
 * Readable cases compare the output's protoc --decode_raw text, and the rest compare exact bytes.
 * Covered are which fields are kept, minimal re-encoding and back-filled nested lengths, sliced
 * input, malformed and oversized input, root selection, field-usage counts, and the configuration
 * path's string rules, preferred bytecode and refusals.
 */
#include "tracing/filtering/message_filter.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "testing/native_protoc.h"
#include "tracing/filtering/test/filter_bytecode_builder.h"
#include "tracing/messages/messages.h"
#include "tracing/vm/test/patch_program_builder.h"

namespace lumetra {
namespace filter_test {
namespace {

using vm_test::BytesField;
using vm_test::Fixed32Field;
using vm_test::VarIntField;

std::string FilteredText(const std::string& bytes) {
  std::string text;
  // A failed protoc run records a test failure carrying protoc's output.
  EXPECT_TRUE(::testing_support::RunProtoc("--decode_raw", bytes, &text)) << text;
  return text;
}

// Message 0: 1 simple, 2 and 6 nested (message 1), 3 a string, 5 a string of semantic type 3.
// Message 1: 1 simple, 2 nested (itself), 3 a string, 300 simple.
std::string FilterTestBytecode() {
  FilterBytecodeBuilder b;
  b.Simple(1).Nested(2, 1).String(3).TypedString(5, 3).Nested(6, 1).EndMessage();
  b.Simple(1).Nested(2, 1).String(3).Simple(300).EndMessage();
  return b.Build();
}

class MessageFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bytecode = FilterTestBytecode();
    ASSERT_TRUE(filter_.LoadBytecode(bytecode.data(), bytecode.size(), nullptr, 0));
  }
  // Without |error| any error fails the test; with it the flag goes to the caller. The output is
  // copied out of the filter's buffer.
  std::string Filter(const std::string& input, bool* error = nullptr) {
    FilteredOutput out = filter_.FilterMessage(input.data(), input.size());
    if (error)
      *error = out.error;
    else
      EXPECT_FALSE(out.error);
    return std::string(reinterpret_cast<const char*>(out.data.get()), out.size);
  }

  MessageFilter filter_;
};

// The output is the input minus exactly the fields the bytecode drops, as the host's protoc
// reads both.
TEST_F(MessageFilterTest, OutputIsTheInputMinusTheDroppedFields) {
  struct Case {
    const char* what;
    std::string input;
    const char* expected;
  };
  // In the nested case field 4 is dropped and 300 kept inside message 1, whose own field 2 is
  // message 1 again, where field 9 is dropped. In the emptied case field 6 is entered and left
  // with length 0. Tag 0 with value 5 yields no token.
  const Case cases[] = {
      {"scalars", VarIntField(1, 150) + Fixed32Field(1, 7), "1: 150\n1: 0x00000007\n"},
      {"dropped fields",
       VarIntField(4, 1) + BytesField(4, "gone") + VarIntField(1, 2) + BytesField(7, "unknown") +
           Fixed32Field(9, 1),
       "1: 2\n"},
      {"nested",
       BytesField(2, VarIntField(1, 5) + VarIntField(4, 9) + VarIntField(300, 1) +
                         BytesField(2, VarIntField(1, 1) + BytesField(9, "x"))),
       "2 {\n  1: 5\n  300: 1\n  2 {\n    1: 1\n  }\n}\n"},
      {"strings pass unchanged without rules", BytesField(3, "hello") + BytesField(5, "typed"),
       "3: \"hello\"\n5: \"typed\"\n"},
      {"empty nested message", BytesField(2, std::string()), "2: \"\"\n"},
      {"nested message emptied by the filter", BytesField(6, VarIntField(9, 1)) + VarIntField(1, 3),
       "6: \"\"\n1: 3\n"},
      {"field id 0 is dropped", std::string("\x00\x05", 2) + VarIntField(1, 1), "1: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, FilteredText(Filter(c.input)));
  }
}

// Kept tags, values and lengths come out minimal; a nested length keeps the width the input
// gave it, filled with the filtered size.
TEST_F(MessageFilterTest, EncodingIsMinimalAndLengthsAreBackFilled) {
  // Tag 0x08 as 88 00, value 1 as 81 80 00.
  EXPECT_EQ(std::string("\x08\x01", 2), Filter(std::string("\x88\x00\x81\x80\x00", 5)));
  // A nested message of 200 input bytes whose filtered content is 5 bytes.
  const std::string inner =
      VarIntField(1, 7) + VarIntField(300, 1) + BytesField(9, std::string(192, 'x'));
  // 200 takes two varint bytes, so the 5 filtered bytes are back-filled as 0x85 0x00.
  ASSERT_EQ(200u, inner.size());
  const std::string out = Filter(BytesField(2, inner));
  EXPECT_EQ(std::string("\x12\x85\x00", 3) + VarIntField(1, 7) + VarIntField(300, 1), out);
  // A redundantly wide input length is written minimally.
  const std::string wide = std::string("\x12\x82\x00", 3) + VarIntField(1, 1);
  // The prefix width comes from the decoded length 2 (one byte), not from the input's two-byte
  // encoding.
  EXPECT_EQ(std::string("\x12\x02\x08\x01", 4), Filter(wide));
}

TEST_F(MessageFilterTest, SlicesFilterLikeTheWholeInput) {
  const std::string input = VarIntField(1, 300) +
                            BytesField(2, VarIntField(1, 5) + VarIntField(4, 1)) +
                            BytesField(3, "text") + VarIntField(4, 9);
  const std::string whole = Filter(input);
  // Every first cut and every third second cut, empty slices included, must match the unsliced
  // output, since tokenizer and stack state carry across slice boundaries.
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    for (size_t cut2 = cut; cut2 <= input.size(); cut2 += 3) {
      const FilterInputSlice slices[] = {{input.data(), cut},
                                         {input.data() + cut, cut2 - cut},
                                         {input.data() + cut2, input.size() - cut2}};
      FilteredOutput out = filter_.FilterSlices(slices, 3);
      ASSERT_FALSE(out.error);
      EXPECT_EQ(whole, std::string(reinterpret_cast<const char*>(out.data.get()), out.size));
    }
  }
}

// Malformed input gives an empty result with the error flag; the next call starts afresh.
TEST_F(MessageFilterTest, MalformedInputEmptiesTheOutput) {
  std::string long_varint("\x08", 1);
  // Tag 0x08 followed by a varint of eleven bytes.
  long_varint += std::string(10, '\xFF') + std::string("\x01", 1);
  struct Case {
    const char* what;
    std::string input;
  };
  // Field 3 claims ten bytes with three left; inside a 4-byte field 2, a 5-byte length leaves 4 -
  // 1 - 1 = 2 bytes of room; a 2-byte nested message ends mid-varint; 0x0b has wire type 3; the
  // 256 MiB length is exactly the refused bound.
  const Case cases[] = {
      {"empty input", std::string()},
      {"length past the message", VarIntField(1, 1) + std::string("\x1a\x0a", 2) + "abc"},
      {"length past the enclosing nested message",
       std::string("\x12\x04\x1a\x05", 4) + "ab" + VarIntField(1, 1) + VarIntField(1, 1)},
      {"nested message ends inside a varint",
       std::string("\x12\x02\x08\x96", 4) + std::string("\x01", 1) + VarIntField(1, 1)},
      {"message ends inside a varint", VarIntField(1, 1) + std::string("\x08\x96", 2)},
      {"group wire type", VarIntField(1, 1) + std::string("\x0b", 1) + VarIntField(1, 1)},
      {"length of 256 MiB", std::string("\x1a\x80\x80\x80\x80\x01", 6)},
      {"varint longer than ten bytes", long_varint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool error = false;
    EXPECT_EQ("", Filter(c.input, &error));
    EXPECT_TRUE(error);
    // A good call after each error shows the next call starts afresh.
    EXPECT_EQ(VarIntField(1, 4), Filter(VarIntField(1, 4)));
  }
  // Slices that are all empty amount to empty input, an error.
  const FilterInputSlice empty_slices[] = {{nullptr, 0}, {"x", 0}};
  FilteredOutput out = filter_.FilterSlices(empty_slices, 2);
  EXPECT_TRUE(out.error);
  EXPECT_EQ(0u, out.size);
}

// The total input length is summed in 64 bits: slices that add up to 2^32 + 2 bytes are
// refused before a byte is read (summed in 32 bits they would make a 2-byte output buffer).
TEST_F(MessageFilterTest, InputOfFourGibibytesOrMoreIsRefused) {
  const char bytes[2] = {0x08, 0x01};
  // The lengths exceed the two-byte array; the test passes only because the size check comes
  // before any byte is read.
  const FilterInputSlice slices[] = {{bytes, 0x80000000u}, {bytes, 0x80000000u}, {bytes, 2}};
  FilteredOutput out = filter_.FilterSlices(slices, 3);
  EXPECT_TRUE(out.error);
  EXPECT_EQ(0u, out.size);
  // 0xFFFFFFFF is one past the largest accepted total.
  const FilterInputSlice just_too_long[] = {{bytes, 0xFFFFFFFFu}};
  EXPECT_TRUE(filter_.FilterSlices(just_too_long, 1).error);
}

TEST_F(MessageFilterTest, RootPath) {
  // Failed paths leave root 0.
  EXPECT_FALSE(filter_.SetRoot({1}));  // a simple field
  EXPECT_FALSE(filter_.SetRoot({3}));  // a string
  EXPECT_FALSE(filter_.SetRoot({4}));  // not allowed
  EXPECT_EQ(0u, filter_.config().root_msg_index);
  // Field 2 of message 0 leads to message 1, whose field 2 leads to message 1.
  ASSERT_TRUE(filter_.SetRoot({2, 2}));
  EXPECT_EQ(1u, filter_.config().root_msg_index);
  // With root 1, field 300 is kept and field 5, known only to message 0, is dropped.
  EXPECT_EQ("300: 1\n", FilteredText(Filter(VarIntField(300, 1) + VarIntField(5, 1))));
  ASSERT_TRUE(filter_.SetRoot({}));
  EXPECT_EQ(0u, filter_.config().root_msg_index);
}

TEST_F(MessageFilterTest, FieldUsageCountsKeptAndDroppedFields) {
  filter_.SetFieldUsageTracking(true);
  Filter(VarIntField(1, 1) + VarIntField(4, 1) +
         BytesField(2, VarIntField(1, 1) + VarIntField(9, 1) + VarIntField(9, 2)) +
         std::string("\x00\x01", 2));
  // Field 4 dropped once gives -1, field 9 under field 2 dropped twice gives -2; the trailing
  // tag-0 field yields no token and is not counted.
  const std::unordered_map<std::string, int32_t> expected = {
      {"\x01", 1}, {"\x04", -1}, {"\x02", 1}, {"\x02\x01", 1}, {"\x02\x09", -2}};
  EXPECT_EQ(expected, filter_.field_usage());
}

PacketFilter PacketFilterWith(const std::string& bytecode) {
  PacketFilter config;
  config.set_bytecode(bytecode);
  return config;
}

StringFilterRule* AddStringRule(StringFilterChain* chain, int policy, const std::string& regex,
                                const std::string& name = std::string()) {
  StringFilterRule* rule = chain->add_rules();
  rule->set_policy(policy);
  rule->set_regex(regex);
  // The name is set only when given, so empty means unnamed.
  if (!name.empty())
    rule->set_name(name);
  return rule;
}

TEST(ConfigureTraceFilterTest, StringRulesRedactWhatTheyCover) {
  PacketFilter config = PacketFilterWith(FilterTestBytecode());
  // Policy 1 with no semantic types: the rule covers type 0 only.
  AddStringRule(config.mutable_string_rules(), 1, "pid=(\\d+)");
  MessageFilter filter;
  ASSERT_TRUE(ConfigureTraceFilter(config, &filter).ok());
  const std::string input = BytesField(3, "pid=1234") + BytesField(5, "pid=1234") +
                            BytesField(2, BytesField(3, "pid=99")) + BytesField(1, "pid=7");
  FilteredOutput out = filter.FilterMessage(input.data(), input.size());
  ASSERT_FALSE(out.error);
  // Field 5 has semantic type 3, which the rule (listing no type: type 0 only) leaves alone;
  // field 1 is a simple field, never a string to filter.
  EXPECT_EQ(BytesField(3, "pid=P60R") + BytesField(5, "pid=1234") +
                BytesField(2, BytesField(3, "pid=P6")) + BytesField(1, "pid=7"),
            std::string(reinterpret_cast<const char*>(out.data.get()), out.size));
}

TEST(ConfigureTraceFilterTest, LaterNamedRuleOverridesAndPreferredBytecodeWins) {
  // The base bytecode keeps only field 1 and the preferred one only string field 3, so the output
  // shows which was loaded.
  PacketFilter config = PacketFilterWith(FilterBytecodeBuilder().Simple(1).EndMessage().Build());
  config.set_bytecode_preferred(FilterBytecodeBuilder().String(3).EndMessage().Build());
  // Both rules are named r, so the later chain's rule replaces the first and one rule remains; the
  // output shows only its capture redacted.
  AddStringRule(config.mutable_string_rules(), 1, "(a)bc", "r");
  AddStringRule(config.mutable_more_string_rules(), 1, "a(b)c", "r");
  MessageFilter filter;
  ASSERT_TRUE(ConfigureTraceFilter(config, &filter).ok());
  ASSERT_EQ(1u, filter.config().string_rules.rules().size());
  const std::string input = VarIntField(1, 1) + BytesField(3, "abc");
  FilteredOutput out = filter.FilterMessage(input.data(), input.size());
  EXPECT_EQ(BytesField(3, "aPc"),
            std::string(reinterpret_cast<const char*>(out.data.get()), out.size));
}

TEST(ConfigureTraceFilterTest, RefusesWhatItCannotUse) {
  struct Case {
    const char* what;
    PacketFilter config;
    const char* message;
  };
  std::vector<Case> cases;
  // 0 and 6 must fall outside the accepted policy range.
  for (int policy : {0, 6}) {
    PacketFilter config = PacketFilterWith(FilterTestBytecode());
    AddStringRule(config.mutable_string_rules(), policy, "x");
    cases.push_back({"policy", config, "Trace filter has invalid string filtering rules"});
  }
  // Semantic types must be from 0 to 127.
  for (int type : {128, -1}) {
    PacketFilter config = PacketFilterWith(FilterTestBytecode());
    AddStringRule(config.mutable_more_string_rules(), 1, "x")
        ->mutable_semantic_types()
        ->push_back(type);
    cases.push_back({"semantic type", config,
                     "Trace filter has invalid semantic types in string filtering rules"});
  }
  {
    PacketFilter config = PacketFilterWith(FilterTestBytecode());
    // An unbalanced pattern fails in AddRule, and its status is returned as is.
    AddStringRule(config.mutable_string_rules(), 1, "(");
    cases.push_back({"pattern", config, "RE2 compile error"});
  }
  {
    std::string bytecode = FilterTestBytecode();
    // Flipping the low bit of the last byte must make the load fail.
    bytecode.back() ^= 1;
    cases.push_back({"checksum", PacketFilterWith(bytecode), "Trace filter bytecode invalid"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageFilter filter;
    // Load failures log unless suppressed.
    filter.mutable_config()->bytecode.set_suppress_logs(true);
    const Status status = ConfigureTraceFilter(c.config, &filter);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.message().find(c.message)) << status.message();
  }
}

}  // namespace
}  // namespace filter_test
}  // namespace lumetra

/*
 * Tests the JSON value types: Value, a tagged holder of none, bool, int, double, string, blob,
 * dictionary or list; ValueDict, a key-sorted map of owned Values reached by plain keys or dotted
 * paths; ValueList; and ValueRef, a view that does not own its target. The helpers turn a
 * dictionary into its keys in iteration order, build owned entries for bulk construction, and read
 * the dump-without-crashing histogram total so a test can compare counts before and after a call.
 * The tests cover per-kind defaults, moves of every kind, key ordering and replacement, pointer
 * stability, typed lookups, dotted-path reads and writes, and views.
 */
#include "base/json/values.h"

#include <math.h>

#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "testing/histogram_snapshot.h"

namespace base {
namespace {

// Collects keys in the dictionary's iteration order, so comparing with an expected vector checks
// both membership and ordering.
std::vector<std::string> Keys(const ValueDict& dict) {
  std::vector<std::string> keys;
  for (const auto [key, value] : dict)
    keys.push_back(key);
  return keys;
}

// Builds an entry owning a heap-allocated int Value; the bulk-construction tests push several of
// these, duplicate keys included, into one vector.
ValueDict::Entry MakeEntry(const std::string& key, int value) {
  return ValueDict::Entry{key, std::make_unique<Value>(value)};
}

// Returns 0 when the histogram has no snapshot yet, so a count taken before the first report still
// lets the test expect exactly before + 1 afterwards.
int DumpWithoutCrashingCount() {
  testing_support::HistogramSnapshot snapshot;
  if (!testing_support::GetHistogramSnapshot("Stability.DumpWithoutCrashingStatus", &snapshot))
    return 0;
  return snapshot.total_count;
}

// Each kind constructed from its tag alone holds that kind's zero value: false, 0, 0.0, or an
// empty string, blob, dictionary or list.
TEST(ValueTest, TypeConstructorGivesEachKindsDefault) {
  EXPECT_TRUE(Value(Value::Type::kNone).is_none());
  EXPECT_EQ(Value(Value::Type::kBool).GetBool(), false);
  EXPECT_EQ(Value(Value::Type::kInt).GetInt(), 0);
  EXPECT_EQ(Value(Value::Type::kDouble).GetDouble(), 0.0);
  EXPECT_EQ(Value(Value::Type::kString).GetString(), "");
  EXPECT_TRUE(Value(Value::Type::kBinary).GetBlob().empty());
  EXPECT_TRUE(Value(Value::Type::kDict).GetDict().empty());
  EXPECT_TRUE(Value(Value::Type::kList).GetList().empty());
  // The tag numbering is part of the contract.
  EXPECT_EQ(static_cast<int>(Value::Type::kList), 7);
  EXPECT_EQ(static_cast<int>(Value::Type::kBinary), 5);
}

// A string literal must pick the string constructor and overload rather than converting to bool
// through its pointer; the dotted-path setter is checked too, through the intermediate dictionary
// it creates.
TEST(ValueTest, StringLiteralIsAStringNotABool) {
  Value v("text");
  ASSERT_TRUE(v.is_string());
  EXPECT_EQ(v.GetString(), "text");
  ValueDict dict;
  dict.SetByDottedPath("a.b", "text");
  ASSERT_NE(dict.FindDict("a"), nullptr);
  ASSERT_NE(dict.FindDict("a")->FindString("b"), nullptr);
  EXPECT_EQ(*dict.FindDict("a")->FindString("b"), "text");
}

// Each NaN or infinity is stored as 0.0 but keeps the double kind, and each store triggers exactly
// one report: the constructor raises the count by one, and Set through the dictionary raises it
// once more, to before + 2.
TEST(ValueTest, NonFiniteDoublesBecomeZeroWithOneReport) {
  const double kCases[] = {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double d : kCases) {
    int before = DumpWithoutCrashingCount();
    Value v(d);
    ASSERT_TRUE(v.is_double());
    EXPECT_EQ(v.GetDouble(), 0.0);
    EXPECT_EQ(DumpWithoutCrashingCount(), before + 1) << d;

    ValueDict dict;
    dict.Set("k", d);
    EXPECT_EQ(dict.FindDouble("k"), 0.0);
    EXPECT_EQ(DumpWithoutCrashingCount(), before + 2) << d;
  }
}

// Finite values, including the sign of -0.0, the largest double and the smallest subnormal, are
// stored exactly and raise no report.
TEST(ValueTest, FiniteDoublesAreKeptExactlyWithoutReport) {
  int before = DumpWithoutCrashingCount();
  Value negative_zero(-0.0);
  EXPECT_TRUE(signbit(negative_zero.GetDouble()));
  EXPECT_EQ(Value(std::numeric_limits<double>::max()).GetDouble(),
            std::numeric_limits<double>::max());
  EXPECT_EQ(Value(std::numeric_limits<double>::denorm_min()).GetDouble(),
            std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(DumpWithoutCrashingCount(), before);
}

// After a move the source keeps its kind: strings, lists and blobs become empty, while an int
// keeps its value, here 42 on both sides.
TEST(ValueTest, MovingEmptiesContentButKeepsKind) {
  Value s(std::string("a fairly long string that does not fit inline"));
  Value moved_s(std::move(s));
  EXPECT_TRUE(s.is_string());  // NOLINT(bugprone-use-after-move): the contract says so.
  EXPECT_EQ(s.GetString(), "");
  EXPECT_EQ(moved_s.GetString(), "a fairly long string that does not fit inline");

  Value i(42);
  Value moved_i(std::move(i));
  EXPECT_EQ(i.GetInt(), 42);
  EXPECT_EQ(moved_i.GetInt(), 42);

  ValueList list;
  list.Append(Value(1));
  Value l(std::move(list));
  EXPECT_TRUE(list.empty());
  Value moved_l(std::move(l));
  EXPECT_TRUE(l.is_list());
  EXPECT_TRUE(l.GetList().empty());
  EXPECT_EQ(moved_l.GetList().size(), 1u);

  Value b(ValueBlob{1, 2, 3});
  Value moved_b(std::move(b));
  EXPECT_TRUE(b.GetBlob().empty());
  EXPECT_EQ(moved_b.GetBlob(), (ValueBlob{1, 2, 3}));
}

// Strings that fit the string's own buffer are moved by copying their bytes, longer ones by
// handing over the buffer: around that boundary every byte (NUL included) arrives and every
// source is left an empty string.
TEST(ValueTest, MovingStringsOfEveryLengthKeepsTheirBytes) {
  for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 14, 15, 16, 17, 31, 100}) {
    std::string text;
    for (size_t i = 0; i < n; ++i)
      text.push_back(static_cast<char>(i % 7 == 3 ? 0 : 'a' + i % 26));

    std::string source = text;
    Value from_string(std::move(source));
    EXPECT_EQ(from_string.GetString(), text) << n;
    EXPECT_TRUE(source.empty()) << n;  // NOLINT(bugprone-use-after-move): the contract.

    Value moved(std::move(from_string));
    EXPECT_EQ(moved.GetString(), text) << n;
    EXPECT_EQ(from_string.GetString(), "") << n;  // NOLINT(bugprone-use-after-move)

    Value assigned(7);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.GetString(), text) << n;
    EXPECT_EQ(moved.GetString(), "") << n;  // NOLINT(bugprone-use-after-move)

    // Growth moves every element to a new buffer.
    ValueList list;
    // Nine appends force the list to grow; each element ends in its own digit, so an element moved
    // to the wrong slot or truncated fails the comparison below.
    for (int i = 0; i < 9; ++i)
      list.Append(Value(std::string(text) + static_cast<char>('0' + i)));
    for (int i = 0; i < 9; ++i)
      EXPECT_EQ(list[i].GetString(), text + static_cast<char>('0' + i)) << n;
  }
}

TEST(ValueTest, MoveAssignmentAcrossAndWithinKinds) {
  // Same kind: the content is replaced.
  Value target(std::string("old"));
  Value source(std::string("new"));
  target = std::move(source);
  EXPECT_EQ(target.GetString(), "new");
  EXPECT_EQ(source.GetString(), "");

  // Different kinds: the old content is destroyed and the source's taken.
  ValueDict dict;
  dict.Set("x", 1);
  Value container(std::move(dict));
  // The dictionary held by container is replaced by a double, then a string, then none; each step
  // checks only the new kind's content.
  container = Value(2.5);
  EXPECT_EQ(container.GetDouble(), 2.5);
  container = Value(std::string("s"));
  EXPECT_EQ(container.GetString(), "s");
  container = Value();
  EXPECT_TRUE(container.is_none());

  // Self-assignment keeps the content.
  Value self(std::string("keep"));
  Value& alias = self;
  self = std::move(alias);
  EXPECT_EQ(self.GetString(), "keep");
}

// Taking the dictionary moves it out but leaves the Value holding an empty dictionary, not none.
TEST(ValueTest, TakeDictLeavesEmptyDictionary) {
  ValueDict dict;
  dict.Set("a", 1);
  Value v(std::move(dict));
  ValueDict taken = v.TakeDict();
  EXPECT_EQ(taken.FindInt("a"), 1);
  ASSERT_TRUE(v.is_dict());
  EXPECT_TRUE(v.GetDict().empty());
}

// Equality descends through dictionaries and lists to the leaves, so two separately built trees
// compare equal when their leaves match and unequal when one leaf differs.
TEST(ValueTest, EqualityIsDeep) {
  auto make = [](int leaf) {
    ValueDict inner;
    inner.Set("n", leaf);
    ValueList list;
    list.Append(std::move(inner));
    ValueDict outer;
    outer.Set("l", std::move(list));
    return Value(std::move(outer));
  };
  EXPECT_EQ(make(1), make(1));
  EXPECT_FALSE(make(1) == make(2));
  // Kinds must match too: the int 1 and the double 1.0 are unequal.
  EXPECT_FALSE(Value(1) == Value(1.0));
}

// Iteration order depends only on the keys, not on insertion order; comparing bytes, the empty key
// comes first and 'B' (0x42) precedes 'a' (0x61), giving "", B, a, ab, b for all three orders.
TEST(ValueDictTest, IteratesInByteWiseKeyOrder) {
  const std::vector<std::vector<std::string>> kInsertionOrders = {
      {"b", "B", "a", "ab", ""}, {"", "ab", "a", "B", "b"}, {"a", "b", "", "B", "ab"}};
  for (const auto& order : kInsertionOrders) {
    ValueDict dict;
    for (const std::string& key : order)
      dict.Set(key, 1);
    EXPECT_EQ(Keys(dict), (std::vector<std::string>{"", "B", "a", "ab", "b"}));
  }
  // Bytes above 0x7F sort after ASCII (unsigned comparison).
  ValueDict dict;
  dict.Set("\xC3\xA9", 1);
  dict.Set("z", 2);
  EXPECT_EQ(Keys(dict), (std::vector<std::string>{"z", "\xC3\xA9"}));
}

// Replacing the value under "b" hands back a different Value pointer, yet the key count stays 3
// and the key keeps its place in the order; Find then returns the new pointer.
TEST(ValueDictTest, SettingExistingKeyReplacesInPlace) {
  ValueDict dict;
  dict.Set("a", 1);
  Value* first = dict.Set("b", 2);
  dict.Set("c", 3);
  Value* second = dict.Set("b", std::string("two"));
  EXPECT_NE(first, second);
  EXPECT_EQ(dict.size(), 3u);
  EXPECT_EQ(Keys(dict), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*dict.FindString("b"), "two");
  EXPECT_EQ(dict.Find("b"), second);
}

// A pointer returned by Set must stay valid and unchanged while a thousand more keys are added
// around it.
TEST(ValueDictTest, PointersSurviveGrowth) {
  ValueDict dict;
  Value* stored = dict.Set("m", 7);
  for (int i = 0; i < 1000; ++i)
    dict.Set(std::to_string(i).append("k"), i);
  EXPECT_EQ(dict.Find("m"), stored);
  EXPECT_EQ(stored->GetInt(), 7);
  EXPECT_EQ(dict.size(), 1001u);
}

// Typed lookups return null or nullopt both for missing keys and for keys holding another kind, so
// the result alone does not tell the two apart.
TEST(ValueDictTest, TypedFindsRejectOtherKinds) {
  ValueDict dict;
  dict.Set("s", "text");
  dict.Set("i", 1);
  dict.SetDict("d", ValueDict());
  dict.Set("l", ValueList());
  EXPECT_EQ(dict.FindString("i"), nullptr);
  EXPECT_EQ(dict.FindString("missing"), nullptr);
  EXPECT_NE(dict.FindString("s"), nullptr);
  EXPECT_EQ(dict.FindDict("l"), nullptr);
  EXPECT_NE(dict.FindDict("d"), nullptr);
  EXPECT_EQ(dict.FindList("d"), nullptr);
  EXPECT_EQ(dict.FindInt("s"), std::nullopt);
  EXPECT_EQ(dict.FindBool("i"), std::nullopt);
}

// Remove reports whether the key was present: true the first time, false on a repeat, and the
// other keys stay.
TEST(ValueDictTest, RemoveDropsOnlyThatKey) {
  ValueDict dict;
  dict.Set("a", 1);
  dict.Set("b", 2);
  EXPECT_TRUE(dict.Remove("a"));
  EXPECT_FALSE(dict.Remove("a"));
  EXPECT_EQ(Keys(dict), (std::vector<std::string>{"b"}));
}

// A bool is found only when every step before the last names a dictionary and the last names a
// bool: an int at the end, an int midway, a dictionary at the end or a missing key all give
// nullopt. A trailing dot is ignored, so "a." reads like "a", while a leading dot names the empty
// key, so ".x" differs from "x".
TEST(ValueDictTest, FindBoolAtDottedPath) {
  ValueDict nested_true;
  nested_true.SetByDottedPath("a.b", true);
  ValueDict nested_int;
  nested_int.SetByDottedPath("a.b", Value(1));
  ValueDict flat_int;
  flat_int.Set("a", 5);
  ValueDict flat_false;
  flat_false.Set("a", false);
  ValueDict empty_key;
  empty_key.SetByDottedPath(".x", true);
  ValueDict empty;

  struct Case {
    const ValueDict* dict;
    const char* path;
    std::optional<bool> expected;
  } kCases[] = {
      {&nested_true, "a.b", true},       {&nested_int, "a.b", std::nullopt},
      {&flat_int, "a.b", std::nullopt},  {&empty, "a.b", std::nullopt},
      {&flat_false, "a.", false},        {&flat_false, "a", false},
      {&nested_true, "a", std::nullopt}, {&empty_key, ".x", true},
      {&empty_key, "x", std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.dict->FindBoolAtDottedPath(c.path), c.expected) << c.path;
    EXPECT_EQ(c.dict->FindByDottedPath(c.path), c.expected) << c.path;
  }
}

// Missing dictionaries on the path are created, and the returned pointer is the leaf's own Value,
// the same one Find on the innermost dictionary yields.
TEST(ValueDictTest, SetByDottedPathCreatesIntermediates) {
  ValueDict dict;
  Value* stored = dict.SetByDottedPath("x.y.z", Value(4));
  ASSERT_NE(stored, nullptr);
  const ValueDict* x = dict.FindDict("x");
  ASSERT_NE(x, nullptr);
  const ValueDict* y = x->FindDict("y");
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->Find("z"), stored);
  EXPECT_EQ(stored->GetInt(), 4);

  // An existing dictionary is reused.
  dict.SetByDottedPath("x.w", true);
  EXPECT_EQ(dict.size(), 1u);
  EXPECT_EQ(dict.FindDict("x")->size(), 2u);
}

// When a step along the path holds a non-dictionary, the write returns null and changes nothing: x
// keeps its int and no dictionary replaces it.
TEST(ValueDictTest, SetByDottedPathRefusesNonDictionaryStep) {
  ValueDict dict;
  dict.Set("x", 3);
  EXPECT_EQ(dict.SetByDottedPath("x.y.z", Value(1)), nullptr);
  EXPECT_EQ(dict.size(), 1u);
  EXPECT_EQ(dict.FindInt("x"), 3);
}

// Empty components before or between dots name the empty key and get an intermediate dictionary;
// an empty path sets the empty key itself, and a trailing dot is dropped, so "k." sets k.
TEST(ValueDictTest, EmptyPathComponentsNameTheEmptyKey) {
  ValueDict dict;
  dict.SetByDottedPath("a..b", std::string("v"));
  const ValueDict* a = dict.FindDict("a");
  ASSERT_NE(a, nullptr);
  const ValueDict* empty = a->FindDict("");
  ASSERT_NE(empty, nullptr);
  ASSERT_NE(empty->FindString("b"), nullptr);
  EXPECT_EQ(*empty->FindString("b"), "v");

  ValueDict root;
  root.SetByDottedPath("", true);
  EXPECT_EQ(root.FindBool(""), true);
  root.SetByDottedPath("k.", true);
  EXPECT_EQ(root.FindBool("k"), true);
}

// When keys repeat, the entry that comes first in the vector wins regardless of its value: the
// forward order keeps k = 1, the reversed order keeps k = 3, and the keys are sorted either way.
TEST(ValueDictTest, ConstructionFromEntriesKeepsFirstOfEqualKeys) {
  std::vector<ValueDict::Entry> entries;
  entries.push_back(MakeEntry("k", 1));
  entries.push_back(MakeEntry("j", 2));
  entries.push_back(MakeEntry("k", 3));
  ValueDict forward(std::move(entries));
  EXPECT_EQ(Keys(forward), (std::vector<std::string>{"j", "k"}));
  EXPECT_EQ(forward.FindInt("j"), 2);
  EXPECT_EQ(forward.FindInt("k"), 1);

  std::vector<ValueDict::Entry> reversed;
  reversed.push_back(MakeEntry("k", 3));
  reversed.push_back(MakeEntry("j", 2));
  reversed.push_back(MakeEntry("k", 1));
  ValueDict backward(std::move(reversed));
  EXPECT_EQ(backward.FindInt("k"), 3);
}

TEST(ValueDictTest, ConstructionFromManyEntriesIsSortedAndUnique) {
  std::vector<ValueDict::Entry> entries;
  for (int i = 0; i < 300; ++i)
    entries.push_back(MakeEntry(std::to_string((i * 37) % 100), i));
  ValueDict dict(std::move(entries));
  ASSERT_EQ(dict.size(), 100u);
  std::vector<std::string> keys = Keys(dict);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The first occurrence of each key is the one below 100.
  for (const auto [key, value] : dict)
    EXPECT_LT(value.GetInt(), 100) << key;
}

// Move construction and move assignment both leave the source dictionary empty, and assignment
// discards the target's old key y.
TEST(ValueDictTest, MoveLeavesSourceEmpty) {
  ValueDict a;
  a.Set("x", 1);
  ValueDict b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.size(), 1u);
  ValueDict c;
  c.Set("y", 2);
  c = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(Keys(c), (std::vector<std::string>{"x"}));
}

// The hundred ints are followed by a dictionary, so the loop stops at index 100 and checks that
// entry instead of an int; growth across 101 appends must keep every element in order.
TEST(ValueListTest, AppendKeepsOrderAcrossGrowth) {
  ValueList list;
  for (int i = 0; i < 100; ++i)
    list.Append(Value(i));
  ValueDict d;
  d.Set("last", true);
  list.Append(std::move(d));
  ASSERT_EQ(list.size(), 101u);
  int expected = 0;
  for (const Value& v : list.AsSpan()) {
    if (expected == 100) {
      EXPECT_EQ(v.GetDict().FindBool("last"), true);
      break;
    }
    EXPECT_EQ(v.GetInt(), expected++);
  }
  EXPECT_EQ(list[50].GetInt(), 50);
}

// Each ValueRef is checked by address: the dictionary, string data, blob and list it returns are
// the objects inside dict, not copies.
TEST(ValueRefTest, ViewsEveryKindWithoutCopying) {
  ValueDict dict;
  dict.Set("s", "text");
  dict.Set("b", true);
  dict.Set("i", -3);
  dict.Set("d", 0.25);
  dict.Set("blob", Value(ValueBlob{9}));
  dict.Set("l", ValueList());
  dict.Set("n", Value());

  ValueRef ref(dict);
  EXPECT_EQ(ref.type(), Value::Type::kDict);
  EXPECT_EQ(&ref.GetDict(), &dict);

  const Value* s = dict.Find("s");
  ValueRef sref(*s);
  EXPECT_EQ(sref.type(), Value::Type::kString);
  EXPECT_EQ(sref.GetString().data(), s->GetString().data());
  EXPECT_EQ(ValueRef(*dict.Find("b")).GetBool(), true);
  EXPECT_EQ(ValueRef(*dict.Find("i")).GetInt(), -3);
  EXPECT_EQ(ValueRef(*dict.Find("d")).GetDouble(), 0.25);
  EXPECT_EQ(&ValueRef(*dict.Find("blob")).GetBlob(), &dict.Find("blob")->GetBlob());
  EXPECT_EQ(&ValueRef(*dict.Find("l")).GetList(), dict.FindList("l"));
  EXPECT_EQ(ValueRef(*dict.Find("n")).type(), Value::Type::kNone);
}

}  // namespace
}  // namespace base

/*
 * Checks how Location records and prints a call site: the empty value, the six-character prefix
 * skip with both separator styles, the program-counter fallback, FROM_HERE's function, file and
 * line, one address per call site, copying and the trace dictionary. The last two tests check that
 * ScopedClearLastError zeroes errno and the Windows last error for its scope and then puts back
 * the earlier values, nested scopes included.
 */
#include "base/location.h"

#include <windows.h>
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "gtest/gtest.h"

#include "base/scoped_clear_last_error.h"
#include "tracing/client/event_context.h"
#include "tracing/client/test/packet_reader.h"
#include "tracing/encoding/scattered_heap_buffer.h"

namespace base {
namespace {

// Kept out of line so the FROM_HERE inside it is one call site whichever test calls it; if it were
// inlined, each caller would get its own return address.
__attribute__((noinline)) Location MadeAtOneSite() {
  return FROM_HERE;
}

TEST(LocationTest, EmptyLocationHasNoSourceInformation) {
  Location empty;
  EXPECT_EQ(nullptr, empty.function_name());
  EXPECT_EQ(nullptr, empty.file_name());
  EXPECT_EQ(-1, empty.line_number());
  EXPECT_EQ(nullptr, empty.program_counter());
  EXPECT_FALSE(empty.has_source_info());
  // The null pointer goes through the same format, so the expectation does not depend on how the
  // platform spells a null address.
  EXPECT_EQ(absl::StrFormat("pc:%p", static_cast<const void*>(nullptr)), empty.ToString());
}

TEST(LocationTest, ToStringSkipsTheBuildPrefix) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"..\\..\\base\\files\\file.cc", "File::Initialize@base\\files\\file.cc:42"},
      {"../../base/files/file.cc", "File::Initialize@base/files/file.cc:42"},
  };
  // Both styles lose exactly their first six characters, "../../" or "..\\..\\", which are skipped
  // without being looked at.
  for (const Case& c : cases) {
    Location location("File::Initialize", c.path, 42);
    EXPECT_TRUE(location.has_source_info());
    EXPECT_EQ(c.expected, location.ToString()) << c.path;
  }
}

TEST(LocationTest, WithoutFunctionNameToStringShowsTheProgramCounter) {
  Location location = Location::CurrentWithoutFunction("../../base/x.cc", 7);
  EXPECT_STREQ("base/x.cc", location.file_name());
  EXPECT_EQ(7, location.line_number());
  ASSERT_NE(nullptr, location.program_counter());
  EXPECT_EQ(absl::StrFormat("pc:%p", location.program_counter()), location.ToString());
}

TEST(LocationTest, FromHereNamesTheFunctionFileAndLine) {
  const int line = __LINE__ + 1;
  Location location = FROM_HERE;
  // gtest places a TEST's body in a method named TestBody, and __builtin_FUNCTION gives the
  // unqualified name.
  EXPECT_STREQ("TestBody", location.function_name());
  EXPECT_STREQ("base/location_unittest.cc", location.file_name());
  EXPECT_EQ(line, location.line_number());
}

TEST(LocationTest, OneSiteGivesOneProgramCounterAndOtherSitesDiffer) {
  Location first = MadeAtOneSite();
  Location second = MadeAtOneSite();
  Location elsewhere = FROM_HERE;
  EXPECT_NE(nullptr, first.program_counter());
  // Both calls return through the single call inside MadeAtOneSite, so their addresses are equal;
  // the FROM_HERE in this test is a different call.
  EXPECT_EQ(first.program_counter(), second.program_counter());
  EXPECT_NE(first.program_counter(), elsewhere.program_counter());
}

TEST(LocationTest, ShortFileTextIsNotReadPastItsEnd) {
  Location location("F", "a.cc", 1);
  // Four characters are fewer than six, so the skip stops at the NUL and the name is empty instead
  // of memory past the literal.
  EXPECT_STREQ("", location.file_name());
}

TEST(LocationTest, CopyFromCopiesEveryField) {
  Location source = FROM_HERE;
  Location copy;
  copy.CopyFrom(source);
  EXPECT_EQ(source.function_name(), copy.function_name());
  EXPECT_EQ(source.file_name(), copy.file_name());
  EXPECT_EQ(source.line_number(), copy.line_number());
  EXPECT_EQ(source.program_counter(), copy.program_counter());
}

TEST(LocationTest, WriteIntoTraceWritesADictionaryOfThreeItems) {
  Location location("Foo::Bar", "../../base/foo.cc", 12);
  lumetra::HeapBufferedProtoMessage annotation;
  location.WriteIntoTrace(lumetra::AnnotationValueWriter(annotation.get(), nullptr));
  // The items come back in the order WriteIntoTrace adds them: function name, file name, line
  // number.
  const std::vector<std::string> items =
      lumetra::test::AllBytesOf(annotation.SerializeAsString(), 11);
  ASSERT_EQ(3u, items.size());
  EXPECT_EQ("function_name", lumetra::test::BytesOf(items[0], 10));
  EXPECT_EQ("Foo::Bar", lumetra::test::BytesOf(items[0], 6));
  EXPECT_EQ("file_name", lumetra::test::BytesOf(items[1], 10));
  // The file name is stored after its build prefix was dropped.
  EXPECT_EQ("base/foo.cc", lumetra::test::BytesOf(items[1], 6));
  EXPECT_EQ("line_number", lumetra::test::BytesOf(items[2], 10));
  EXPECT_EQ(12u, lumetra::test::IntOf(items[2], 4));
}

TEST(ScopedClearLastErrorTest, ClearsInsideAndRestoresAfterwards) {
  errno = EINVAL;
  SetLastError(ERROR_FILE_NOT_FOUND);
  {
    ScopedClearLastError clear;
    // On entry the scope zeroes both values, whatever they held.
    EXPECT_EQ(0, errno);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
    SetLastError(ERROR_ACCESS_DENIED);
    errno = ENOENT;
  }
  // What was set inside the scope is dropped and the values from before it return.
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST(ScopedClearLastErrorTest, NestedScopesRestoreInOrder) {
  SetLastError(3);
  {
    ScopedClearLastError outer;
    SetLastError(4);
    {
      ScopedClearLastError inner;
      EXPECT_EQ(0u, GetLastError());
      SetLastError(5);
    }
    // The inner scope restores the outer scope's 4; only then does the outer scope restore 3.
    EXPECT_EQ(4u, GetLastError());
  }
  EXPECT_EQ(3u, GetLastError());
}

}  // namespace
}  // namespace base

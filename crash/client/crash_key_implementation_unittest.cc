/*
 * Tests the crash-key store and the switch keys by reading the process's annotation list back the
 * way a handler would, and also tests SimpleStringDictionary's limits. The list lives for the
 * whole process and never drops an entry, so keys from earlier tests (or earlier runs of a test)
 * stay linked. For that reason the tests use static keys, unique names, or a count of listings
 * rather than an empty list. The fixture installs a fresh implementation before each test and
 * removes it afterwards.
 */
#include "crash/client/crash_key_implementation.h"

#include <string.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/crash_key.h"
#include "crash/client/annotation.h"
#include "crash/client/simple_string_dictionary.h"
#include "crash/client/snagwell_info.h"

namespace snagwell {
namespace {

// The annotations in list order (newest first) as a handler would collect them: name →
// value of those with a value.
std::vector<std::pair<std::string, std::string>> ListedAnnotations() {
  std::vector<std::pair<std::string, std::string>> listed;
  const AnnotationList* list = AnnotationList::GetIfCreated();
  if (!list)
    return listed;
  for (const Annotation* node = list->first(); node && !list->is_end(node);
       node = node->link_node()) {
    // Every linked annotation is collected, and a cleared one gets an empty value. CountListed
    // relies on this to see that cleared keys are still linked.
    listed.emplace_back(node->name(),
                        std::string(static_cast<const char*>(node->value()), node->size()));
  }
  return listed;
}

// A result of 1 shows that a name was linked once, however often its key was set.
size_t CountListed(const char* name) {
  size_t count = 0;
  for (const auto& [listed_name, value] : ListedAnnotations())
    count += listed_name == name;
  return count;
}

class CrashKeyImplementationTest : public testing::Test {
 protected:
  void SetUp() override { InitializeCrashKeys(); }
  void TearDown() override { base::SetCrashKeyImplementation(nullptr); }
};

TEST_F(CrashKeyImplementationTest, SizeClassesAndCutValues) {
  CrashKeyImplementation implementation;
  // Includes the neighbours 31 and 33 and the gaps 128 and 512 between valid classes.
  for (uint32_t invalid : {0u, 1u, 31u, 33u, 128u, 512u, 2048u})
    EXPECT_EQ(nullptr, implementation.Allocate("bad", invalid)) << invalid;
  EXPECT_EQ(nullptr, implementation.Allocate(nullptr, 32));

  for (uint32_t size_class : {32u, 64u, 256u, 1024u}) {
    SCOPED_TRACE(size_class);
    // Each pass links a new key with the same name. Each earlier one was cleared at the end of its
    // pass, so the lookup finds this one.
    CrashKeyString* key = implementation.Allocate("sized-key", size_class);
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(0u, key->annotation.size());
    EXPECT_EQ(nullptr, key->annotation.link_node());  // Not listed until set.
    // The buffer sits right behind the annotation record.
    EXPECT_EQ(reinterpret_cast<const char*>(&key->annotation) + sizeof(Annotation),
              key->annotation.value());
    // For class 32 this is 40 bytes, of which 32 read back.
    const std::string long_value(size_class + 8, 'x');
    implementation.SetCrashKeyString(key, long_value);
    std::string value;
    ASSERT_TRUE(GetCrashKeyValue("sized-key", &value));
    EXPECT_EQ(long_value.substr(0, size_class), value);
    implementation.SetCrashKeyString(key, "short");
    ASSERT_TRUE(GetCrashKeyValue("sized-key", &value));
    EXPECT_EQ("short", value);
    implementation.ClearCrashKey(key);
    // Cleared keys are skipped by the lookup even though they stay linked.
    EXPECT_FALSE(GetCrashKeyValue("sized-key", &value));
  }
  // A none key is ignored.
  implementation.SetCrashKeyString(nullptr, "v");
  implementation.ClearCrashKey(nullptr);
}

TEST_F(CrashKeyImplementationTest, ThroughThePlatformWrappers) {
  // Static, so reruns of this test set the same key rather than link a second "wrapped-key", which
  // keeps the counts below at 1.
  static base::CrashKey key = base::AllocateCrashKey("wrapped-key", 32);
  ASSERT_NE(nullptr, key);
  // Forty bytes into a 32-byte class leave 32.
  base::SetCrashKeyValue(key, std::string(40, 'y'));
  std::string value;
  ASSERT_TRUE(GetCrashKeyValue("wrapped-key", &value));
  EXPECT_EQ(std::string(32, 'y'), value);

  // An empty value still links the key; setting many times links it once.
  static base::CrashKey empty = base::AllocateCrashKey("empty-key", 64);
  base::SetCrashKeyValue(empty, "");
  // SetSize(0) still links the key.
  EXPECT_EQ(1u, CountListed("empty-key"));
  for (int i = 0; i < 5; ++i)
    base::SetCrashKeyValue(empty, "again");
  EXPECT_EQ(1u, CountListed("empty-key"));
  EXPECT_EQ(1u, CountListed("wrapped-key"));

  // The newest linked annotation comes first. A key links once for the life of the process,
  // so each run of this test links a key of its own.
  static std::vector<std::unique_ptr<std::string>> newest_names;
  // Each name is kept on the heap for the process's life because its annotation keeps only the
  // pointer.
  newest_names.push_back(
      std::make_unique<std::string>("newest-key-" + std::to_string(newest_names.size())));
  base::CrashKey newest = base::AllocateCrashKey(newest_names.back()->c_str(), 256);
  ASSERT_NE(nullptr, newest);
  base::SetCrashKeyValue(newest, "n");
  EXPECT_EQ(*newest_names.back(), ListedAnnotations().front().first);
}

TEST_F(CrashKeyImplementationTest, TheListIsPublishedInTheLibraryInfoRecord) {
  const SnagwellInfo64* info = GetSnagwellInfo();
  EXPECT_EQ(kSnagwellInfoSignature, info->signature);
  // The record's size and version as published.
  EXPECT_EQ(56u, info->size);
  EXPECT_EQ(1u, info->version);
  AnnotationList* list = AnnotationList::Get();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list), info->annotations_list);
  EXPECT_EQ(list, AnnotationList::Get());
  // The list's own layout: tail pointer, head, tail.
  const auto* words = reinterpret_cast<const uint64_t*>(list);
  // The first word is tail_pointer_. It points past the 8-byte pointer and the 32-byte head
  // sentinel, at the tail sentinel.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list) + 8 + 32, words[0]);
}

TEST_F(CrashKeyImplementationTest, OutputIsOnlyANotice) {
  CrashKeyImplementation implementation;
  std::ostringstream out;
  implementation.OutputCrashKeysToStream(out);
  EXPECT_EQ("Crash key dumping is inherently thread-unsafe so it's disabled in official builds.",
            out.str());
}

std::string Value(const char* name) {
  std::string value;
  return GetCrashKeyValue(name, &value) ? value : "<none>";
}

TEST_F(CrashKeyImplementationTest, SwitchKeysRecordTheArgumentsAndShrink) {
  // Four arguments follow the program name. The last one is 12 + 80 = 92 characters.
  base::CommandLine long_line =
      base::CommandLine::FromString(L"setup.exe --system-level --install-archive=C:\\a.7z plain " +
                                    std::wstring(L"--very-long=") + std::wstring(80, L'v'));
  SetSwitchesFromCommandLine(long_line, nullptr);
  // In the command line's own order: switches, then plain arguments.
  EXPECT_EQ("4", Value("num-switches"));
  EXPECT_EQ("--system-level", Value("switch-1"));
  EXPECT_EQ("--install-archive=C:\\a.7z", Value("switch-2"));
  // The 92-character argument is cut to the 64-byte capacity.
  EXPECT_EQ(64u, Value("switch-3").size());
  EXPECT_EQ("plain", Value("switch-4"));

  // The shorter line sets only switch-1, so switch-2 through switch-4 are cleared.
  SetSwitchesFromCommandLine(base::CommandLine::FromString(L"setup.exe --uninstall"), nullptr);
  EXPECT_EQ("1", Value("num-switches"));
  EXPECT_EQ("--uninstall", Value("switch-1"));
  EXPECT_EQ("<none>", Value("switch-2"));  // Still listed, without a value.
  EXPECT_EQ(1u, CountListed("switch-4"));

  // A filter skips arguments without using up key numbers.
  SetSwitchesFromCommandLine(
      base::CommandLine::FromString(L"setup.exe --secret=1 --kept"),
      [](const std::string& argument) { return argument.rfind("--secret", 0) == 0; });
  EXPECT_EQ("2", Value("num-switches"));
  EXPECT_EQ("--kept", Value("switch-1"));
  EXPECT_EQ("<none>", Value("switch-2"));
}

TEST_F(CrashKeyImplementationTest, NumSwitchesIsCutToFourBytes) {
  // Holds 12346 entries, so there are 12345 arguments and the text "12345" is cut to "1234".
  base::CommandLine::StringVector argv(12346, L"a");
  argv[0] = L"setup.exe";
  base::CommandLine line;
  line.InitFromArgv(argv);
  SetSwitchesFromCommandLine(line, nullptr);
  EXPECT_EQ("1234", Value("num-switches"));
}

TEST(SimpleStringDictionaryTest, SetsReplacesRemovesAndFills) {
  SimpleStringDictionary dictionary;
  dictionary.SetKeyValue("ptype", "snagwell-handler");
  dictionary.SetKeyValue("ptype", "replaced");
  EXPECT_STREQ("replaced", dictionary.GetValueForKey("ptype"));
  EXPECT_EQ(1u, dictionary.GetCount());
  // An empty key is not stored.
  dictionary.SetKeyValue("", "ignored");
  EXPECT_EQ(1u, dictionary.GetCount());
  dictionary.RemoveKey("ptype");
  EXPECT_EQ(nullptr, dictionary.GetValueForKey("ptype"));
  EXPECT_EQ(0u, dictionary.GetCount());

  // Fills the dictionary to its 64 entries.
  for (int i = 0; i < 64; ++i)
    dictionary.SetKeyValue("key" + std::to_string(i), "v");
  EXPECT_EQ(64u, dictionary.GetCount());
  dictionary.SetKeyValue("key64", "v");  // The 65th distinct key.
  // The 65th distinct key is dropped without replacing anything.
  EXPECT_EQ(nullptr, dictionary.GetValueForKey("key64"));
  EXPECT_EQ(64u, dictionary.GetCount());
}

TEST(SimpleStringDictionaryTest, LongKeysAndValuesAreCut) {
  SimpleStringDictionary dictionary;
  const std::string long_key(300, 'k');
  dictionary.SetKeyValue(long_key, std::string(300, 'v'));
  EXPECT_EQ(1u, dictionary.GetCount());
  // A 300-byte key and value are each kept as their first 255 bytes.
  EXPECT_EQ(std::string(255, 'k'), dictionary.entries()[0].key);
  EXPECT_EQ(std::string(255, 'v'), dictionary.entries()[0].value);
  // A key of 256 bytes or more never matches, so it takes another entry.
  dictionary.SetKeyValue(long_key, "again");
  EXPECT_EQ(2u, dictionary.GetCount());
}

}  // namespace
}  // namespace snagwell

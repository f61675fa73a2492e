/*
 * Tests the command-line class against the platform's own CommandLineToArgvW, used as the oracle
 * through SplitWithPlatform. Written text must split back into exactly the argv held. This is
 * checked over fixed awkward arguments, quoting hazards in switch names and program paths, and ten
 * thousand generated lists. Other tests pin down parsing (prefixes, lower-casing, "--", the first
 * "=", switches moved ahead of arguments), switch queries, and the crash on upper-case or null
 * names. The rest cover removal and appending, the single-argument form used by the shell variant,
 * copy and move, and the process-wide instance.
 */
#include "base/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "testing/immediate_crash_death_test.h"

namespace base {
namespace {

// The platform's own split of `text`.
std::vector<std::wstring> SplitWithPlatform(const std::wstring& text) {
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(text.c_str(), &count);
  std::vector<std::wstring> result;
  // A null split gives an empty vector, which never equals an argv, since argv always holds the
  // program slot.
  if (!args)
    return result;
  for (int i = 0; i < count; ++i)
    result.emplace_back(args[i]);
  LocalFree(args);
  return result;
}

// Arguments the program writes into child command lines, chosen for their quoting hazards.
const wchar_t* const kAwkwardArguments[] = {
    L"plain",
    L"with space",
    L"with\ttab",
    L"C:\\Program Files\\Brelto\\Application",
    L"C:\\Program Files\\Brelto\\",
    L"C:\\trailing\\\\",
    L"\\\\server\\share\\dir",
    L"say \"hi\"",
    L"\"",
    L"\"\"",
    L"a\\\"b",
    L"a\\\\\"b",
    L"\\",
    L"\\\\",
    L"\\\"",
    L"end\\",
    L"inner  double  blanks",
    L"quote at end\"",
    L"%1",
    L"--looks-like-a-switch",
    L"=",
    L"\u00E9t\u00E9 \u4E2D\u6587",
};

TEST(QuoteForCommandLineToArgvWTest, QuotedFormsMatchTheRules) {
  struct Case {
    const wchar_t* argument;
    const wchar_t* quoted;
  } cases[] = {
      {L"", L""},
      {L"plain", L"plain"},
      {L"a b", L"\"a b\""},
      {L"a\tb", L"\"a\tb\""},
      {L"C:\\a\\b", L"\"C:\\a\\b\""},
      {L"C:\\a\\", L"\"C:\\a\\\\\""},
      {L"a\\\"b", L"\"a\\\\\\\"b\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"\\\\", L"\"\\\\\\\\\""},
      // Whitespace beyond blank and tab: an end of a text may be trimmed of it.
      {L"\n", L"\"\n\""},
      {L"\u3000", L"\"\u3000\""},
      {L"a\r\n", L"\"a\r\n\""},
  };
  // The argument is streamed into the failure message so a mismatch names its row.
  for (const auto& c : cases)
    EXPECT_EQ(c.quoted, QuoteForCommandLineToArgvW(c.argument)) << c.argument;
}

TEST(QuoteForCommandLineToArgvWTest, PlatformSplitterGivesEveryArgumentBack) {
  for (const wchar_t* argument : kAwkwardArguments) {
    // "prog.exe" needs no quoting, so any split other than two entries points at the quoted
    // argument.
    const std::wstring text = L"prog.exe " + QuoteForCommandLineToArgvW(argument);
    const std::vector<std::wstring> split = SplitWithPlatform(text);
    ASSERT_EQ(2u, split.size()) << text;
    EXPECT_EQ(argument, split[1]) << text;
  }
}

// Entries the writer must not lose: empty ones and ones of whitespace only, wherever they
// stand (the last one ends the text).
TEST(CommandLineTest, EmptyAndWhitespaceEntriesSplitBack) {
  // Whitespace-only entries are quoted because a reader may trim them off an end of the text; the
  // `last` pass puts each entry at the very end, where that trimming would bite.
  const wchar_t* const kEntries[] = {L"", L"\n", L"\u3000", L" ", L"\r\n\t", L"\u00A0x"};
  for (const wchar_t* entry : kEntries) {
    for (bool last : {false, true}) {
      CommandLine command_line(FilePath(L"p.exe"));
      command_line.AppendArgNative(entry);
      if (!last)
        command_line.AppendArgNative(L"after");
      const std::wstring text = command_line.GetCommandLineString();
      // argv() includes the program, so this also checks that "p.exe" splits back as the first
      // entry.
      EXPECT_EQ(command_line.argv(), SplitWithPlatform(text)) << "[" << text << "]";
    }
  }
  CommandLine empty(FilePath(L"p.exe"));
  empty.AppendArgNative(L"");
  // An empty argument holds nothing that needs quotes, so the writer itself emits "" for it.
  EXPECT_EQ(L"p.exe \"\"", empty.GetCommandLineString());
}

TEST(CommandLineTest, WrittenCommandLinesSplitAndParseBackUnchanged) {
  CommandLine original(FilePath(L"C:\\Program Files\\Brelto\\setup.exe"));
  int n = 0;
  for (const wchar_t* argument : kAwkwardArguments) {
    // Values of switches and plain arguments both travel through the quoting.
    const std::string name = "switch-" + std::to_string(n++);
    // Each value gets its own name, from switch-0 upward, so none overwrites another in the map.
    // The value "=" exercises the first-"=" rule: the entry "--switch-20==" parses back to value
    // "=".
    original.AppendSwitchNative(name, argument);
  }
  for (const wchar_t* argument : kAwkwardArguments) {
    // A plain argument that begins with a switch prefix is read back as a switch; that rule
    // has its own test.
    if (argument[0] != L'-' && argument[0] != L'/')
      original.AppendArgNative(argument);
  }
  const std::wstring text = original.GetCommandLineString();

  // The platform splitter sees the program, then every entry as written.
  const std::vector<std::wstring> split = SplitWithPlatform(text);
  // Comparing the whole argv checks order too: program in slot 0, then switches, then plain
  // arguments.
  EXPECT_EQ(original.argv(), split);

  // A child parsing the text gets the same program, switches and arguments.
  CommandLine parsed = CommandLine::FromString(text);
  EXPECT_EQ(original.GetProgram(), parsed.GetProgram());
  EXPECT_EQ(original.GetArgs(), parsed.GetArgs());
  EXPECT_EQ(original.GetSwitches(), parsed.GetSwitches());
  EXPECT_EQ(original.argv(), parsed.argv());
  // Writing depends on argv alone, so re-writing the parsed copy must reproduce the text exactly.
  EXPECT_EQ(text, parsed.GetCommandLineString());
}

// Entries that begin like switches but are not plain names: the splitter must still give
// each back whole.
TEST(CommandLineTest, SwitchLikeEntriesWithBlanksOrQuotesSplitBackWhole) {
  // A program ending in a backslash is wrapped in quotes with nothing doubled, since the splitter
  // gives backslashes no meaning in the first entry.
  CommandLine command_line(FilePath(L"C:\\dir\\"));
  // A name without a prefix gets "--", giving the entry --name"quote=v; the double quote in the
  // switch text makes the writer quote the entry whole.
  command_line.AppendSwitchNative("name\"quote", L"v");
  // Name and value both hold blanks, so the entry "-with space=a b" is quoted whole rather than
  // just its value.
  command_line.AppendSwitchNative("-with space", L"a b");
  command_line.AppendSwitchNative("--tab\tname", L"");
  // The name carries the "=", so the map key is "empty=" and the entry --empty= is written as is.
  command_line.AppendSwitchNative("--empty=", L"");
  // A plain argument that splits like a switch with a blank in its switch text is quoted whole as
  // well.
  command_line.AppendArgNative(L"-a b");
  command_line.AppendArgNative(L"/x/a b");
  command_line.AppendArgNative(L"--q\"=x");
  // "-k=" keeps its "=", followed by an empty quoted value that adds nothing.
  command_line.AppendArgNative(L"-k=");
  const std::wstring text = command_line.GetCommandLineString();
  EXPECT_EQ(command_line.argv(), SplitWithPlatform(text)) << text;
  EXPECT_EQ(L"C:\\dir\\", command_line.GetProgram().value());
  EXPECT_EQ(L"C:\\dir\\", CommandLine::FromString(text).GetProgram().value()) << text;

  // Plain names stay bare; only the value is quoted.
  CommandLine plain(FilePath(L"p.exe"));
  plain.AppendSwitchNative("dir", L"C:\\a b\\");
  EXPECT_EQ(L"p.exe --dir=\"C:\\a b\\\\\"", plain.GetCommandLineString());
}

TEST(CommandLineTest, ProgramPathsSplitBackUnchanged) {
  const wchar_t* const kPrograms[] = {
      L"a.exe",
      L"C:\\dir\\",
      L"C:\\dir\\\\",
      L"C:\\Program Files\\",
      L"C:\\a b\\c.exe",
      L"\\\\server\\share\\",
      L"x\ty.exe",
      L"C:\\",
      // Whitespace inside, which a reader may trim off the ends of a text.
      L"C:\\a\u3000b\\c.exe",
      L"C:\\x\ny.exe",
  };
  // Each program is checked alone and with one following argument; the second check shows the
  // closing quote ends the program even after a trailing backslash.
  for (const wchar_t* program : kPrograms) {
    CommandLine command_line{FilePath(program)};
    EXPECT_EQ(command_line.argv(), SplitWithPlatform(command_line.GetCommandLineString()))
        << "[" << program << "] alone";
    command_line.AppendArgNative(L"arg");
    const std::wstring text = command_line.GetCommandLineString();
    const std::vector<std::wstring> split = SplitWithPlatform(text);
    ASSERT_EQ(2u, split.size()) << text;
    EXPECT_EQ(program, split[0]) << text;
    EXPECT_EQ(L"arg", split[1]) << text;
  }
}

// Generated argument lists of awkward characters, switches and plain arguments mixed, empty
// ones and ones of whitespace only included: the written text always splits back into
// exactly the entries held.
TEST(CommandLineTest, GeneratedArgumentListsSplitBackUnchanged) {
  // '-' and '\\' appear twice, so each is drawn twice as often as the other characters.
  const wchar_t kAlphabet[] = {L'a',      L'Z',      L'-', L'-',  L'/',  L'=',
                               L' ',      L'\t',     L'"', L'\\', L'\\', L'%',
                               L'\u00E9', L'\u4E2D', L'.', L':',  L'\n', L'\u3000'};
  // Programs with whitespace at an end exercise SetProgram's trimming; "" and " " both become the
  // empty program.
  const wchar_t* const kPrograms[] = {L"setup.exe",
                                      L"C:\\Program Files\\Brelto\\setup.exe",
                                      L"C:\\dir\\",
                                      L"C:\\a\\b c\\\\",
                                      L" setup.exe",
                                      L"\u3000C:\\dir\\setup.exe",
                                      L"\nsetup.exe",
                                      L"setup.exe\r\n",
                                      L"",
                                      L" "};
  // A fixed seed makes every run draw the same lists, so the list number in a failure message can
  // be reproduced.
  std::mt19937 random(20261214);
  // Modulo gives values in [0, n), so make_text draws a length from 0 to max_length inclusive.
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  auto make_text = [&](size_t max_length) {
    std::wstring text;
    const size_t length = pick(max_length + 1);
    for (size_t i = 0; i < length; ++i)
      text.push_back(kAlphabet[pick(std::size(kAlphabet))]);
    return text;
  };
  for (int list = 0; list < 10000; ++list) {
    CommandLine command_line{FilePath(kPrograms[pick(std::size(kPrograms))])};
    const size_t entries = pick(7);
    for (size_t i = 0; i < entries; ++i) {
      switch (pick(4)) {
        case 0: {
          // A switch with any name; the name may carry its own prefix.
          const std::wstring name = make_text(5);
          if (name.empty() || name.find(L'=') != std::wstring::npos)
            break;
          std::string utf8_name;
          // Only ASCII units of the drawn name are kept. é, 中 and U+3000 are dropped, while
          // blanks, tabs, line feeds, quotes and backslashes remain; 'Z' is lower-cased later by
          // AppendSwitchNative.
          for (wchar_t c : name) {
            if (c < 0x80)
              utf8_name.push_back(static_cast<char>(c));
          }
          if (utf8_name.empty() || utf8_name == "-" || utf8_name == "--" || utf8_name == "/") {
            break;
          }
          // The name may begin with its own prefix or hold prefix characters further in.
          command_line.AppendSwitchNative(utf8_name, make_text(6));
          break;
        }
        case 1: {
          // A plain argument shaped like a switch.
          const wchar_t* kPrefixes[] = {L"-", L"--", L"/"};
          // These entries are only split back, never re-parsed, so the parser reading them as
          // switches does not matter here.
          command_line.AppendArgNative(kPrefixes[pick(3)] + make_text(6));
          break;
        }
        default: {
          // make_text(8) can return an empty string, covering the "" case.
          command_line.AppendArgNative(make_text(8));
          break;
        }
      }
    }
    const std::wstring text = command_line.GetCommandLineString();
    // An empty text is the platform's own case: it names the calling program.
    if (text.empty())
      continue;
    // ASSERT stops at the first bad list, and the message names its index and text.
    ASSERT_EQ(command_line.argv(), SplitWithPlatform(text)) << "list " << list << ": " << text;
  }
}

TEST(CommandLineTest, EmptyOrBlankTextLeavesTheCommandLineUnchanged) {
  for (const wchar_t* text : {L"", L"   ", L" \t\r\n "}) {
    CommandLine command_line = CommandLine::FromString(text);
    // The default command line: one empty program entry and no switches.
    EXPECT_EQ(std::vector<std::wstring>{L""}, command_line.argv()) << text;
    EXPECT_TRUE(command_line.GetSwitches().empty());
    EXPECT_TRUE(command_line.GetProgram().empty());

    CommandLine kept(FilePath(L"prog"));
    kept.AppendSwitch("keep");
    // Blank text parsed into a filled command line leaves its program and switch as they were.
    kept.ParseFromString(text);
    EXPECT_EQ(L"prog --keep", kept.GetCommandLineString());
  }
}

TEST(CommandLineTest, ParsesSwitchesAndArguments) {
  struct Case {
    const wchar_t* text;
    std::vector<std::pair<std::string, std::wstring>> switches;
    std::vector<std::wstring> args;
    std::vector<std::wstring> argv;
  } cases[] = {
      // Names are lower-cased, values are kept.
      {L"p --System-Level=VALUE",
       {{"system-level", L"VALUE"}},
       {},
       {L"p", L"--system-level=VALUE"}},
      // "/" and "-" prefixes are kept in argv; a path beginning with "/" is a switch.
      {L"p /uninstall -v=1 /tmp/x",
       {{"tmp/x", L""}, {"uninstall", L""}, {"v", L"1"}},
       {},
       {L"p", L"/uninstall", L"-v=1", L"/tmp/x"}},
      // A bare "-" or "/" is a plain argument.
      {L"p - /", {}, {L"-", L"/"}, {L"p", L"-", L"/"}},
      // "--" ends switch parsing and stays as a plain argument.
      {L"p --a -- --b c", {{"a", L""}}, {L"--", L"--b", L"c"}, {L"p", L"--a", L"--", L"--b", L"c"}},
      // "=" with nothing after it gives an empty value that is not written back.
      {L"p --log-file=", {{"log-file", L""}}, {}, {L"p", L"--log-file"}},
      // The first "=" splits.
      {L"p --k=a=b", {{"k", L"a=b"}}, {}, {L"p", L"--k=a=b"}},
      // "--=value" is the empty name.
      {L"p --=v", {{"", L"v"}}, {}, {L"p", L"--=v"}},
      // The last value wins in the map; argv keeps both.
      {L"p --k=1 --k=2", {{"k", L"2"}}, {}, {L"p", L"--k=1", L"--k=2"}},
      // Switches after arguments are moved before them.
      {L"p arg --k", {{"k", L""}}, {L"arg"}, {L"p", L"--k", L"arg"}},
      // Quoted entries lose their outer blanks.
      {L"p \"  spaced  \" \"--k=  v  \"",
       {{"k", L"  v"}},
       {L"spaced"},
       {L"p", L"--k=  v", L"spaced"}},
      // The program keeps its backslashes and quotes are removed.
      {L"\"C:\\Program Files\\setup.exe\" x", {}, {L"x"}, {L"C:\\Program Files\\setup.exe", L"x"}},
  };
  // Worked row: for "p --=v", SplitSwitch gives switch text "--" and value "v", and stripping the
  // two-unit prefix leaves the empty key.
  for (const auto& c : cases) {
    CommandLine command_line = CommandLine::FromString(c.text);
    CommandLine::SwitchMap expected_switches(c.switches.begin(), c.switches.end());
    // SwitchMap is ordered by name, so in the "/tmp/x" row the map reads tmp/x, uninstall, v
    // whatever the written order.
    EXPECT_EQ(expected_switches, command_line.GetSwitches()) << c.text;
    EXPECT_EQ(c.args, command_line.GetArgs()) << c.text;
    EXPECT_EQ(c.argv, command_line.argv()) << c.text;
  }
}

TEST(CommandLineTest, RepeatedSwitchIsWrittenTwice) {
  CommandLine command_line = CommandLine::FromString(L"p --k=1 --k=2");
  // argv keeps both --k entries, though the map holds only "2", so both are written back.
  EXPECT_EQ(L"p --k=1 --k=2", command_line.GetCommandLineString());
}

TEST(CommandLineTest, SwitchQueries) {
  // The splitter removes the quotes around the path value; the native getter returns "été" as is.
  CommandLine command_line = CommandLine::FromString(
      L"p --install-archive=\"C:\\a b\\brelto.7z\" --channel=beta --name=\u00E9t\u00E9 --flag");
  EXPECT_TRUE(command_line.HasSwitch("flag"));
  EXPECT_TRUE(command_line.HasSwitch(std::string("channel")));
  EXPECT_FALSE(command_line.HasSwitch("missing"));
  EXPECT_EQ(L"beta", command_line.GetSwitchValueNative("channel"));
  EXPECT_EQ("beta", command_line.GetSwitchValueASCII("channel"));
  EXPECT_EQ(L"\u00E9t\u00E9", command_line.GetSwitchValueNative("name"));
  // For a non-ASCII value the ASCII getter gives an empty string, not a partial one.
  EXPECT_EQ("", command_line.GetSwitchValueASCII("name"));
  // A flag and a missing switch both give empty values.
  EXPECT_EQ(L"", command_line.GetSwitchValueNative("flag"));
  EXPECT_EQ(L"", command_line.GetSwitchValueNative("missing"));
  EXPECT_EQ(FilePath(L"C:\\a b\\brelto.7z"), command_line.GetSwitchValuePath("install-archive"));
}

TEST(CommandLineDeathTest, UpperCaseOrNullNamesCrash) {
  CommandLine command_line = CommandLine::FromString(L"p --flag");
  // Every lookup by name CHECKs for lower-case ASCII, RemoveSwitch included; the const char*
  // overload CHECKs for null first.
  EXPECT_IMMEDIATE_CRASH(command_line.HasSwitch("Flag"));
  EXPECT_IMMEDIATE_CRASH(command_line.GetSwitchValueNative("FLAG"));
  EXPECT_IMMEDIATE_CRASH(command_line.GetSwitchValueASCII("Flag"));
  EXPECT_IMMEDIATE_CRASH(command_line.GetSwitchValuePath("Flag"));
  EXPECT_IMMEDIATE_CRASH(command_line.RemoveSwitch("Flag"));
  EXPECT_IMMEDIATE_CRASH(command_line.HasSwitch(static_cast<const char*>(nullptr)));
}

TEST(CommandLineTest, AppendingSwitches) {
  CommandLine command_line(FilePath(L"  C:\\p.exe  "));
  // The program is trimmed on construction.
  EXPECT_EQ(L"C:\\p.exe", command_line.GetProgram().value());
  // The argument added first still ends up last, because each switch is inserted at begin_args_.
  command_line.AppendArgNative(L"arg");
  command_line.AppendSwitch("Plain");
  command_line.AppendSwitchNative("-Dash", L"V");
  command_line.AppendSwitchNative("/slash", L"");
  command_line.AppendSwitchPath("path", FilePath(L"C:\\x y\\"));
  command_line.AppendSwitchUTF8("utf8", "\xC3\xA9");
  EXPECT_EQ((std::vector<std::wstring>{L"C:\\p.exe", L"--plain", L"-dash=V", L"/slash",
                                       L"--path=C:\\x y\\", L"--utf8=\u00E9", L"arg"}),
            command_line.argv());
  EXPECT_EQ(L"V", command_line.GetSwitchValueNative("dash"));
  EXPECT_TRUE(command_line.HasSwitch("slash"));
  // The program is quoted only because it holds backslashes; --utf8=é stays bare.
  EXPECT_EQ(L"\"C:\\p.exe\" --plain -dash=V /slash --path=\"C:\\x y\\\\\" --utf8=\u00E9 arg",
            command_line.GetCommandLineString());
}

TEST(CommandLineTest, ProgramOnlyHasNoTrailingBlank) {
  EXPECT_EQ(L"\"C:\\Program Files\\a.exe\"",
            CommandLine(FilePath(L"C:\\Program Files\\a.exe")).GetCommandLineString());
  EXPECT_EQ(L"a.exe", CommandLine(FilePath(L"a.exe")).GetCommandLineString());
  // An empty command line writes as the empty string, not a lone blank.
  EXPECT_EQ(L"", CommandLine().GetCommandLineString());
}

TEST(CommandLineTest, RemoveSwitchRemovesEveryEntryOfTheName) {
  CommandLine command_line = CommandLine::FromString(L"p --a=1 /b -a=2 --ab x");
  // "-a=2" goes along with "--a=1" because matching skips the prefix; "--ab" stays because the
  // whole name up to "=" must match.
  command_line.RemoveSwitch("a");
  EXPECT_FALSE(command_line.HasSwitch("a"));
  EXPECT_TRUE(command_line.HasSwitch("ab"));
  EXPECT_EQ((std::vector<std::wstring>{L"p", L"/b", L"--ab", L"x"}), command_line.argv());
  EXPECT_EQ((std::vector<std::wstring>{L"x"}), command_line.GetArgs());
  command_line.RemoveSwitch("absent");
  // Removing an absent name changes nothing.
  EXPECT_EQ(4u, command_line.argv().size());
  // A switch added after the removal still lands before the arguments.
  command_line.AppendSwitch("c");
  // begin_args_ shrank by two, so "c" is inserted before "x".
  EXPECT_EQ(L"p /b --ab --c x", command_line.GetCommandLineString());
}

TEST(CommandLineTest, AppendArgumentsTakesSwitchesArgumentsAndOptionallyTheProgram) {
  CommandLine source = CommandLine::FromString(L"other.exe --s=1 arg");
  CommandLine target = CommandLine::FromString(L"mine.exe --t mine-arg");
  target.AppendArguments(source, false);
  // The source's "--s=1" joins the target's switches before "mine-arg", while its "arg" goes to
  // the end.
  EXPECT_EQ(L"mine.exe --t --s=1 mine-arg arg", target.GetCommandLineString());
  // A program-only source adds no entries; with include_program set, it only replaces the program.
  target.AppendArguments(CommandLine(FilePath(L"new.exe")), true);
  EXPECT_EQ(L"new.exe", target.GetProgram().value());
}

TEST(CommandLineTest, InitFromArgvParsesSwitchesButNotTheSingleArgumentForm) {
  CommandLine command_line;
  // raw_command_line_ is empty outside text parsing, so "--single-argument" is an ordinary switch
  // and "a b" a plain argument.
  command_line.InitFromArgv({L"p", L"--single-argument", L"a b", L"--K=V"});
  EXPECT_TRUE(command_line.HasSwitch("single-argument"));
  EXPECT_EQ(L"V", command_line.GetSwitchValueNative("k"));
  EXPECT_EQ(std::vector<std::wstring>{L"a b"}, command_line.GetArgs());
  EXPECT_FALSE(command_line.HasSingleArgumentSwitch());

  CommandLine empty;
  empty.InitFromArgv({});
  // An empty argv still leaves the program slot.
  EXPECT_EQ(std::vector<std::wstring>{L""}, empty.argv());
}

TEST(CommandLineTest, SingleArgumentFormTakesTheRestOfTheTextUnchanged) {
  struct Case {
    const wchar_t* text;
    const wchar_t* argument;  // null: no argument.
  } cases[] = {
      {L"setup.exe --flag --single-argument C:\\My Files\\a \"b\".txt",
       L"C:\\My Files\\a \"b\".txt"},
      {L"setup.exe -single-argument  two  blanks", L" two  blanks"},
      {L"setup.exe /single-argument x y", L"x y"},
      {L"setup.exe --single-argument=value rest", L"value rest"},
      {L"setup.exe --single-argument", nullptr},
      {L"setup.exe earlier --single-argument later", L"later"},
  };
  // For "setup.exe --single-argument", the argument would start past the end of the text, so none
  // is taken. In the "earlier" row, the plain argument before the switch is dropped. The
  // "-single-argument  two  blanks" row keeps one leading blank, because only one separator is
  // skipped.
  for (const auto& c : cases) {
    CommandLine command_line = CommandLine::FromString(c.text);
    // In this form, the switch itself never enters the map.
    EXPECT_FALSE(command_line.HasSwitch("single-argument")) << c.text;
    if (c.argument) {
      EXPECT_TRUE(command_line.HasSingleArgumentSwitch()) << c.text;
      EXPECT_EQ(std::vector<std::wstring>{c.argument}, command_line.GetArgs()) << c.text;
    } else {
      EXPECT_FALSE(command_line.HasSingleArgumentSwitch()) << c.text;
      EXPECT_TRUE(command_line.GetArgs().empty()) << c.text;
    }
  }
}

TEST(CommandLineTest, SingleArgumentWithCapitalLetterIsAnOrdinarySwitch) {
  // Matching on the written text is case-sensitive, so this stays an ordinary switch, stored
  // lower-cased, and "a b" splits into two arguments.
  CommandLine command_line = CommandLine::FromString(L"p --Single-Argument a b");
  EXPECT_TRUE(command_line.HasSwitch("single-argument"));
  EXPECT_FALSE(command_line.HasSingleArgumentSwitch());
  EXPECT_EQ((std::vector<std::wstring>{L"a", L"b"}), command_line.GetArgs());
}

TEST(CommandLineTest, SingleArgumentIsWrittenBackUnquoted) {
  CommandLine command_line =
      CommandLine::FromString(L"setup.exe --flag --single-argument C:\\My Files\\x.html");
  // The single argument is written raw after the switch, so the blank in its path appears
  // unquoted.
  EXPECT_EQ(L"setup.exe --flag --single-argument C:\\My Files\\x.html",
            command_line.GetCommandLineString());
  // The text parses back to the same argument.
  CommandLine again = CommandLine::FromString(command_line.GetCommandLineString());
  EXPECT_EQ(command_line.GetArgs(), again.GetArgs());
}

TEST(CommandLineTest, ShellFormEndsInTheSingleArgumentInsert) {
  CommandLine command_line(FilePath(L"C:\\Program Files\\Brelto\\brelto.exe"));
  command_line.AppendSwitch("from-installer");
  const std::wstring text = command_line.GetCommandLineStringForShell();
  EXPECT_EQ(L"\"C:\\Program Files\\Brelto\\brelto.exe\" --from-installer --single-argument %1",
            text);
  // The shell replaces "%1" by the clicked item, blanks and quotes included.
  std::wstring clicked = text.substr(0, text.size() - 2) + L"C:\\a b\\\"q\".html";
  CommandLine parsed = CommandLine::FromString(clicked);
  EXPECT_TRUE(parsed.HasSwitch("from-installer"));
  EXPECT_EQ(std::vector<std::wstring>{L"C:\\a b\\\"q\".html"}, parsed.GetArgs());
}

TEST(CommandLineTest, CopyAndMove) {
  CommandLine original = CommandLine::FromString(L"p --a=1 x");
  CommandLine copy(original);
  EXPECT_EQ(original.argv(), copy.argv());
  EXPECT_EQ(original.GetSwitches(), copy.GetSwitches());

  CommandLine moved(std::move(original));
  EXPECT_EQ(copy.argv(), moved.argv());
  // The moved-from object is left as the empty command line.
  EXPECT_EQ(std::vector<std::wstring>{L""}, original.argv());  // NOLINT: moved-from state
  EXPECT_TRUE(original.GetSwitches().empty());
  original.AppendSwitch("b");
  // The empty program writes as nothing, leaving the blank before the switch.
  EXPECT_EQ(L" --b", original.GetCommandLineString());
}

TEST(CommandLineTest, ProcessWideInstanceIsCreatedOnce) {
  // The test main creates the instance from the process's own text.
  ASSERT_TRUE(CommandLine::InitializedForCurrentProcess());
  CommandLine* first = CommandLine::ForCurrentProcess();
  ASSERT_NE(nullptr, first);
  // A second Init() fails and keeps the first instance.
  EXPECT_FALSE(CommandLine::Init());
  EXPECT_EQ(first, CommandLine::ForCurrentProcess());
  EXPECT_TRUE(first->GetProgram().MatchesExtension(L".exe"));
}

}  // namespace
}  // namespace base

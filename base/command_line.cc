/*
 * Holds a command line as one argv vector laid out as program, then switch entries as written,
 * then plain arguments, with begin_args_ marking where the plain arguments start. A name-to-value
 * map is kept in step with the switch entries. Text is parsed by splitting it with
 * CommandLineToArgvW and sending each entry through AppendSwitchesAndArguments, which sorts it
 * into a switch or an argument. During that parse only, raw_command_line_ views the trimmed text
 * so a "single-argument" switch can take the rest of it verbatim. Writing goes the other way:
 * GetArgumentsString quotes each entry so the same splitter returns argv unchanged, and Init()
 * creates one process-wide instance that is never deleted.
 */
#include "base/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/check.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

constexpr std::wstring_view kSwitchTerminator = L"--";
constexpr std::wstring_view kSingleArgument = L"single-argument";
constexpr wchar_t kSwitchValueSeparator = L'=';

// Init() allocates this once and nothing deletes it, so pointers from ForCurrentProcess() stay
// valid until the process ends.
CommandLine* g_current_process_command_line = nullptr;

// 2 for an entry beginning with "--", 1 for "-" or "/", else 0.
size_t GetSwitchPrefixLength(std::wstring_view entry) {
  if (entry.size() >= 2 && entry[0] == L'-' && entry[1] == L'-')
    return 2;
  if (!entry.empty() && (entry[0] == L'-' || entry[0] == L'/'))
    return 1;
  return 0;
}

// Narrow twin of the wide overload, used on switch names given as UTF-8; both agree on the ASCII
// prefixes, e.g. "-dash" gives 1 in either.
size_t GetSwitchPrefixLength(std::string_view entry) {
  if (entry.size() >= 2 && entry[0] == '-' && entry[1] == '-')
    return 2;
  if (!entry.empty() && (entry[0] == '-' || entry[0] == '/'))
    return 1;
  return 0;
}

// Splits a switch entry into its switch text (prefix and name as written) and its value.
// False for an entry that is no switch (no prefix, or nothing but the prefix).
bool SplitSwitch(std::wstring_view entry, std::wstring* switch_text, std::wstring* value) {
  switch_text->clear();
  value->clear();
  const size_t prefix_length = GetSwitchPrefixLength(entry);
  // A bare "-", "/" or "--" has nothing after its prefix and so counts as a plain argument.
  if (prefix_length == 0 || prefix_length == entry.size())
    return false;
  // Only the first "=" splits: "--k=a=b" gives switch text "--k" and value "a=b", while
  // "--log-file=" gives an empty value, the same as having no "=".
  const size_t equals = entry.find(kSwitchValueSeparator);
  switch_text->assign(entry.substr(0, equals));
  if (equals != std::wstring_view::npos)
    value->assign(entry.substr(equals + 1));
  return true;
}

// True when `entry` is a switch whose name (between prefix and "=") is exactly `name`.
bool IsSwitchWithName(std::wstring_view entry, std::wstring_view name) {
  const size_t prefix_length = GetSwitchPrefixLength(entry);
  if (prefix_length == 0 || prefix_length == entry.size())
    return false;
  std::wstring_view rest = entry.substr(prefix_length);
  // The comparison is on the text as written, so case matters: "-a=2" matches "a", "--ab" does
  // not, and "--Single-Argument" does not match "single-argument".
  return rest.substr(0, rest.find(kSwitchValueSeparator)) == name;
}

// Map keys are stored lower-cased, so an upper-case query could never match; the lookup methods
// CHECK this instead of returning a silent miss.
bool IsLowerCaseAscii(std::string_view name) {
  return std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

using CommandLineToArgvWFunction = LPWSTR*(WINAPI*)(LPCWSTR, int*);

}  // namespace

// Slot 0 is always the program, so argv_ starts with one empty entry, and begin_args_ of 1 means
// no switches yet.
CommandLine::CommandLine() : argv_(1) {}

CommandLine::CommandLine(const FilePath& program) : CommandLine() {
  SetProgram(program);
}

CommandLine::CommandLine(const CommandLine& other) = default;
CommandLine& CommandLine::operator=(const CommandLine& other) = default;

CommandLine::CommandLine(CommandLine&& other) noexcept
    : raw_command_line_(other.raw_command_line_),
      has_single_argument_(other.has_single_argument_),
      argv_(std::move(other.argv_)),
      switches_(std::move(other.switches_)),
      begin_args_(other.begin_args_) {
  // The source is put back into the default layout (one empty program slot, begin_args_ 1), so the
  // index invariant holds if it is used again.
  other.raw_command_line_ = std::wstring_view();
  other.has_single_argument_ = false;
  other.argv_.assign(1, std::wstring());
  other.switches_.clear();
  other.begin_args_ = 1;
}

CommandLine& CommandLine::operator=(CommandLine&& other) noexcept {
  // Without this guard, resetting `other` below would wipe this object.
  if (this == &other)
    return *this;
  raw_command_line_ = other.raw_command_line_;
  has_single_argument_ = other.has_single_argument_;
  argv_ = std::move(other.argv_);
  switches_ = std::move(other.switches_);
  begin_args_ = other.begin_args_;
  other.raw_command_line_ = std::wstring_view();
  other.has_single_argument_ = false;
  other.argv_.assign(1, std::wstring());
  other.switches_.clear();
  other.begin_args_ = 1;
  return *this;
}

CommandLine::~CommandLine() = default;

bool CommandLine::Init() {
  // A second call returns false and keeps the first instance.
  if (g_current_process_command_line)
    return false;
  g_current_process_command_line = new CommandLine();
  const wchar_t* text = GetCommandLineW();
  CHECK(text);
  g_current_process_command_line->ParseFromString(text);
  return true;
}

CommandLine* CommandLine::ForCurrentProcess() {
  return g_current_process_command_line;
}

bool CommandLine::InitializedForCurrentProcess() {
  return g_current_process_command_line != nullptr;
}

CommandLine CommandLine::FromString(std::wstring_view command_line) {
  CommandLine result;
  result.ParseFromString(command_line);
  return result;
}

void CommandLine::ParseFromString(std::wstring_view command_line) {
  // Whitespace-only text returns before anything is reset, so the current contents survive.
  const std::wstring_view trimmed = TrimWhitespacePieceWide(command_line, kTrimBoth);
  if (trimmed.empty())
    return;
  // The splitter needs a NUL-terminated copy.
  const std::wstring text(trimmed);
  // Set before splitting because AppendSwitchesAndArguments honours the single-argument switch
  // only while this view is non-empty; it points into `text` and is cleared below before `text` is
  // destroyed.
  raw_command_line_ = text;

  int count = 0;
  LPWSTR* args = nullptr;
  // If the downlevel API-set module loads, its CommandLineToArgvW is used; otherwise the shell32
  // import is used. If the module loads but lacks the export, args stays null and the command line
  // is reset to an empty program.
  HMODULE downlevel = LoadLibraryExW(L"api-ms-win-downlevel-shell32-l1-1-0.dll", nullptr,
                                     LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (downlevel) {
    auto split = reinterpret_cast<CommandLineToArgvWFunction>(
        reinterpret_cast<void*>(GetProcAddress(downlevel, "CommandLineToArgvW")));
    if (split)
      args = split(text.c_str(), &count);
  } else {
    args = ::CommandLineToArgvW(text.c_str(), &count);
  }

  StringVector argv;
  if (args) {
    for (int i = 0; i < count; ++i)
      argv.emplace_back(args[i]);
  }
  // Replaces any previous contents; the program comes from the first split entry.
  InitFromArgv(argv);

  raw_command_line_ = std::wstring_view();
  // The splitter's array is released with LocalFree, but only after its strings have been copied
  // into argv.
  if (args)
    LocalFree(args);
  if (downlevel)
    FreeLibrary(downlevel);
}

void CommandLine::InitFromArgv(const StringVector& argv) {
  // Resets to the default layout first, so a second call does not mix old and new entries.
  argv_.assign(1, std::wstring());
  switches_.clear();
  begin_args_ = 1;
  SetProgram(argv.empty() ? FilePath() : FilePath(argv[0]));
  if (argv.size() > 1)
    AppendSwitchesAndArguments(StringVector(argv.begin() + 1, argv.end()));
}

FilePath CommandLine::GetProgram() const {
  return FilePath(argv_[0]);
}

void CommandLine::SetProgram(const FilePath& program) {
  // Whitespace at either end is dropped, so a program of " " becomes the empty program.
  argv_[0].assign(TrimWhitespacePieceWide(program.value(), kTrimBoth));
}

bool CommandLine::HasSwitch(std::string_view name) const {
  CHECK(IsLowerCaseAscii(name));
  // The map's transparent comparator (std::less<>) lets the string_view be looked up without
  // building a std::string.
  return switches_.find(name) != switches_.end();
}

bool CommandLine::HasSwitch(const char* name) const {
  CHECK(name);
  return HasSwitch(std::string_view(name));
}

std::wstring CommandLine::GetSwitchValueNative(std::string_view name) const {
  CHECK(IsLowerCaseAscii(name));
  auto it = switches_.find(name);
  // A missing switch and a switch without a value both give an empty string; only HasSwitch tells
  // them apart.
  return it == switches_.end() ? std::wstring() : it->second;
}

std::string CommandLine::GetSwitchValueASCII(std::string_view name) const {
  const std::wstring value = GetSwitchValueNative(name);
  // Any non-ASCII unit makes the result empty rather than a partial conversion; for example, a
  // value of "été" gives "".
  if (!IsStringAsciiWide(value))
    return std::string();
  return WideToUTF8(value);
}

FilePath CommandLine::GetSwitchValuePath(std::string_view name) const {
  return FilePath(GetSwitchValueNative(name));
}

CommandLine::StringVector CommandLine::GetArgs() const {
  return StringVector(argv_.begin() + static_cast<ptrdiff_t>(begin_args_), argv_.end());
}

void CommandLine::AppendSwitch(std::string_view name) {
  AppendSwitchNative(name, std::wstring_view());
}

void CommandLine::AppendSwitchNative(std::string_view name, std::wstring_view value) {
  // Lower-casing keeps keys and written entries in agreement. "-Dash" with value "V" gives key
  // "dash" and entry "-dash=V". "Plain" with no prefix gives key "plain" and entry "--plain".
  const std::string lower_name = ToLowerAscii(name);
  std::wstring entry = UTF8ToWide(lower_name);
  const size_t prefix_length = GetSwitchPrefixLength(std::wstring_view(entry));
  // The key drops the prefix; a later call with the same name overwrites the value, while argv
  // keeps both entries.
  switches_[lower_name.substr(GetSwitchPrefixLength(std::string_view(lower_name)))] =
      std::wstring(value);
  if (prefix_length == 0)
    entry.insert(0, kSwitchTerminator);
  // An empty value writes no "=", so parsing "--log-file=" stores the entry "--log-file".
  if (!value.empty()) {
    entry.push_back(kSwitchValueSeparator);
    entry.append(value);
  }
  CHECK(begin_args_ < std::numeric_limits<size_t>::max());
  // Inserting at begin_args_ keeps switches ahead of plain arguments, even when arguments were
  // appended first.
  argv_.insert(argv_.begin() + static_cast<ptrdiff_t>(begin_args_), std::move(entry));
  ++begin_args_;
}

void CommandLine::AppendSwitchPath(std::string_view name, const FilePath& path) {
  AppendSwitchNative(name, path.value());
}

void CommandLine::AppendSwitchUTF8(std::string_view name, std::string_view value) {
  AppendSwitchNative(name, UTF8ToWide(value));
}

void CommandLine::RemoveSwitch(std::string_view name) {
  CHECK(IsLowerCaseAscii(name));
  auto it = switches_.find(name);
  if (it == switches_.end())
    return;
  switches_.erase(it);
  const std::wstring wide_name = UTF8ToWide(name);
  auto switches_end = argv_.begin() + static_cast<ptrdiff_t>(begin_args_);
  // Only the switch section [1, begin_args_) is scanned, so plain arguments shaped like the switch
  // stay. remove_if moves the survivors, in order, to the front. For "p --a=1 /b -a=2 --ab x" with
  // name "a", two entries go and begin_args_ falls from 5 to 3.
  auto kept_end = std::remove_if(argv_.begin() + 1, switches_end, [&](const std::wstring& e) {
    return IsSwitchWithName(e, wide_name);
  });
  const size_t removed = static_cast<size_t>(switches_end - kept_end);
  // A name in the map has an entry in argv unless the name itself holds "=".
  CHECK(removed > 0);
  argv_.erase(kept_end, switches_end);
  begin_args_ -= removed;
}

void CommandLine::AppendArgNative(std::wstring_view value) {
  // Appended after everything with no switch parsing; a later AppendSwitch still lands before it.
  argv_.emplace_back(value);
}

void CommandLine::AppendArg(std::string_view utf8_value) {
  AppendArgNative(UTF8ToWide(utf8_value));
}

void CommandLine::AppendArgPath(const FilePath& path) {
  AppendArgNative(path.value());
}

void CommandLine::AppendArguments(const CommandLine& other, bool include_program) {
  if (include_program)
    SetProgram(other.GetProgram());
  // Entries of `other` are re-parsed rather than copied, so its switches land before this command
  // line's plain arguments; raw_command_line_ is empty here, so "--single-argument" stays an
  // ordinary switch.
  AppendSwitchesAndArguments(StringVector(other.argv_.begin() + 1, other.argv_.end()));
}

void CommandLine::AppendSwitchesAndArguments(const StringVector& args) {
  bool parse_switches = true;
  const bool is_parsed_from_string = !raw_command_line_.empty();
  for (const std::wstring& arg : args) {
    // Trimming comes first, so a quoted "  spaced  " becomes "spaced".
    const std::wstring_view trimmed = TrimWhitespacePieceWide(arg, kTrimBoth);
    // Once "--" has been seen, parse_switches stays false, so "--" itself and every later entry
    // are plain arguments.
    parse_switches &= trimmed != kSwitchTerminator;
    std::wstring switch_text;
    std::wstring value;
    if (parse_switches && SplitSwitch(trimmed, &switch_text, &value)) {
      // The single-argument form applies only while parsing text, and only to the name as written
      // (case-sensitive). It ends the loop, so later split entries are discarded in favour of the
      // raw text.
      if (is_parsed_from_string && IsSwitchWithName(switch_text, kSingleArgument)) {
        ParseRestAsSingleArgument(switch_text);
        return;
      }
      // The switch text, prefix included, is converted to UTF-8 and lower-cased by
      // AppendSwitchNative.
      AppendSwitchNative(WideToUTF8(switch_text), value);
    } else {
      AppendArgNative(trimmed);
    }
  }
}

void CommandLine::ParseRestAsSingleArgument(std::wstring_view switch_text) {
  // Plain arguments gathered before the switch are dropped, leaving only the program and switches.
  argv_.resize(begin_args_);
  const size_t found = raw_command_line_.find(switch_text);
  // The argument starts one unit past the first occurrence of the switch text. For "setup.exe
  // -single-argument  two  blanks" the switch text ends at 26, so the argument is " two  blanks",
  // keeping its second blank. With "--single-argument=value rest", the skipped unit is "=".
  const size_t position =
      found == std::wstring_view::npos ? switch_text.size() : found + switch_text.size() + 1;
  // With nothing after the switch, no argument is added and has_single_argument_ stays false.
  if (position >= raw_command_line_.size())
    return;
  has_single_argument_ = true;
  AppendArgNative(raw_command_line_.substr(position));
}

namespace {

// Whether `text`, written bare, could come back changed: a blank or tab would split it, a
// backslash or double quote would be read as escapes, and any other whitespace unit at
// either end of the text may be trimmed off by whoever reads it (this class's own parser
// trims the whole text).
bool NeedsQuotes(std::wstring_view text) {
  return text.find_first_of(L"\\\"") != std::wstring_view::npos ||
         text.find_first_of(kWhitespaceWide) != std::wstring_view::npos;
}

}  // namespace

std::wstring CommandLine::GetArgumentsString() const {
  std::wstring text;
  bool parse_switches = true;
  for (size_t i = 1; i < argv_.size(); ++i) {
    const std::wstring& entry = argv_[i];
    // The same rule as the parser: after "--", every entry is written as a plain argument.
    parse_switches &= entry != kSwitchTerminator;
    if (i > 1)
      text.push_back(L' ');
    std::wstring switch_text;
    std::wstring value;
    if (parse_switches && SplitSwitch(entry, &switch_text, &value)) {
      if (switch_text.find_first_of(kWhitespaceWide) != std::wstring::npos ||
          switch_text.find(L'"') != std::wstring::npos) {
        // Written bare, a blank would split the entry (or, at an end of the text, be trimmed)
        // and a double quote would vanish: such an entry (a plain argument such as "-a b",
        // or an odd name) is quoted whole.
        text.append(QuoteForCommandLineToArgvW(entry));
        continue;
      }
      text.append(switch_text);
      // "=" stays whenever the entry holds it, also before an empty value, so that the
      // splitter gives the entry back as it is.
      if (entry.size() > switch_text.size()) {
        text.push_back(kSwitchValueSeparator);
        text.append(QuoteForCommandLineToArgvW(value));
      }
    } else if (has_single_argument_) {
      text.append(kSwitchTerminator);
      text.append(kSingleArgument);
      text.push_back(L' ');
      text.append(entry);
    } else if (entry.empty()) {
      // Written as nothing, the argument would vanish when the text is split again.
      text.append(L"\"\"");
    } else {
      text.append(QuoteForCommandLineToArgvW(entry));
    }
  }
  return text;
}

std::wstring CommandLine::GetCommandLineString() const {
  // An empty program writes as nothing, so a command line without a program starts with the blank
  // before its arguments.
  std::wstring text = QuoteProgramForCommandLineToArgvW(argv_[0]);
  const std::wstring arguments = GetArgumentsString();
  if (!arguments.empty()) {
    text.push_back(L' ');
    text.append(arguments);
  }
  return text;
}

std::wstring CommandLine::GetCommandLineStringForShell() const {
  // The insert goes at the very end, so whatever the shell puts in place of "%1", blanks and
  // quotes included, is taken verbatim as one argument.
  std::wstring text = GetCommandLineString();
  text.push_back(L' ');
  text.append(kSwitchTerminator);
  text.append(kSingleArgument);
  text.append(L" %1");
  return text;
}

std::wstring QuoteProgramForCommandLineToArgvW(std::wstring_view program) {
  // The splitter reads the program up to the first blank, or from an opening double quote
  // to the next one, and gives backslashes no meaning there: a path is wrapped as it is.
  if (!NeedsQuotes(program))
    return std::wstring(program);
  std::wstring out;
  out.reserve(program.size() + 2);
  out.push_back(L'"');
  out.append(program);
  out.push_back(L'"');
  return out;
}

std::wstring QuoteForCommandLineToArgvW(std::wstring_view argument) {
  if (!NeedsQuotes(argument))
    return std::wstring(argument);
  std::wstring out;
  out.reserve(argument.size() + 2);
  out.push_back(L'"');
  for (size_t i = 0; i < argument.size();) {
    if (argument[i] == L'\\') {
      size_t end = argument.find_first_not_of(L'\\', i);
      const bool before_quote_or_end = end == std::wstring_view::npos || argument[end] == L'"';
      if (end == std::wstring_view::npos)
        end = argument.size();
      const size_t run = end - i;
      out.append(before_quote_or_end ? run * 2 : run, L'\\');
      i = end;
    } else if (argument[i] == L'"') {
      // Each double quote gets its own backslash after any run before it was doubled, so a\"b
      // becomes "a\\\"b".
      out.append(L"\\\"");
      ++i;
    } else {
      out.push_back(argument[i]);
      ++i;
    }
  }
  out.push_back(L'"');
  return out;
}

}  // namespace base

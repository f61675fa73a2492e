// CommandLine: a program, switches and plain arguments, parsed from Windows command-line
// text and written back as text that the Windows splitter (CommandLineToArgvW) gives back
// unchanged.
//
// Switches begin with "--", "-" or "/"; names are lower-cased and a value follows the first
// "="; "--" alone ends switch parsing. The process-wide instance is made by Init() on the
// main thread before other threads exist and only read afterwards; other instances are plain
// values used by one thread at a time.
//
//   base::CommandLine child(setup_exe);
//   child.AppendSwitch("system-level");
//   child.AppendSwitchPath("install-archive", archive);
//   std::wstring text = child.GetCommandLineString();  // "C:\...\setup.exe" --system-level ...

#ifndef BASE_COMMAND_LINE_H_
#define BASE_COMMAND_LINE_H_

#include <stddef.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"

namespace base {

class CommandLine {
 public:
  using StringType = std::wstring;
  using StringViewType = std::wstring_view;
  using StringVector = std::vector<std::wstring>;
  // Switch names (lower-case, without prefix) to values (empty when none), ordered by name.
  using SwitchMap = std::map<std::string, std::wstring, std::less<>>;

  // The empty command line: no program, no switches, no arguments.
  CommandLine();
  // The empty command line with `program` set.
  explicit CommandLine(const FilePath& program);
  CommandLine(const CommandLine& other);
  CommandLine& operator=(const CommandLine& other);
  // The source becomes the empty command line.
  CommandLine(CommandLine&& other) noexcept;
  CommandLine& operator=(CommandLine&& other) noexcept;
  ~CommandLine();

  // Creates the process-wide instance from GetCommandLineW(); false (and no change) when it
  // exists already. The instance lives until the process ends.
  static bool Init();
  // The process-wide instance; null before Init().
  static CommandLine* ForCurrentProcess();
  static bool InitializedForCurrentProcess();

  // A new command line parsed from `command_line`.
  static CommandLine FromString(std::wstring_view command_line);

  // Parses Windows command-line text into this command line. Text that is empty or only
  // whitespace leaves it exactly as it was.
  void ParseFromString(std::wstring_view command_line);
  // Resets to `argv`: entry 0 is the program, the rest are parsed as switches and arguments.
  void InitFromArgv(const StringVector& argv);

  FilePath GetProgram() const;
  // Sets the program to `program` with whitespace trimmed at both ends.
  void SetProgram(const FilePath& program);

  // Switch queries; `name` must be lower-case (anything else ends the process).
  bool HasSwitch(std::string_view name) const;
  bool HasSwitch(const char* name) const;
  std::wstring GetSwitchValueNative(std::string_view name) const;
  // The value when it is all ASCII; otherwise empty.
  std::string GetSwitchValueASCII(std::string_view name) const;
  FilePath GetSwitchValuePath(std::string_view name) const;

  const SwitchMap& GetSwitches() const { return switches_; }
  // The whole argv: program, switches in written form, then plain arguments.
  const StringVector& argv() const { return argv_; }
  // The plain arguments (argv from the first plain argument on).
  StringVector GetArgs() const;
  // True when the rest of the text after "--single-argument" was taken as one argument.
  bool HasSingleArgumentSwitch() const { return has_single_argument_; }

  // Appends a switch (`name` may carry a prefix; "--" is supplied when it has none) before
  // the plain arguments. The map keeps the last value of a name; argv keeps every entry.
  void AppendSwitch(std::string_view name);
  void AppendSwitchNative(std::string_view name, std::wstring_view value);
  void AppendSwitchPath(std::string_view name, const FilePath& path);
  void AppendSwitchUTF8(std::string_view name, std::string_view value);
  void AppendSwitchASCII(std::string_view name, std::string_view value) {
    AppendSwitchUTF8(name, value);
  }
  // Removes every entry of the switch `name` (lower-case, without prefix).
  void RemoveSwitch(std::string_view name);

  // Appends a plain argument at the end.
  void AppendArgNative(std::wstring_view value);
  void AppendArg(std::string_view utf8_value);
  void AppendArgPath(const FilePath& path);
  // Appends the switches and arguments of `other` (and takes its program when
  // `include_program` is set).
  void AppendArguments(const CommandLine& other, bool include_program);

  // Every entry after the program, quoted so that CommandLineToArgvW gives each entry back
  // unchanged: a switch's value is quoted after its "=", an entry whose name part holds
  // whitespace or a double quote (such as the plain argument "-a b") is quoted whole, and an
  // empty plain argument is written as "".
  std::wstring GetArgumentsString() const;
  // The quoted program, then " " and the arguments text when that is not empty.
  std::wstring GetCommandLineString() const;
  // GetCommandLineString() followed by " --single-argument %1": the text of a shell verb,
  // the shell putting the clicked item where "%1" stands.
  std::wstring GetCommandLineStringForShell() const;

 private:
  void AppendSwitchesAndArguments(const StringVector& args);
  void ParseRestAsSingleArgument(std::wstring_view switch_text);

  // The trimmed text being parsed; set only inside ParseFromString().
  std::wstring_view raw_command_line_;
  bool has_single_argument_ = false;
  StringVector argv_;
  SwitchMap switches_;
  size_t begin_args_ = 1;
};

// The argument quoted so that CommandLineToArgvW gives it back: unchanged when it holds no
// whitespace unit (space, tab, line breaks, U+3000 and the others of kWhitespaceWide),
// backslash or double quote, else in double quotes with backslashes doubled before a quote
// or the end and each double quote escaped. An empty argument stays empty here; the
// command-line writer puts a plain empty argument as "" itself.
std::wstring QuoteForCommandLineToArgvW(std::wstring_view argument);

// A program path quoted so that CommandLineToArgvW gives it back as the first entry: unchanged
// when it holds no whitespace unit, backslash or double quote, else wrapped in double quotes with
// nothing escaped (the splitter reads the first entry up to the closing quote, backslashes
// included). A program holding a double quote, which no file name does, cannot be written.
std::wstring QuoteProgramForCommandLineToArgvW(std::wstring_view program);

}  // namespace base

#endif  // BASE_COMMAND_LINE_H_

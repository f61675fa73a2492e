// Building a command line argument by argument so that the system's parser
// (CommandLineToArgvW and the C runtime) gives each argument back unchanged.

#ifndef CRASH_UTIL_WIN_COMMAND_LINE_H_
#define CRASH_UTIL_WIN_COMMAND_LINE_H_

#include <string>

namespace snagwell {

// Appends `argument` to `command_line`, after a space when the line is not empty, quoted and
// escaped where it is empty or holds a space, tab, newline, vertical tab or double quote.
//   AppendQuotedArgument(L"C:\\x y\\", &line);  // appends "C:\x y\\" in double quotes
void AppendQuotedArgument(const std::wstring& argument, std::wstring* command_line);

}  // namespace snagwell

#endif  // CRASH_UTIL_WIN_COMMAND_LINE_H_

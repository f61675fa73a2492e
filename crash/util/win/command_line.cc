/*
 * Quotes one argument by the backslash rules of the system's parser. A run of backslashes stays as
 * it is unless a quote follows it, where it is doubled and one more escapes the quote, or the
 * argument ends, where it is doubled. An empty argument becomes two quotes.
 */
#include "crash/util/win/command_line.h"

namespace snagwell {

void AppendQuotedArgument(const std::wstring& argument, std::wstring* command_line) {
  if (!command_line->empty())
    command_line->push_back(L' ');
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    command_line->append(argument);
    return;
  }
  command_line->push_back(L'"');
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == argument.size()) {
      // Doubled, so that the closing quote is not escaped.
      command_line->append(backslashes * 2, L'\\');
      break;
    }
    if (argument[i] == L'"') {
      command_line->append(backslashes * 2 + 1, L'\\');
      command_line->push_back(L'"');
    } else {
      command_line->append(backslashes, L'\\');
      command_line->push_back(argument[i]);
    }
  }
  command_line->push_back(L'"');
}

}  // namespace snagwell

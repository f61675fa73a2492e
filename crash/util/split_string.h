// Splitting of text at a separator character, as the handler's KEY=VALUE options need.

#ifndef CRASH_UTIL_SPLIT_STRING_H_
#define CRASH_UTIL_SPLIT_STRING_H_

#include <string>
#include <vector>

namespace snagwell {

// The pieces between the occurrences of `separator`, empty pieces included; an empty text
// gives no piece. "a,,b" gives "a", "", "b"; "a," gives "a", "".
std::vector<std::string> SplitAtChar(const std::string& text, char separator);

// Splits at the first `separator`: false when there is none or it is the first character;
// otherwise `first` is the text before it and `rest` the (possibly empty) text after it.
bool SplitAtFirstChar(const std::string& text, char separator, std::string* first,
                      std::string* rest);

}  // namespace snagwell

#endif  // CRASH_UTIL_SPLIT_STRING_H_

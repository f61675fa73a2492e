/*
 * Two splitters built on std::string::find: SplitAtChar cuts the whole text at every separator,
 * while SplitAtFirstChar cuts only at the first one and refuses a leading separator.
 */
#include "crash/util/split_string.h"

namespace snagwell {

std::vector<std::string> SplitAtChar(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  if (text.empty())
    return pieces;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    // start moves one past each separator. For "a," the comma is found at 1, start becomes 2, the
    // next find fails, and substr(2) adds the trailing empty piece.
    start = end + 1;
  }
}

bool SplitAtFirstChar(const std::string& text, char separator, std::string* first,
                      std::string* rest) {
  const size_t at = text.find(separator);
  if (at == std::string::npos || at == 0)
    return false;
  *first = text.substr(0, at);
  *rest = text.substr(at + 1);
  return true;
}

}  // namespace snagwell

/*
 * Builds one "file:line text" stack-trace line, sizing the formatted text with a first vsnprintf
 * pass.
 */
#include "tracing/vm/vm_status.h"

#include <stdarg.h>
#include <stdio.h>

namespace lumetra {

std::string VmFormatLine(const char* file, int line, const char* format, ...) {
  char prefix[256];
  snprintf(prefix, sizeof(prefix), "%s:%d ", file, line);
  std::string result = prefix;
  va_list args;
  va_start(args, format);
  va_list copy;
  // The copy is consumed by the sizing pass, so args remains intact for the real format. A needed
  // of zero or less leaves only the prefix.
  va_copy(copy, args);
  const int needed = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed > 0) {
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
    result += text;
  }
  va_end(args);
  return result;
}

}  // namespace lumetra

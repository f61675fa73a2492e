/*
 * Windows implementations of the bounded formatting and text helpers. Formatting clamps the
 * reported length to what the buffer holds. UTF-16 text is converted in two WideCharToMultiByte
 * passes, one to size the output and one to fill it. Hex dumps are built line by line. The thread
 * description lookup resolves its system call once per process.
 */
#include "tracing/base/string_utils.h"

#include <windows.h>
#include <limits.h>

#include <mutex>

namespace lumetra {

size_t FormatTruncated(char* buffer, size_t size, const char* format, ...) {
  if (size == 0)
    return 0;
  va_list args;
  va_start(args, format);
  // Uses the MinGW vsnprintf, which returns the full needed length. The stored count is derived
  // from that: with size 6 and "abcdefgh", the result is 8 and 5 is returned.
  const int result = __mingw_vsnprintf(buffer, size, format, args);
  va_end(args);
  if (result > 0)
    return static_cast<size_t>(result) < size - 1 ? static_cast<size_t>(result) : size - 1;
  // A zero result (empty text) or a negative one (format error) leaves an empty terminated string.
  buffer[0] = '\0';
  return 0;
}

std::string JoinStrings(const std::vector<std::string>& parts, const std::string& separator) {
  std::string result;
  for (size_t i = 0; i < parts.size(); ++i) {
    // A separator goes before every part except the first, so two empty parts give just the
    // separator.
    if (i > 0)
      result += separator;
    result += parts[i];
  }
  return result;
}

bool WideToUtf8(const std::wstring& wide, std::string* out) {
  if (wide.empty() || wide.size() > static_cast<size_t>(INT_MAX))
    return false;
  const int wide_length = static_cast<int>(wide.size());
  const int needed =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_length, nullptr, 0, nullptr, nullptr);
  // The output is resized before the check, so a failed sizing pass leaves |out| empty.
  out->resize(needed > 0 ? static_cast<size_t>(needed) : 0);
  if (needed <= 0)
    return false;
  const int written = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_length, out->data(), needed,
                                          nullptr, nullptr);
  return written == needed;
}

std::string HexDump(const void* data, size_t length, size_t bytes_per_line) {
  // The printable part's column is fixed once per process by the first caller's width.
  static const size_t printable_column = 3 * bytes_per_line + 12;
  std::string result;
  if (length == 0 || bytes_per_line == 0)
    return result;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t offset = 0; offset < length; offset += bytes_per_line) {
    std::string text;
    char field[24];
    snprintf(field, sizeof(field), "%08zX: ", offset);
    text += field;
    // The last line may be short; 20 bytes give lines of 16 and 4.
    const size_t count = length - offset < bytes_per_line ? length - offset : bytes_per_line;
    for (size_t i = 0; i < count; ++i) {
      snprintf(field, sizeof(field), "%02X ", bytes[offset + i]);
      text += field;
    }
    // A short last line is padded to the same column. With 4 bytes the text is 22 characters long,
    // so 38 spaces are added.
    if (text.size() < printable_column)
      text.append(printable_column - text.size(), ' ');
    for (size_t i = 0; i < count; ++i) {
      const uint8_t c = bytes[offset + i];
      text += (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
    }
    text += '\n';
    result += text;
  }
  return result;
}

bool ThreadNameViaGetThreadDescription(std::string* out) {
  using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static GetThreadDescriptionFunction get_thread_description = nullptr;
  static std::once_flag once;
  // The function is resolved once, and later calls reuse the stored pointer or its null.
  std::call_once(once, [] {
    HMODULE kernel32 = GetModuleHandleW(L"Kernel32.dll");
    if (kernel32) {
      get_thread_description = reinterpret_cast<GetThreadDescriptionFunction>(
          reinterpret_cast<void*>(GetProcAddress(kernel32, "GetThreadDescription")));
    }
  });
  if (!get_thread_description)
    return false;
  wchar_t* description = nullptr;
  if (FAILED(get_thread_description(GetCurrentThread(), &description)))
    return false;
  // The system allocates the description, so it is copied and then released with LocalFree. An
  // empty description makes WideToUtf8 return false.
  std::wstring copy(description ? description : L"");
  LocalFree(description);
  return WideToUtf8(copy, out);
}

}  // namespace lumetra

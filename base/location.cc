/*
 * Builds Location values that record a call site's function, file and line together with the code
 * address that call returns to, and prints them or writes them into a trace. The constructor and
 * both factory functions pass the file through SkipBuildPrefix and read the return address of
 * their own call, so they must stay out of line for that address to name the caller's site. A
 * default-constructed value keeps every field empty and prints only a null program counter.
 */
#include "base/location.h"

#include <string.h>

#include <utility>

#include "absl/strings/str_format.h"

#include "tracing/client/event_context.h"

namespace base {
namespace {

// The build layout puts every source below "../../": its six characters are skipped. A
// shorter text (never produced by the build) gives its end rather than a read past it.
const char* SkipBuildPrefix(const char* file_path) {
  if (!file_path)
    return nullptr;
  // Example: "a.cc" gives strnlen 4, so the result points at its terminating NUL and the file name
  // prints as empty.
  return file_path + strnlen(file_path, 6);
}

}  // namespace

Location::Location() = default;

Location::Location(const char* function_name, const char* file_path, int line)
    : function_name_(function_name),
      file_name_(SkipBuildPrefix(file_path)),
      line_number_(line),
      program_counter_(__builtin_extract_return_addr(__builtin_return_address(0))) {}

// No function name is stored, so has_source_info() is false and ToString() prints the program
// counter even though file and line are set.
Location Location::CurrentWithoutFunction(const char* file_path, int line) {
  Location location;
  location.file_name_ = SkipBuildPrefix(file_path);
  location.line_number_ = line;
  location.program_counter_ = __builtin_extract_return_addr(__builtin_return_address(0));
  return location;
}

// The header's defaults are evaluated at the caller, so function, file and line name the caller's
// site.
Location Location::Current(const char* function_name, const char* file_path, int line) {
  Location location;
  location.function_name_ = function_name;
  location.file_name_ = SkipBuildPrefix(file_path);
  location.line_number_ = line;
  location.program_counter_ = __builtin_extract_return_addr(__builtin_return_address(0));
  return location;
}

std::string Location::ToString() const {
  // Both names must be set; a file without a function, as CurrentWithoutFunction leaves it, prints
  // as the address.
  if (has_source_info())
    return absl::StrFormat("%s@%s:%d", function_name_, file_name_, line_number_);
  return absl::StrFormat("pc:%p", program_counter_);
}

void Location::WriteIntoTrace(lumetra::AnnotationValueWriter writer) const {
  lumetra::AnnotationDictionaryWriter dict = std::move(writer).WriteDictionary();
  // Null names are written as empty strings, so the dictionary always holds all three items; an
  // empty location writes line -1.
  dict.AddItem("function_name").WriteString(function_name_ ? function_name_ : "");
  dict.AddItem("file_name").WriteString(file_name_ ? file_name_ : "");
  dict.AddItem("line_number").WriteInt64(line_number_);
}

const void* GetProgramCounter() {
  return __builtin_extract_return_addr(__builtin_return_address(0));
}

}  // namespace base

// Location: a place in the source (function, file, line and the code address of the site).
//
// Locations travel with posted tasks, blocking-call scopes, handle records, trace events and
// check messages. They point at constant program text, own no memory and are copied bit for
// bit; building one allocates nothing. Distinct values may be used on any thread.
//
//   void Foo() { Bar(FROM_HERE); }  // "Foo@base/foo.cc:12"

#ifndef BASE_LOCATION_H_
#define BASE_LOCATION_H_

#include <stdint.h>

#include <string>

namespace lumetra {
class AnnotationValueWriter;
}  // namespace lumetra

namespace base {

class Location {
 public:
  // The empty location: no names, line -1, no program counter.
  Location();
  // A location of the calling site. `file_path` must be at least six characters long: its
  // first six (the "../../" of the build layout) are skipped without being looked at. The
  // program counter is the return address of this call.
  __attribute__((noinline)) Location(const char* function_name, const char* file_path, int line);

  Location(const Location&) = default;
  Location& operator=(const Location&) = default;

  // As the constructor above, with no function name.
  __attribute__((noinline)) static Location CurrentWithoutFunction(const char* file_path, int line);
  // A location of the caller of this function (default arguments are evaluated there).
  __attribute__((noinline)) static Location Current(
      const char* function_name = __builtin_FUNCTION(), const char* file_path = __builtin_FILE(),
      int line = __builtin_LINE());

  // Copies all four fields of `other`.
  void CopyFrom(const Location& other) { *this = other; }

  // True when both the function name and the file name are set.
  bool has_source_info() const { return function_name_ && file_name_; }

  const char* function_name() const { return function_name_; }
  const char* file_name() const { return file_name_; }
  int line_number() const { return line_number_; }
  const void* program_counter() const { return program_counter_; }

  // "function@file:line" with source information, otherwise "pc:" and the program counter.
  std::string ToString() const;

  // Writes a dictionary with "function_name", "file_name" and "line_number" into `writer`.
  void WriteIntoTrace(lumetra::AnnotationValueWriter writer) const;

 private:
  const char* function_name_ = nullptr;
  const char* file_name_ = nullptr;
  int32_t line_number_ = -1;
  const void* program_counter_ = nullptr;
};

// The return address of the call to this function: identifies the calling site.
__attribute__((noinline)) const void* GetProgramCounter();

}  // namespace base

// The location of the current site, with the enclosing function's name.
#define FROM_HERE ::base::Location::Current()

#endif  // BASE_LOCATION_H_

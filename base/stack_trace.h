// File: base/stack_trace.h
//
// StackTrace captures the return addresses of the calling thread (up to 250) and prints
// them symbolised through the system's debug-help library: one line per frame with module,
// symbol, displacement, and file and line where known. Symbols are loaded at the first
// print; without them every frame prints unresolved.
//
//   base::StackTrace trace;          // captured here
//   trace.OutputToStream(&std::cerr);
//
// Thread-safety: capturing is lock-free on any thread; printing is serialised process-wide
// because the debug-help functions serve one thread at a time.

#ifndef BASE_STACK_TRACE_H_
#define BASE_STACK_TRACE_H_

#include <stddef.h>
#include <stdint.h>

#include <ostream>
#include <span>
#include <string>

namespace base {

class StackTrace {
 public:
  static constexpr size_t kMaxFrames = 250;

  // Captures the current stack (Capture).
  StackTrace();
  // Takes the given addresses (at most kMaxFrames are kept).
  StackTrace(const void* const* frames, size_t count);

  // Replaces the frames with the current thread's return addresses. Nothing is skipped: the
  // first frames lie in the capture routine and the constructor.
  void Capture();

  std::span<const void* const> addresses() const { return {frames_, count_}; }

  // Writes the symbolised lines, each starting with a tab; nothing for an empty trace.
  void OutputToStream(std::ostream* os) const;
  // The same with |prefix| before each line's tab.
  void OutputToStreamWithPrefix(std::ostream* os, const char* prefix) const;
  std::string ToString() const;

 private:
  const void* frames_[kMaxFrames];
  size_t count_ = 0;
};

namespace internal {

// The symbol look-ups a trace printer needs, behind an interface so the line format can be
// checked against chosen answers. Each look-up may fail on its own.
class StackSymbolizer {
 public:
  virtual ~StackSymbolizer() = default;
  // Whether symbols could be set up at all.
  virtual bool Ready() = 0;
  virtual bool Symbol(const void* address, std::string* name, uint64_t* displacement) = 0;
  virtual bool Line(const void* address, std::string* file, unsigned long* line) = 0;
  virtual bool Module(const void* address, std::string* module) = 0;
};

// Writes |frames| in the trace line format through |symbolizer| (not ready: the
// "Symbols not available" header, then every frame unresolved). Stops after the frame on
// which the stream enters an error state.
void OutputStackFrames(std::span<const void* const> frames, StackSymbolizer& symbolizer,
                       const char* prefix, std::ostream* os);

}  // namespace internal

}  // namespace base

#endif  // BASE_STACK_TRACE_H_

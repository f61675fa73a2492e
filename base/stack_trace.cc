/*
 * Captures up to kMaxFrames return addresses of the current thread and prints them, resolving
 * names, source lines and modules through the debug-help library. The symbolizer is built lazily
 * on the first print, and every print holds its lock for the whole output. OutputStackFrames works
 * against the StackSymbolizer interface, so a symbolizer that is not ready still yields one "(No
 * symbol)" line per address.
 */
#include "base/stack_trace.h"

#include <windows.h>
#include <dbghelp.h>
#include <stdio.h>
#include <string.h>

#include <sstream>

#include "base/files/file_path.h"
#include "base/lazy_instance.h"
#include "base/strings/utf_string_conversions.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

// The status that TryInitializeThreeTimes treats as worth retrying SymInitialize after.
constexpr DWORD kStackStatusInfoLengthMismatch = 0xC0000004;

// The process's debug-help symbol context, created at the first print and never destroyed.
// The debug-help functions may be used by one thread at a time, so all look-ups go through
// |lock|.
class DbgHelpSymbolizer final : public internal::StackSymbolizer {
 public:
  // Initialize runs once, at construction; a failure leaves the symbolizer unready for the life of
  // the process, and nothing tries again.
  DbgHelpSymbolizer() { symbols_ready_ = Initialize(); }

  Lock& lock() { return lock_; }

  bool Ready() override { return symbols_ready_; }

  // The buffer holds a SYMBOL_INFO followed by room for a 255-character name. strnlen keeps the
  // copy within that room even if the name has no terminator.
  bool Symbol(const void* address, std::string* name, uint64_t* displacement) override {
    constexpr size_t kMaxNameLength = 255;
    alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + kMaxNameLength * sizeof(char)] = {};
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = kMaxNameLength;
    DWORD64 offset = 0;
    if (!::SymFromAddr(::GetCurrentProcess(), reinterpret_cast<DWORD64>(address), &offset,
                       symbol)) {
      return false;
    }
    name->assign(symbol->Name, strnlen(symbol->Name, kMaxNameLength));
    *displacement = offset;
    return true;
  }

  // A line record without a file name yields an empty file string while keeping the line number.
  bool Line(const void* address, std::string* file, unsigned long* line) override {
    IMAGEHLP_LINE64 info = {};
    info.SizeOfStruct = sizeof(info);
    DWORD displacement = 0;
    if (!::SymGetLineFromAddr64(::GetCurrentProcess(), reinterpret_cast<DWORD64>(address),
                                &displacement, &info)) {
      return false;
    }
    file->assign(info.FileName ? info.FileName : "");
    *line = info.LineNumber;
    return true;
  }

  bool Module(const void* address, std::string* module) override {
    IMAGEHLP_MODULE64 info = {};
    info.SizeOfStruct = sizeof(info);
    if (!::SymGetModuleInfo64(::GetCurrentProcess(), reinterpret_cast<DWORD64>(address), &info)) {
      return false;
    }
    module->assign(info.ModuleName);
    return true;
  }

 private:
  // Only the length-mismatch status leads to another attempt; any other error ends the loop at
  // once with that error still set as the last error, which Initialize then reads.
  static bool TryInitializeThreeTimes() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (::SymInitialize(::GetCurrentProcess(), nullptr, TRUE))
        return true;
      if (::GetLastError() != kStackStatusInfoLengthMismatch)
        return false;
    }
    return false;
  }

  // SymSetOptions runs before SymInitialize so that undecorated names, deferred module loading and
  // line information apply to the session. The executable's directory is appended to the existing
  // search path with a semicolon.
  static bool Initialize() {
    // The library is imported by the program; take its handle, loading it only if absent.
    if (!::GetModuleHandleW(L"dbghelp.dll") && !::LoadLibraryW(L"dbghelp.dll"))
      return false;
    ::SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
    // ERROR_INVALID_PARAMETER is taken to mean that a session is already open for this process;
    // any other error gives up.
    if (!TryInitializeThreeTimes()) {
      if (::GetLastError() != ERROR_INVALID_PARAMETER)
        return false;
      // A stale session of this process: end it and start again, once.
      ::SymCleanup(::GetCurrentProcess());
      if (!TryInitializeThreeTimes())
        return false;
    }

    // Add the executable's directory to the symbol search path.
    wchar_t search_path[1024];
    if (!::SymGetSearchPathW(::GetCurrentProcess(), search_path, 1024))
      return false;
    wchar_t exe_path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, exe_path, MAX_PATH);
    // A length equal to MAX_PATH means the path was truncated, so it is rejected rather than used.
    if (length == 0 || length >= MAX_PATH)
      return false;
    std::wstring new_path = search_path;
    new_path += L";";
    new_path += FilePath(std::wstring_view(exe_path, length)).DirName().value();
    return ::SymSetSearchPathW(::GetCurrentProcess(), new_path.c_str()) != FALSE;
  }

  bool symbols_ready_ = false;
  Lock lock_;
};

// Built on the first Get, from the first print, so the debug-help library is not set up until a
// trace is actually printed.
LeakyLazyInstance<DbgHelpSymbolizer> g_symbolizer;

// `format` receives the address and the displacement cut to unsigned, so a displacement above 32
// bits prints only its low bits.
std::string FormatPointer(const char* format, const void* address, uint64_t displacement) {
  char buffer[64];
  snprintf(buffer, sizeof(buffer), format, address, static_cast<unsigned>(displacement));
  return buffer;
}

}  // namespace

StackTrace::StackTrace() {
  Capture();
}

// A count above kMaxFrames keeps only the first kMaxFrames addresses, and the rest are dropped.
StackTrace::StackTrace(const void* const* frames, size_t count) {
  count_ = count < kMaxFrames ? count : kMaxFrames;
  memcpy(frames_, frames, count_ * sizeof(frames_[0]));
}

void StackTrace::Capture() {
  // Frames are counted from the innermost one, since none is skipped, and there are never more
  // than kMaxFrames.
  count_ = ::RtlCaptureStackBackTrace(0, kMaxFrames, const_cast<void**>(frames_), nullptr);
}

void StackTrace::OutputToStream(std::ostream* os) const {
  OutputToStreamWithPrefix(os, "");
}

void StackTrace::OutputToStreamWithPrefix(std::ostream* os, const char* prefix) const {
  if (count_ == 0)
    return;
  if (count_ > kMaxFrames)
    __builtin_trap();  // impossible by construction
  DbgHelpSymbolizer* symbolizer = g_symbolizer.Get();
  // The lock is held for the whole printout, so two threads printing at once never interleave
  // their debug-help calls.
  AutoLock hold(symbolizer->lock());
  internal::OutputStackFrames(addresses(), *symbolizer, prefix, os);
}

std::string StackTrace::ToString() const {
  std::ostringstream stream;
  OutputToStream(&stream);
  return stream.str();
}

namespace internal {

// Writes one line per frame, in the form prefix, tab, "module!", then "name
// [address+displacement]" or "(No symbol) [address]", then " (file:line)" when known. When the
// symbolizer is not ready, no lookups run and only the header and raw addresses are written.
void OutputStackFrames(std::span<const void* const> frames, StackSymbolizer& symbolizer,
                       const char* prefix, std::ostream* os) {
  const bool ready = symbolizer.Ready();
  if (!ready)
    (*os) << "Symbols not available. Dumping unresolved backtrace:\n";
  for (const void* frame : frames) {
    // Stops at the first stream failure and skips the remaining frames.
    if (!os->good())
      break;
    std::string symbol;
    uint64_t displacement = 0;
    std::string file;
    unsigned long line = 0;
    std::string module;
    // `ready` short-circuits, so an unready symbolizer is never asked for any of the three
    // lookups.
    const bool has_symbol = ready && symbolizer.Symbol(frame, &symbol, &displacement);
    const bool has_line = ready && symbolizer.Line(frame, &file, &line);
    const bool has_module = ready && symbolizer.Module(frame, &module);

    (*os) << prefix << "\t";
    if (has_module)
      (*os) << module << "!";
    if (has_symbol) {
      (*os) << symbol << " " << FormatPointer("[%p+%x]", frame, displacement);
    } else {
      (*os) << "(No symbol) " << FormatPointer("[%p]", frame, 0);
    }
    if (has_line) {
      // The line number is formatted into a local buffer, so the stream's own number formatting
      // never applies to it.
      char number[24];
      snprintf(number, sizeof(number), "%lu", line);
      (*os) << " (" << file << ":" << number << ")";
    }
    (*os) << "\n";
  }
}

}  // namespace internal

}  // namespace base

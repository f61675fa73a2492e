/*
 * Tests the trace printer two ways. With FakeSymbolizer, whose tables supply chosen look-up
 * answers, the exact line text can be compared. With real captures of this thread, only the shape
 * of each line is checked, because symbols may or may not load. FailingBuf gives a stream that
 * fails partway through, to show that printing stops there. CaptureHere keeps a call frame of its
 * own, so the first captured addresses fall inside this executable.
 */
#include "base/stack_trace.h"

#include <windows.h>

#include <map>
#include <sstream>
#include <string>

#include "gtest/gtest.h"

// The linker places this symbol at the start of this executable's image, so its address is the
// allocation base that VirtualQuery reports for code in this module.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace base {
namespace {

// Answers look-ups from tables; a missing entry is a failed look-up.
class FakeSymbolizer : public internal::StackSymbolizer {
 public:
  // False makes the printer skip every look-up and print the unresolved header and frames.
  bool ready = true;
  // Keyed by the exact frame address; a frame missing from a table fails that look-up.
  std::map<const void*, std::pair<std::string, uint64_t>> symbols;
  std::map<const void*, std::pair<std::string, unsigned long>> lines;
  std::map<const void*, std::string> modules;

  bool Ready() override { return ready; }
  bool Symbol(const void* a, std::string* name, uint64_t* displacement) override {
    auto it = symbols.find(a);
    if (it == symbols.end())
      return false;
    *name = it->second.first;
    *displacement = it->second.second;
    return true;
  }
  bool Line(const void* a, std::string* file, unsigned long* line) override {
    auto it = lines.find(a);
    if (it == lines.end())
      return false;
    *file = it->second.first;
    *line = it->second.second;
    return true;
  }
  bool Module(const void* a, std::string* module) override {
    auto it = modules.find(a);
    if (it == modules.end())
      return false;
    *module = it->second;
    return true;
  }
};

// Builds fake frame addresses. They are only used as map keys and printed with %p, and never
// dereferenced.
const void* Address(uintptr_t v) {
  return reinterpret_cast<const void*>(v);
}

// The expected strings use the same %p text as the printer, so the tests do not depend on how wide
// the platform prints a pointer.
std::string Pointer(const void* p) {
  char buffer[32];
  snprintf(buffer, sizeof(buffer), "%p", p);
  return buffer;
}

TEST(StackTraceFormatTest, LinesCarryWhatTheLookUpsFound) {
  FakeSymbolizer symbolizer;
  const void* full = Address(0x140001000);
  const void* no_line = Address(0x140002000);
  const void* nothing = Address(0x140003000);
  // The three frames cover three cases. The first has every look-up. The second has a symbol only,
  // so it gets no "module!" and no "(file:line)". The third has a module only, so it prints "(No
  // symbol)" and no "+displacement". The displacement 0x1a prints in hex as "1a".
  symbolizer.symbols[full] = {"base::Run", 0x1a};
  symbolizer.lines[full] = {"base\\run.cc", 42};
  symbolizer.modules[full] = "setup";
  symbolizer.symbols[no_line] = {"Helper", 0};
  symbolizer.modules[nothing] = "kernel32";
  const void* frames[] = {full, no_line, nothing};

  std::ostringstream out;
  internal::OutputStackFrames(frames, symbolizer, ">", &out);
  EXPECT_EQ(out.str(), ">\tsetup!base::Run [" + Pointer(full) + "+1a] (base\\run.cc:42)\n" +
                           ">\tHelper [" + Pointer(no_line) + "+0]\n" +
                           ">\tkernel32!(No symbol) [" + Pointer(nothing) + "]\n");
}

TEST(StackTraceFormatTest, WithoutSymbolsEveryFramePrintsUnresolved) {
  FakeSymbolizer symbolizer;
  symbolizer.ready = false;
  const void* frames[] = {Address(0x10), Address(0x20)};
  // If this entry were consulted, "NotAsked" would appear. The expected text shows that no look-up
  // happens when the symbolizer is not ready.
  symbolizer.symbols[frames[0]] = {"NotAsked", 0};  // not consulted when not ready
  std::ostringstream out;
  internal::OutputStackFrames(frames, symbolizer, "", &out);
  EXPECT_EQ(out.str(), "Symbols not available. Dumping unresolved backtrace:\n\t(No symbol) [" +
                           Pointer(frames[0]) + "]\n\t(No symbol) [" + Pointer(frames[1]) + "]\n");
}

// A stream that fails once it has taken |limit| characters.
class FailingBuf : public std::stringbuf {
 public:
  explicit FailingBuf(size_t limit) : limit_(limit) {}

 protected:
  // A write that would cross the limit is refused whole and returns 0, so the stream marks itself
  // bad.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (written_ + static_cast<size_t>(n) > limit_)
      return 0;
    written_ += n;
    return std::stringbuf::xsputn(s, n);
  }
  // Returning eof makes any single-character write that finds no room in the put area fail too.
  int_type overflow(int_type) override { return traits_type::eof(); }

 private:
  size_t limit_;
  size_t written_ = 0;
};

TEST(StackTraceFormatTest, StopsAfterTheFrameOnWhichTheStreamFails) {
  FakeSymbolizer symbolizer;
  const void* frames[] = {Address(0x10), Address(0x20), Address(0x30)};
  int symbol_calls = 0;
  // Counts Symbol calls to show how many frames reached the symbolizer.
  struct CountingSymbolizer : FakeSymbolizer {
    int* calls;
    bool Symbol(const void* a, std::string* n, uint64_t* d) override {
      ++*calls;
      return FakeSymbolizer::Symbol(a, n, d);
    }
  } counting;
  counting.calls = &symbol_calls;
  // Five characters is less than one full line, so frame 0 fails the stream. A count of one then
  // shows that frames 1 and 2 were never looked up.
  FailingBuf buf(5);  // fails within the first line
  std::ostream out(&buf);
  internal::OutputStackFrames(frames, counting, "", &out);
  EXPECT_FALSE(out.good());
  EXPECT_EQ(symbol_calls, 1);
}

// noinline keeps this call as a real frame, so the trace starts with return addresses inside this
// executable.
__attribute__((noinline)) StackTrace CaptureHere() {
  return StackTrace();
}

TEST(StackTraceTest, CapturesThisThreadsFrames) {
  const StackTrace trace = CaptureHere();
  ASSERT_GT(trace.addresses().size(), 2u);
  EXPECT_LE(trace.addresses().size(), StackTrace::kMaxFrames);
  // Nothing is skipped: the first frames are return addresses inside this executable.
  for (size_t i = 0; i < 2; ++i) {
    MEMORY_BASIC_INFORMATION info = {};
    // VirtualQuery reports the allocation base of the region that holds the address. A match with
    // __ImageBase shows the frame lies in this module's image.
    ASSERT_NE(::VirtualQuery(trace.addresses()[i], &info, sizeof(info)), 0u);
    EXPECT_EQ(info.AllocationBase, static_cast<void*>(&__ImageBase)) << i;
  }
}

TEST(StackTraceTest, PrintsOneLinePerFrameResolvedOrNot) {
  const StackTrace trace = CaptureHere();
  const std::string text = trace.ToString();
  std::istringstream lines(text);
  std::string line;
  size_t frame_lines = 0;
  bool unresolved_header = false;
  bool any_module = false;
  bool any_symbol = false;
  while (std::getline(lines, line)) {
    if (line == "Symbols not available. Dumping unresolved backtrace:") {
      unresolved_header = true;
      continue;
    }
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line[0], '\t') << line;
    EXPECT_NE(line.find('['), std::string::npos) << line;
    if (line.find('!') != std::string::npos)
      any_module = true;
    // A '+' on a line that is not "(No symbol)" marks a resolved symbol printed with its
    // displacement.
    if (line.find("(No symbol)") == std::string::npos && line.find('+') != std::string::npos) {
      any_symbol = true;
    }
    ++frame_lines;
  }
  // The header line is skipped by the continue above, so the count equals the number of frames.
  EXPECT_EQ(frame_lines, trace.addresses().size());
  // With symbols, frames name their module, and those in system modules (which carry
  // symbols) their function with a displacement.
  if (!unresolved_header) {
    EXPECT_TRUE(any_module) << text;
    EXPECT_TRUE(any_symbol) << text;
  }
}

TEST(StackTraceTest, EmptyTracePrintsNothing) {
  // A null array with a zero count gives an empty trace.
  const StackTrace empty(nullptr, 0);
  EXPECT_EQ(empty.ToString(), "");
}

}  // namespace
}  // namespace base

// File: crash/handler/getopt_long.h
//
// The handler's long-option parser, with the calling convention of the POSIX getopt family's
// getopt_long: call it repeatedly; each call returns the next option. Non-option arguments
// are permuted behind the options (unless "POSIXLY_CORRECT" is set or the short-option
// string begins with "+" or "-"), unambiguous abbreviations of long names are accepted, and
// messages go to the standard error stream.
//
//   const LongOption options[] = {{"database", kRequiredArgument, nullptr, 256},
//                                 {nullptr, 0, nullptr, 0}};
//   GetoptState().Reset();
//   for (int opt; (opt = GetoptLong(argc, argv, "", options, nullptr)) != -1;) {
//     if (opt == 256) path = GetoptState().optarg;
//   }
//
// The parser state is process-wide (as getopt's): one parse at a time, one thread.

#ifndef CRASH_HANDLER_GETOPT_LONG_H_
#define CRASH_HANDLER_GETOPT_LONG_H_

namespace snagwell {

inline constexpr int kNoArgument = 0;
inline constexpr int kRequiredArgument = 1;
inline constexpr int kOptionalArgument = 2;

// One entry of the long-option table; the table ends with an entry whose name is nullptr.
struct LongOption {
  const char* name;  // Without the leading "--".
  int has_arg;       // kNoArgument, kRequiredArgument or kOptionalArgument.
  int* flag;         // When set, `val` is stored there and the call returns 0.
  int val;
};

struct GetoptStateData {
  int optind = 0;          // Next argument to look at; 0 starts over.
  char* optarg = nullptr;  // Argument of the option just returned, or nullptr.
  int optopt = '?';        // Short option just returned or found invalid.
  int opterr = 1;          // Print messages when not 0.
  // Position inside argv[optind] where scanning goes on; 0 at the start of an argument.
  int nextchar = 0;
  // Non-option arguments skipped before the option being scanned (permute mode).
  int skipped_start = 0;
  int skipped_count = 0;

  // Back to the initial state (a fresh parse).
  void Reset() { *this = GetoptStateData(); }
};

// The process-wide state shared by all calls.
GetoptStateData& GetoptState();

// The next option: its `val` (or 0 after storing `val` through `flag`), a short option
// character, 1 for a non-option in return-in-order mode, '?' for an error, ':' for a missing
// argument, or -1 when the options end. Stores the option's table index in `longindex` when
// not nullptr.
int GetoptLong(int argc, char* const* argv, const char* shortopts, const LongOption* longopts,
               int* longindex);

// As GetoptLong; with `flag_plus`, "+name" introduces a long option as "--name" does.
int GetoptLongInternal(int argc, char* const* argv, const char* shortopts,
                       const LongOption* longopts, int* longindex, bool flag_plus);

// Moves the `k` arguments that follow the `n` arguments at `start` in front of them, keeping
// the order inside both groups.
void PermuteArguments(char** start, int n, int k);

}  // namespace snagwell

#endif  // CRASH_HANDLER_GETOPT_LONG_H_

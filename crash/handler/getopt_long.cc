/*
 * Parses the arguments one at a time, with its position kept across calls in GetoptState: optind
 * names the argument, and nextchar the character inside a cluster of short options. In permute
 * mode, non-options before an option are skipped and recorded as skipped_start and skipped_count.
 * Once the option and its separate argument are consumed, finish_argument rotates them in front of
 * the skipped arguments. Long names match exactly or as a unique prefix. Any other argument is
 * scanned as short options against shortopts.
 */
#include "crash/handler/getopt_long.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace snagwell {

namespace {

// kPermute moves non-options behind the options. kRequireOrder stops at the first non-option.
// kReturnInOrder hands each non-option back as the argument of option 1.
enum class Ordering { kPermute, kRequireOrder, kReturnInOrder };

bool IsOption(const char* argument) {
  // A lone "-" is an ordinary argument, as "--" ends the options.
  return argument[0] == '-' && argument[1] != '\0';
}

}  // namespace

GetoptStateData& GetoptState() {
  static GetoptStateData state;
  return state;
}

// Example: n = 3 ("a", "b", "c") and k = 2 ("1", "2") give "1", "2", "a", "b", "c".
void PermuteArguments(char** start, int n, int k) {
  // Reversing the first n and then all n + k would reverse the k group as well (an option
  // and its separate argument would change places); a rotation keeps both groups in order.
  std::rotate(start, start + n, start + n + k);
}

int GetoptLong(int argc, char* const* argv, const char* shortopts, const LongOption* longopts,
               int* longindex) {
  return GetoptLongInternal(argc, argv, shortopts, longopts, longindex, false);
}

int GetoptLongInternal(int argc, char* const* argv_in, const char* shortopts,
                       const LongOption* longopts, int* longindex, bool flag_plus) {
  GetoptStateData& s = GetoptState();
  char** argv = const_cast<char**>(argv_in);
  // Calls with no arguments or no option tables at all answer '?'.
  if (argc == 0 || !argv || (!shortopts && !longopts)) {
    s.optopt = '?';
    return '?';
  }
  if (s.optind >= argc)
    return -1;
  // A "--" met at the start of an argument ends the options and is passed over.
  if (s.nextchar == 0 && strcmp(argv[s.optind], "--") == 0) {
    ++s.optind;
    return -1;
  }
  // optind 0 is a fresh parse; argv[0] is the program name and is never scanned.
  if (s.optind == 0) {
    s.optind = 1;
    s.nextchar = 0;
    s.skipped_count = 0;
    // The program name alone: nothing past it to look at (argv[1] is the closing null).
    if (s.optind >= argc)
      return -1;
  }

  Ordering ordering = Ordering::kPermute;
  if (!shortopts)
    shortopts = "";
  if (shortopts[0] == '-') {
    ordering = Ordering::kReturnInOrder;
    ++shortopts;
  } else if (shortopts[0] == '+') {
    ordering = Ordering::kRequireOrder;
    ++shortopts;
  } else if (getenv("POSIXLY_CORRECT")) {
    ordering = Ordering::kRequireOrder;
  }

  s.optarg = nullptr;
  if (s.nextchar == 0) {
    s.skipped_start = s.optind;
    s.skipped_count = 0;
    const char* argument = argv[s.optind];
    if (!IsOption(argument) && !(flag_plus && argument[0] == '+')) {
      if (ordering == Ordering::kRequireOrder)
        return -1;
      if (ordering == Ordering::kReturnInOrder) {
        s.optarg = argv[s.optind];
        ++s.optind;
        s.optopt = 1;
        return 1;
      }
      // If only non-options remain, optind returns to the first skipped one. The caller then sees
      // them from there, and the call answers -1.
      while (s.optind < argc && !IsOption(argv[s.optind]) &&
             !(flag_plus && argv[s.optind][0] == '+')) {
        ++s.optind;
        ++s.skipped_count;
      }
      if (s.optind >= argc) {
        s.optind = s.skipped_start;
        s.skipped_count = 0;
        return -1;
      }
    }
    if (strcmp(argv[s.optind], "--") == 0) {
      // Example: "prog x -- --database=D" becomes "prog -- x --database=D", and optind 2 points at
      // x.
      PermuteArguments(argv + s.skipped_start, s.skipped_count, 1);
      s.optind = s.skipped_start + 1;
      s.skipped_count = 0;
      return -1;
    }
  }

  // Moves past the option (and its separate argument), bringing the option arguments in
  // front of any skipped non-options.
  auto finish_argument = [&](int consumed) {
    if (s.skipped_count > 0) {
      PermuteArguments(argv + s.skipped_start, s.skipped_count, consumed);
      s.optind = s.skipped_start + consumed;
    } else {
      s.optind += consumed;
    }
    s.skipped_count = 0;
    s.nextchar = 0;
  };

  const char* argument = argv[s.optind];
  int position = s.nextchar;
  if (s.nextchar == 0) {
    position = 1;
    const char* name = nullptr;
    if (longopts && argument[0] == '-' && argument[1] == '-') {
      name = argument + 2;
      position = 2;
    } else if (longopts && flag_plus && argument[0] == '+') {
      name = argument + 1;
    }
    if (name) {
      // The name stops at '=', so "--data=D" compares "data".
      const size_t name_length = strcspn(name, "=");
      int found = -1;
      for (int i = 0; longopts[i].name; ++i) {
        if (strncmp(longopts[i].name, name, name_length) != 0)
          continue;
        // An exact name wins even when it also prefixes longer names, as "monitor-self" does.
        if (strlen(longopts[i].name) == name_length) {
          found = i;
          break;
        }
        // A second prefix match makes the name ambiguous. The argument is consumed, and the first
        // two matches in table order are named.
        if (found >= 0) {
          if (s.opterr) {
            fprintf(stderr, "%s: option `%s' is ambiguous (could be `--%s' or `--%s')\n", argv[0],
                    argument, longopts[found].name, longopts[i].name);
          }
          s.optopt = 0;
          finish_argument(1);
          return '?';
        }
        found = i;
      }
      if (found >= 0) {
        const LongOption& option = longopts[found];
        // The value is empty when there is no '=' or nothing follows it. In that case a required
        // argument is taken from the next argument, as in "--database= X".
        const char* inline_value = name[name_length] == '=' ? name + name_length + 1 : "";
        int consumed = 1;
        if (option.has_arg == kRequiredArgument) {
          if (inline_value[0] != '\0') {
            s.optarg = const_cast<char*>(inline_value);
          } else if (s.optind + 1 < argc) {
            // The next argument is taken even when it looks like an option.
            s.optarg = argv[s.optind + 1];
            consumed = 2;
          } else {
            if (s.opterr) {
              fprintf(stderr, "%s: argument required for option `--%s'\n", argv[0], option.name);
            }
            finish_argument(1);
            s.optopt = ':';
            return ':';
          }
        } else if (option.has_arg == kOptionalArgument && inline_value[0] != '\0') {
          s.optarg = const_cast<char*>(inline_value);
        }
        finish_argument(consumed);
        if (longindex)
          *longindex = found;
        if (option.flag) {
          *option.flag = option.val;
          return 0;
        }
        return option.val;
      }
    }
  }

  // Short options, from `position` of the current argument.
  const char c = argument[position];
  // ':' is never an option, since in shortopts it marks an argument.
  const char* entry = (c != '\0' && c != ':') ? strchr(shortopts, c) : nullptr;
  const bool at_end = argument[position + 1] == '\0';
  if (!entry) {
    if (s.opterr)
      fprintf(stderr, "%s: invalid option -- `-%c'\n", argv[0], c);
    // For a bad letter inside a cluster, nextchar moves on within the same argument. For "--bogus"
    // with no such long name, 'b' is reported and optind stays put.
    if (at_end || c == '\0') {
      finish_argument(1);
    } else {
      s.nextchar = position + 1;
    }
    s.optopt = '?';
    return '?';
  }
  s.optopt = c;
  if (entry[1] == ':') {
    // "c:" requires an argument and "c::" makes it optional: the rest of the cluster, or else the
    // next argument when one is required.
    const bool optional = entry[2] == ':';
    int consumed = 1;
    if (!at_end) {
      s.optarg = const_cast<char*>(argument + position + 1);
    } else if (!optional) {
      if (s.optind + 1 < argc) {
        s.optarg = argv[s.optind + 1];
        consumed = 2;
      } else {
        if (s.opterr)
          fprintf(stderr, "%s: argument required for option `-%c'\n", argv[0], c);
        finish_argument(1);
        s.optopt = ':';
        return ':';
      }
    }
    finish_argument(consumed);
    return c;
  }
  // For "-ab", 'a' is returned first, with nextchar at 2, and the next call returns 'b'.
  if (at_end)
    finish_argument(1);
  else
    s.nextchar = position + 1;
  return c;
}

}  // namespace snagwell

// The immediate crash used by the string and number code on a broken caller contract (a
// negative or null-with-length view, a length past a converter's limit): a breakpoint
// followed by an undefined-instruction trap, writing nothing and running no further code.
// Private to the string code until the shared immediate-crash header is in the tree.

#ifndef BASE_INTERNAL_STRINGS_IMMEDIATE_CRASH_H_
#define BASE_INTERNAL_STRINGS_IMMEDIATE_CRASH_H_

namespace base::internal {

[[noreturn]] inline void StringsImmediateCrash() {
  __asm__ volatile("int3\n\tud2");
  __builtin_unreachable();
}

}  // namespace base::internal

#endif  // BASE_INTERNAL_STRINGS_IMMEDIATE_CRASH_H_

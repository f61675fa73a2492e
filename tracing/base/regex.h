// File: tracing/base/regex.h
//
// The tracing library's regular expressions over the RE2 engine (Debian's libre2): producer
// name filters and trigger matching in the service, string redaction in the trace filter.
// Patterns compile with an 8 MiB memory limit, UTF-8, case-sensitive unless
// kRegexCaseInsensitive is given.
//
//   StatusOr<Regex> re = Regex::Create("(a)(b)?", 0);
//   std::vector<std::string_view> groups;
//   if (re.ok() && re->Submatch("a", &groups)) { ... }  // groups: "a", "a", ""
//
// Patterns that come from outside (a trace configuration) must go through Create, whose
// failure is a status; CreateOrDie is for patterns compiled into the program.
//
// Thread-safety: FullMatch may run on several threads at once; Submatch and a search
// iterator share the regex's capture slots and belong to one thread at a time.

#ifndef TRACING_BASE_REGEX_H_
#define TRACING_BASE_REGEX_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracing/base/status.h"

namespace lumetra {

inline constexpr uint8_t kRegexCaseInsensitive = 1;

class Regex {
 public:
  // A pattern with its flags, as trace filter rules carry them.
  struct Source {
    std::string pattern;
    uint8_t flags = 0;
  };

  // Compiles |pattern|; a compile error gives "RE2 compile error: <engine's text>".
  static StatusOr<Regex> Create(const std::string& pattern, uint8_t flags);
  // Compiles a pattern the program itself carries; a compile error is fatal.
  static Regex CreateOrDie(const std::string& pattern, uint8_t flags);
  static Regex CreateOrDie(const Source& source);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // Whether the whole |text| matches.
  bool FullMatch(std::string_view text) const;
  // Matches the whole |text| (anchored at both ends); on a match |out| holds the whole text
  // and then every capture group (empty for a group that took no part).
  bool Submatch(std::string_view text, std::vector<std::string_view>* out);

  const std::string& pattern() const { return pattern_; }
  uint8_t flags() const { return flags_; }

 private:
  friend class RegexSearchIterator;
  struct Engine;
  Regex(std::unique_ptr<Engine> engine, std::string pattern, uint8_t flags);

  std::unique_ptr<Engine> engine_;
  std::string pattern_;
  uint8_t flags_ = 0;
};

// Successive unanchored matches of a regex over a text; an empty match moves one byte on.
//   RegexSearchIterator it(re, "aaa");  // with a*: "aaa", then "", then nothing
class RegexSearchIterator {
 public:
  RegexSearchIterator(Regex* regex, std::string_view text);
  // The next match, or nothing when there is none.
  std::optional<std::string_view> Next();
  // The same, filling |groups| as Regex::Submatch does (the whole match, then every capture
  // group) when there is a match.
  std::optional<std::string_view> Next(std::vector<std::string_view>* groups);

 private:
  Regex* regex_;
  std::string_view text_;
  uint64_t position_ = 0;
};

// "Lumetra v0.0 (unknown)".
const char* GetVersionString();

// The scheduling boost of the tracing service; this platform offers none, so Boost always
// fails with a status.
class ScopedSchedBoost {
 public:
  enum class Policy { kSchedOther, kSchedFifo };
  static StatusOr<ScopedSchedBoost> Boost(Policy policy);

 private:
  ScopedSchedBoost() = default;
};

}  // namespace lumetra

#endif  // TRACING_BASE_REGEX_H_

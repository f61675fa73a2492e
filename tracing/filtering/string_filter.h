// File: tracing/filtering/string_filter.h
//
// `StringRuleSet`: the trace filter's ordered string rules. A string field the filter bytecode
// marks for filtering is copied into the filtered packet and then handed to the rules, which
// may blank out (redact) the capture groups of a matching regular expression in place, or stop
// further rules for a matching string. Some policies apply only to strings in the trace-marker
// form ("B|1024|payload": the payload follows the second '|'), optionally only when the
// payload begins with a marker prefix. Rules can be limited to strings of certain semantic
// types (0 to 127; strings of other types are never skipped by the mask). Redaction never
// changes a string's length: each captured group becomes the text "P60REDACTED" cut to the
// group's length, padded with '-'.
//
//   StringRuleSet rules;
//   Status status = rules.AddRule(StringRuleSet::kRedactOnMatch, "pid=(\\d+)", "", "",
//                                 StringRuleSet::TypeMask{1, 0});
//   char text[] = "pid=1234";
//   rules.Filter(text, sizeof(text) - 1, 0);  // text is now "pid=P60R"
//
// Thread-safety: none; the rule set reuses its match buffer across calls.

#ifndef TRACING_FILTERING_STRING_FILTER_H_
#define TRACING_FILTERING_STRING_FILTER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "tracing/base/regex.h"
#include "tracing/base/status.h"

namespace lumetra {

class StringRuleSet {
 public:
  enum Policy : uint8_t {
    kRedactOnMatch = 1,
    kMarkerRedactOnMatch = 2,
    kStopOnMatch = 3,
    kMarkerStopOnMatch = 4,
    kMarkerRedactAllMatches = 5,
  };

  // Bit t of the pair (word t / 64, bit t % 64) is semantic type t.
  struct TypeMask {
    uint64_t word[2] = {0, 0};
    bool Has(uint32_t type) const { return (word[type / 64] >> (type % 64)) & 1; }
    void Set(uint32_t type) { word[type / 64] |= uint64_t{1} << (type % 64); }
  };

  struct Rule {
    Policy policy;
    Regex pattern;
    std::string marker_prefix;
    std::string name;
    TypeMask semantic_types;
  };

  StringRuleSet() = default;
  StringRuleSet(StringRuleSet&&) = default;
  StringRuleSet& operator=(StringRuleSet&&) = default;
  // Copies every rule, compiling its pattern again.
  StringRuleSet(const StringRuleSet& other);
  StringRuleSet& operator=(const StringRuleSet& other);

  // Compiles |pattern| and stores the rule: over the first rule of the same non-empty name
  // (keeping that rule's place), else at the end. A pattern that does not compile is refused
  // with an error status and changes nothing.
  Status AddRule(Policy policy, const std::string& pattern, const std::string& marker_prefix,
                 const std::string& name, TypeMask semantic_types);

  // Applies the rules to [data, data + length), which may be overwritten in place (never
  // resized). True when a redacting rule matched.
  bool Filter(char* data, size_t length, uint32_t semantic_type);

  bool empty() const { return rules_.empty(); }
  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::vector<Rule> rules_;
  // Capture groups of the last match, reused across calls.
  std::vector<std::string_view> groups_;
};

// Overwrites every capture group (from index 1 on; group 0 is the whole match) in place.
void RedactStringPieces(const std::vector<std::string_view>& groups);

}  // namespace lumetra

#endif  // TRACING_FILTERING_STRING_FILTER_H_

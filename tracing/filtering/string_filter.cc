/*
 * Applies an ordered list of regex rules to one string in place. AddRule compiles and stores the
 * rules. Filter walks them in insertion order and either redacts the capture groups of the first
 * redacting rule that matches or stops at a stop rule that matches the whole string;
 * RedactStringPieces does the overwriting. Trace-marker policies locate the payload at most once
 * per Filter call and require it to begin with the rule's prefix. The match buffer groups_ is
 * shared by all rules and all calls.
 */
#include "tracing/filtering/string_filter.h"

#include <string.h>

#include <algorithm>
#include <utility>

namespace lumetra {

namespace {

constexpr char kRedactedText[] = "P60REDACTED";
// Length without the terminating NUL, so redaction copies at most these 11 visible characters.
constexpr size_t kRedactedLength = sizeof(kRedactedText) - 1;

// Where the payload of a trace-marker string ("B|1024|payload") starts, or null when the
// string has none.
const char* FindTraceMarkerPayload(const char* data, size_t length) {
  // Fewer than three bytes cannot hold a type letter, a '|' and a payload start, and strings that
  // start with 'E' are treated as having no payload; for example "E|1024" and "ab" both give null.
  if (length < 3 || data[0] == 'E')
    return nullptr;
  // The search starts at index 2, past the type letter and the first '|', so it finds the second
  // '|': for "B|1024|payload" the bar is at 6 and the payload starts at 7. A trailing bar yields
  // data + length.
  const void* bar = memchr(data + 2, '|', length - 2);
  return bar ? static_cast<const char*>(bar) + 1 : nullptr;
}

}  // namespace

void RedactStringPieces(const std::vector<std::string_view>& groups) {
  // Index 0 is the whole match and is left alone, and empty groups (including unmatched ones) are
  // skipped, so only captured bytes are written.
  for (size_t i = 1; i < groups.size(); ++i) {
    const std::string_view group = groups[i];
    if (group.empty())
      continue;
    // The groups point into the string being filtered, which the caller owns and may change.
    char* at = const_cast<char*>(group.data());
    // Cut the text to the group's length: a 4-byte group gets "P60R", and a 14-byte group gets all
    // 11 characters plus 3 dashes.
    const size_t text = std::min(group.size(), kRedactedLength);
    memcpy(at, kRedactedText, text);
    memset(at + text, '-', group.size() - text);
  }
}

StringRuleSet::StringRuleSet(const StringRuleSet& other) {
  *this = other;
}

StringRuleSet& StringRuleSet::operator=(const StringRuleSet& other) {
  if (this == &other)
    return *this;
  // Self-assignment returned early above, because clearing first would destroy the rules being
  // copied.
  rules_.clear();
  rules_.reserve(other.rules_.size());
  for (const Rule& rule : other.rules_) {
    // The pattern compiled once already, so it compiles again.
    rules_.push_back(Rule{rule.policy, Regex::CreateOrDie(rule.pattern.pattern(), 0),
                          rule.marker_prefix, rule.name, rule.semantic_types});
  }
  return *this;
}

Status StringRuleSet::AddRule(Policy policy, const std::string& pattern,
                              const std::string& marker_prefix, const std::string& name,
                              TypeMask semantic_types) {
  StatusOr<Regex> regex = Regex::Create(pattern, 0);
  if (!regex.ok())
    return regex.status();
  Rule rule{policy, std::move(regex.value()), marker_prefix, name, semantic_types};
  // Empty names never match, so unnamed rules always append; a named rule overwrites the first
  // rule with that name and keeps its position.
  if (!name.empty()) {
    for (Rule& existing : rules_) {
      if (existing.name == name) {
        existing = std::move(rule);
        return OkStatus();
      }
    }
  }
  rules_.push_back(std::move(rule));
  return OkStatus();
}

bool StringRuleSet::Filter(char* data, size_t length, uint32_t semantic_type) {
  if (rules_.empty())
    return false;
  const std::string_view text(data, length);
  // The payload is found lazily, at most once per call, and only when some marker rule gets this
  // far.
  bool payload_searched = false;
  const char* payload = nullptr;
  for (Rule& rule : rules_) {
    // Types above 127 fall outside the two 64-bit mask words, so such strings skip the mask and
    // reach every rule.
    if (semantic_type <= 127 && !rule.semantic_types.Has(semantic_type))
      continue;
    const Policy policy = rule.policy;
    // Values outside the enum's range are ignored and never reach the switch.
    if (policy < kRedactOnMatch || policy > kMarkerRedactAllMatches)
      continue;
    if (policy == kMarkerRedactOnMatch || policy == kMarkerStopOnMatch ||
        policy == kMarkerRedactAllMatches) {
      if (!payload_searched) {
        payload = FindTraceMarkerPayload(data, length);
        payload_searched = true;
      }
      if (!payload)
        continue;
      const size_t payload_offset = static_cast<size_t>(payload - data);
      const size_t prefix_length = rule.marker_prefix.size();
      // The prefix must fit in the string before it is compared: "B|1|" has its payload at offset
      // 4, equal to its length, so a rule with prefix "x" is skipped.
      if (payload_offset + prefix_length > length ||
          memcmp(payload, rule.marker_prefix.data(), prefix_length) != 0) {
        continue;
      }
    }
    switch (policy) {
      case kRedactOnMatch:
      case kMarkerRedactOnMatch:
        // The first redacting rule that matches ends the call, and later rules are not tried.
        if (rule.pattern.Submatch(text, &groups_)) {
          RedactStringPieces(groups_);
          return true;
        }
        break;
      case kStopOnMatch:
      case kMarkerStopOnMatch:
        // A stop rule needs the whole string to match, and then it ends filtering with no change,
        // even if later rules would redact.
        if (rule.pattern.FullMatch(text))
          return false;
        break;
      case kMarkerRedactAllMatches: {
        bool matched = false;
        RegexSearchIterator it(&rule.pattern, text);
        // Each match the iterator yields is redacted; the search runs over the whole text, not
        // only the payload.
        while (it.Next(&groups_)) {
          matched = true;
          RedactStringPieces(groups_);
        }
        if (matched)
          return true;
        break;
      }
    }
  }
  return false;
}

}  // namespace lumetra

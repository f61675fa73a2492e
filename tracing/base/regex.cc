/*
 * Wraps RE2. Create compiles a pattern with fixed options and sizes one shared slot vector for the
 * whole match and its capture groups. Submatch matches the whole text, and RegexSearchIterator
 * walks non-overlapping matches from a moving offset. Both write into the shared slots, so they
 * are not const and a Regex serves one match at a time; the views they return point into the text,
 * not into the slots. The file also holds the version string and a scheduling boost that always
 * fails here.
 */
#include "tracing/base/regex.h"

#include <stdio.h>

#include <mutex>

#include "re2/re2.h"

namespace lumetra {

struct Regex::Engine {
  explicit Engine(const std::string& pattern, const RE2::Options& options) : re(pattern, options) {}
  RE2 re;
  // One more than the pattern's capture groups; slot 0 is the whole match.
  std::vector<re2::StringPiece> slots;
};

Regex::Regex(std::unique_ptr<Engine> engine, std::string pattern, uint8_t flags)
    : engine_(std::move(engine)), pattern_(std::move(pattern)), flags_(flags) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

StatusOr<Regex> Regex::Create(const std::string& pattern, uint8_t flags) {
  RE2::Options options;
  // 8388608 bytes (8 MiB) caps the memory RE2 may use for the compiled pattern.
  options.set_max_mem(8388608);
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  // Case is ignored only when |flags| equals kRegexCaseInsensitive exactly; any other value,
  // including that flag combined with other bits, matches case.
  options.set_case_sensitive(flags != kRegexCaseInsensitive);
  options.set_posix_syntax(false);
  options.set_longest_match(false);
  options.set_literal(false);
  options.set_never_nl(false);
  options.set_dot_nl(false);
  options.set_never_capture(false);
  options.set_perl_classes(false);
  options.set_word_boundary(false);
  options.set_one_line(false);
  auto engine = std::make_unique<Engine>(pattern, options);
  // A pattern that does not compile gives an error status with RE2's message instead of a Regex.
  if (!engine->re.ok())
    return ErrorStatusPrintf("RE2 compile error: %s", engine->re.error().c_str());
  // Sized once here: one slot for the whole match plus one for each capture group.
  engine->slots.resize(static_cast<size_t>(engine->re.NumberOfCapturingGroups()) + 1);
  return Regex(std::move(engine), pattern, flags);
}

Regex Regex::CreateOrDie(const std::string& pattern, uint8_t flags) {
  StatusOr<Regex> re_or = Create(pattern, flags);
  // An invalid pattern stops the process.
  LUMETRA_CHECK(re_or.ok());
  return std::move(re_or.value());
}

Regex Regex::CreateOrDie(const Source& source) {
  return CreateOrDie(source.pattern, source.flags);
}

bool Regex::FullMatch(std::string_view text) const {
  // No captures are asked for, so the shared slots stay untouched, which lets this method be
  // const.
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), engine_->re);
}

bool Regex::Submatch(std::string_view text, std::vector<std::string_view>* out) {
  out->clear();
  std::vector<re2::StringPiece>& slots = engine_->slots;
  if (!engine_->re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                         RE2::ANCHOR_BOTH, slots.data(), static_cast<int>(slots.size()))) {
    return false;
  }
  for (const re2::StringPiece& slot : slots)
    out->emplace_back(slot.data() ? std::string_view(slot.data(), slot.size())
                                  : std::string_view());
  return true;
}

// The iterator keeps the raw pointer and the view, so both the Regex and the text must outlive it.
RegexSearchIterator::RegexSearchIterator(Regex* regex, std::string_view text)
    : regex_(regex), text_(text) {}

std::optional<std::string_view> RegexSearchIterator::Next() {
  return Next(nullptr);
}

std::optional<std::string_view> RegexSearchIterator::Next(std::vector<std::string_view>* groups) {
  // Once the empty-match step below has moved past the end, the walk is over.
  if (position_ > text_.size())
    return std::nullopt;
  std::vector<re2::StringPiece>& slots = regex_->engine_->slots;
  // No slots means no match to report, so the walk ends.
  if (slots.empty() ||
      !regex_->engine_->re.Match(re2::StringPiece(text_.data(), text_.size()),
                                 static_cast<size_t>(position_), text_.size(), RE2::UNANCHORED,
                                 slots.data(), static_cast<int>(slots.size()))) {
    return std::nullopt;
  }
  const re2::StringPiece& match = slots[0];
  // The end of the match as an offset into the text; RE2 returns pieces that point into the text
  // it searched.
  const uint64_t match_end = static_cast<uint64_t>(match.data() - text_.data()) + match.size();
  // After an empty match the search moves one byte on, so it cannot find the same empty match
  // forever: "a*" over "b" yields an empty match at 0, then one at 1, then ends at position 2.
  position_ = match_end + (match.empty() ? 1 : 0);
  if (groups) {
    groups->clear();
    for (const re2::StringPiece& slot : slots)
      groups->emplace_back(slot.data() ? std::string_view(slot.data(), slot.size())
                                       : std::string_view());
  }
  return std::string_view(match.data(), match.size());
}

const char* GetVersionString() {
  static char* version = nullptr;
  static std::once_flag once;
  // Built once under call_once, so every thread gets the same pointer.
  std::call_once(once, [] {
    version = new char[257];
    snprintf(version, 256, "Lumetra %s (%s)", "v0.0", "unknown");
  });
  return version;
}

StatusOr<ScopedSchedBoost> ScopedSchedBoost::Boost(Policy /*policy*/) {
  // On this platform every policy gives an error Status.
  return Status("The scheduling boost is supported only on Linux and Android");
}

}  // namespace lumetra

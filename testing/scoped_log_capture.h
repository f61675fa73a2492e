// ScopedLogCapture: collects the text (without prefix) of every log message emitted while it
// lives, so tests can check what a failure path reported. Test-only; one at a time; the
// messages are taken (no destination sees them).

#ifndef TESTING_SCOPED_LOG_CAPTURE_H_
#define TESTING_SCOPED_LOG_CAPTURE_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"

namespace testing_support {

class ScopedLogCapture {
 public:
  struct Line {
    int32_t severity;
    std::string text;
  };

  ScopedLogCapture() : previous_(base::GetLogMessageHandler()) {
    lines() = {};
    base::SetLogMessageHandler(&Record);
  }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  ~ScopedLogCapture() { base::SetLogMessageHandler(previous_); }

  const std::vector<Line>& captured() const { return lines(); }

  // Whether some captured message of `severity` contains `needle`.
  bool Contains(int32_t severity, std::string_view needle) const {
    for (const Line& line : lines()) {
      if (line.severity == severity && line.text.find(needle) != std::string::npos)
        return true;
    }
    return false;
  }

 private:
  static std::vector<Line>& lines() {
    static std::vector<Line> storage;
    return storage;
  }
  static bool Record(int32_t severity, const char*, int32_t, size_t message_start,
                     const std::string& str) {
    std::string text = str.substr(message_start < str.size() ? message_start : str.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    lines().push_back({severity, std::move(text)});
    return true;
  }

  base::LogMessageHandlerFunction previous_;
};

}  // namespace testing_support

#endif  // TESTING_SCOPED_LOG_CAPTURE_H_

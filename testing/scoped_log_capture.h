// ScopedLogCapture: collects the text (without prefix) of every log message emitted while it
// lives, so tests can check what a failure path reported. Test-only; one at a time; the
// messages are taken (no destination sees them). Messages may come from any thread (a server
// thread of the code under test logs while the test reads).

#ifndef TESTING_SCOPED_LOG_CAPTURE_H_
#define TESTING_SCOPED_LOG_CAPTURE_H_

#include <stdint.h>

#include <mutex>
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
    {
      std::lock_guard<std::mutex> hold(storage().lock);
      storage().lines.clear();
    }
    base::SetLogMessageHandler(&Record);
  }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  ~ScopedLogCapture() { base::SetLogMessageHandler(previous_); }

  // A copy of the messages captured so far.
  std::vector<Line> captured() const {
    std::lock_guard<std::mutex> hold(storage().lock);
    return storage().lines;
  }

  // Whether some captured message of `severity` contains `needle`.
  bool Contains(int32_t severity, std::string_view needle) const {
    std::lock_guard<std::mutex> hold(storage().lock);
    for (const Line& line : storage().lines) {
      if (line.severity == severity && line.text.find(needle) != std::string::npos)
        return true;
    }
    return false;
  }

 private:
  struct Storage {
    std::mutex lock;
    std::vector<Line> lines;
  };
  static Storage& storage() {
    static Storage storage;
    return storage;
  }
  static bool Record(int32_t severity, const char*, int32_t, size_t message_start,
                     const std::string& str) {
    std::string text = str.substr(message_start < str.size() ? message_start : str.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    std::lock_guard<std::mutex> hold(storage().lock);
    storage().lines.push_back({severity, std::move(text)});
    return true;
  }

  base::LogMessageHandlerFunction previous_;
};

}  // namespace testing_support

#endif  // TESTING_SCOPED_LOG_CAPTURE_H_

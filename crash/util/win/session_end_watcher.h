// File: crash/util/win/session_end_watcher.h
//
// SessionEndWatcher tells a process without windows that the user's session is ending: a
// thread with a hidden top-level window of class "snagwell_SessionEndWatcher" runs a message
// loop and calls SessionEnding when the window receives WM_ENDSESSION for a session that
// really ends. Subclasses say what to do then.
//
//   class Watcher : public SessionEndWatcher {
//     void SessionEnding() override { RecordTerminated(); }
//   };
//
// SessionEnding runs on the watcher thread; construction and destruction on the owner's.

#ifndef CRASH_UTIL_WIN_SESSION_END_WATCHER_H_
#define CRASH_UTIL_WIN_SESSION_END_WATCHER_H_

#include <windows.h>

#include <atomic>

#include "crash/util/thread/thread.h"
#include "crash/util/win/scoped_handle.h"

namespace snagwell {

// Creates the watcher's hidden top-level window. A seam because Wine without a display driver
// creates no top-level windows at all (only message-only ones), so tests under Wine serve a
// window that can receive the messages sent to it.
class SessionEndWindowApi {
 public:
  virtual ~SessionEndWindowApi() = default;
  // CreateWindowExW of class `atom` with `param` as the creation parameter.
  virtual HWND CreateWatcherWindow(ATOM atom, HINSTANCE instance, void* param);
};

SessionEndWindowApi& GetSessionEndWindowApi();

// Replaces the window API while it lives (scopes nest); the caller keeps ownership.
class ScopedSessionEndWindowApiForTesting {
 public:
  explicit ScopedSessionEndWindowApiForTesting(SessionEndWindowApi* api);
  ScopedSessionEndWindowApiForTesting(const ScopedSessionEndWindowApiForTesting&) = delete;
  ScopedSessionEndWindowApiForTesting& operator=(const ScopedSessionEndWindowApiForTesting&) =
      delete;
  ~ScopedSessionEndWindowApiForTesting();

 private:
  SessionEndWindowApi* previous_;
};

class SessionEndWatcher : public SnagwellThread {
 public:
  // Creates the events and starts the watcher thread.
  SessionEndWatcher();
  SessionEndWatcher(const SessionEndWatcher&) = delete;
  SessionEndWatcher& operator=(const SessionEndWatcher&) = delete;
  // Closes the window (if it still exists) and joins the thread.
  ~SessionEndWatcher() override;

  // Waits until the window exists or its creation failed.
  void WaitForStart();
  // The hidden window, or nullptr (before start, after failure or once closed).
  HWND GetWindow() const { return window_.load(); }

 protected:
  // Waits until the message loop is over (test support for subclasses).
  void WaitForStop();

 private:
  void ThreadMain() override;
  virtual void SessionEnding() = 0;
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM w_param, LPARAM l_param);

  std::atomic<HWND> window_{nullptr};
  ScopedKernelHANDLE started_;
  ScopedKernelHANDLE stopped_;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_WIN_SESSION_END_WATCHER_H_

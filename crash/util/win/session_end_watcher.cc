/*
 * The constructor creates two manual-reset events and starts a thread. ThreadMain registers a
 * window class, creates the window through the replaceable window API, publishes it in window_,
 * sets started_, and pumps messages until WindowProc clears window_ on WM_DESTROY. WindowProc ties
 * the window to its watcher through GWLP_USERDATA from WM_CREATE on; on a real session end it
 * calls SessionEnding and posts WM_CLOSE. The destructor waits for start, posts WM_CLOSE if a
 * window remains, then joins. started_ is set on every way out of ThreadMain, so that wait cannot
 * hang.
 */
#include "crash/util/win/session_end_watcher.h"

#include "base/logging.h"
#include "crash/util/win/scoped_set_event.h"

namespace snagwell {

namespace {

constexpr wchar_t kWindowClassName[] = L"snagwell_SessionEndWatcher";

// Manual reset: once set, the event stays signalled and every later wait returns at once. A null
// result is logged and returned, which the handle owner treats as holding nothing.
HANDLE CreateManualResetEvent() {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event)
    PLOG(ERROR) << "CreateEvent";
  return event;
}

// Null means the built-in default API; only the testing scope sets and restores it.
SessionEndWindowApi* g_window_api = nullptr;

}  // namespace

HWND SessionEndWindowApi::CreateWatcherWindow(ATOM atom, HINSTANCE instance, void* param) {
  return ::CreateWindowExW(0, reinterpret_cast<const wchar_t*>(static_cast<uintptr_t>(atom)),
                           nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, instance, param);
}

// The default instance is a function-local static, built on first use.
SessionEndWindowApi& GetSessionEndWindowApi() {
  static SessionEndWindowApi default_api;
  return g_window_api ? *g_window_api : default_api;
}

// Saves the current override so the destructor can restore it, which lets scopes nest.
ScopedSessionEndWindowApiForTesting::ScopedSessionEndWindowApiForTesting(SessionEndWindowApi* api)
    : previous_(g_window_api) {
  g_window_api = api;
}

ScopedSessionEndWindowApiForTesting::~ScopedSessionEndWindowApiForTesting() {
  g_window_api = previous_;
}

SessionEndWatcher::SessionEndWatcher()
    : started_(CreateManualResetEvent()), stopped_(CreateManualResetEvent()) {
  // Started only after both events exist, since ThreadMain signals them.
  Start();
}

SessionEndWatcher::~SessionEndWatcher() {
  // After this wait, window_ either holds the window or never will, so the load below cannot miss
  // a window still being created.
  WaitForStart();
  if (HWND window = window_.load()) {
    // DefWindowProc answers WM_CLOSE by destroying the window on the watcher thread; WM_DESTROY
    // then clears window_ and the loop ends.
    if (!::PostMessageW(window, WM_CLOSE, 0, 0))
      PLOG(ERROR) << "PostMessage";
  }
  Join();
}

void SessionEndWatcher::WaitForStart() {
  if (::WaitForSingleObject(started_.get(), INFINITE) != WAIT_OBJECT_0)
    PLOG(ERROR) << "WaitForSingleObject";
}

void SessionEndWatcher::WaitForStop() {
  if (::WaitForSingleObject(stopped_.get(), INFINITE) != WAIT_OBJECT_0)
    PLOG(ERROR) << "WaitForSingleObject";
}

void SessionEndWatcher::ThreadMain() {
  // Destructors run in reverse order, so on an early return started_ is set first, then stopped_.
  ScopedSetEvent call_set_stop(stopped_.get());
  ScopedSetEvent call_set_start(started_.get());

  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = &WindowProc;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = kWindowClassName;
  const ATOM atom = ::RegisterClassW(&window_class);
  if (!atom) {
    PLOG(ERROR) << "RegisterClass";
    return;
  }
  // From here the class is unregistered on every return, after the window owner declared below has
  // gone.
  ScopedWindowClass window_class_owner(atom);

  // Cleared first: a refusal that sets no error code must not be logged with whatever code an
  // earlier call left behind.
  ::SetLastError(ERROR_SUCCESS);
  // `this` is the creation parameter that WindowProc stores at WM_CREATE.
  HWND window = GetSessionEndWindowApi().CreateWatcherWindow(atom, window_class.hInstance, this);
  if (!window) {
    if (::GetLastError() != ERROR_SUCCESS) {
      PLOG(ERROR) << "CreateWindow";
    } else {
      // What a window system without a display driver does (Wine's): the watcher then has no
      // window, which costs only the notice of the session's end.
      LOG(WARNING) << "CreateWindow: refused without an error code (no display driver?); the "
                      "end of the session goes unnoticed";
    }
    // The scoped setters still signal started_ and stopped_; window_ stays null.
    return;
  }
  // Published before started_ is set, so WaitForStart callers see the window.
  window_.store(window);
  ScopedWindow window_owner(window);
  ::SetEvent(started_.get());

  // WindowProc clears window_ on WM_DESTROY, which is dispatched from inside this loop.
  while (window_.load()) {
    MSG message;
    // Filtered to this window; 0 means WM_QUIT and -1 a failure.
    const BOOL result = ::GetMessageW(&message, window, 0, 0);
    if (result == 0 || result == -1) {
      // A failure once the window has already been cleared is expected and goes unlogged.
      if (result == -1 && window_.load())
        PLOG(ERROR) << "GetMessage";
      break;
    }
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }

  ::SetEvent(stopped_.get());
  // Destroyed already when the loop ended through WM_DESTROY.
  if (!::IsWindow(window))
    window_owner.release();
}

// static
LRESULT CALLBACK SessionEndWatcher::WindowProc(HWND window, UINT message, WPARAM w_param,
                                               LPARAM l_param) {
  ::SetLastError(ERROR_SUCCESS);
  // The pointer is absent until WM_CREATE stores it. The last error is cleared first, so a
  // genuinely zero value is not logged as a failure.
  SessionEndWatcher* self =
      reinterpret_cast<SessionEndWatcher*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self && ::GetLastError() != ERROR_SUCCESS)
    PLOG(ERROR) << "GetWindowLongPtr";
  if (!self && message == WM_CREATE) {
    const CREATESTRUCTW* create = reinterpret_cast<const CREATESTRUCTW*>(l_param);
    // The watcher pointer that ThreadMain passed when it created the window.
    self = static_cast<SessionEndWatcher*>(create->lpCreateParams);
    ::SetLastError(ERROR_SUCCESS);
    // The previous value is zero here, so only a set error code marks a failure.
    if (!::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self)) &&
        ::GetLastError() != ERROR_SUCCESS) {
      PLOG(ERROR) << "SetWindowLongPtr";
    }
  }
  if (self) {
    if (message == WM_DESTROY) {
      ::SetLastError(ERROR_SUCCESS);
      // Detached first, so later messages during destruction find no watcher.
      if (!::SetWindowLongPtrW(window, GWLP_USERDATA, 0) && ::GetLastError() != ERROR_SUCCESS)
        PLOG(ERROR) << "SetWindowLongPtr";
      // Ends the message loop and tells the destructor there is no window left to close.
      self->window_.store(nullptr);
    } else if (message == WM_ENDSESSION && w_param == TRUE) {
      // Runs on the watcher thread; a w_param of FALSE means the end was cancelled and is ignored.
      self->SessionEnding();
      // Closing the window ends the loop, so the watcher stops once it has reported the end.
      if (!::PostMessageW(window, WM_CLOSE, 0, 0))
        PLOG(ERROR) << "PostMessage";
    }
  }
  // Every message, handled or not, also reaches the default procedure, which destroys the window
  // on WM_CLOSE.
  return ::DefWindowProcW(window, message, w_param, l_param);
}

}  // namespace snagwell

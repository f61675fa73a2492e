#include "installer/setup/internal/setup_test_hook.h"

#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/strings/number_conversions.h"
#include "installer/util/callback_work_item.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"

namespace installer::internal {

#if defined(BRELTO_SETUP_TEST_HOOKS)

namespace {

enum class HookAction { kNone, kFail, kKill, kHang };

struct Hook {
  HookAction action = HookAction::kNone;
  unsigned point = 0;  // The Nth point passed, or 0 when the point is chosen by name.
  std::string name;    // The point's name when chosen by name: its first passing.
  unsigned passed = 0;
};

Hook& GetHook() {
  static Hook hook = [] {
    Hook parsed;
    char buffer[64] = {};
    DWORD length = ::GetEnvironmentVariableA("BRELTO_SETUP_TEST_HOOK", buffer, sizeof(buffer));
    if (length == 0 || length >= sizeof(buffer))
      return parsed;
    const std::string text(buffer, length);
    HookAction action = HookAction::kNone;
    if (text.rfind("fail:", 0) == 0)
      action = HookAction::kFail;
    else if (text.rfind("kill:", 0) == 0)
      action = HookAction::kKill;
    else if (text.rfind("hang:", 0) == 0)
      action = HookAction::kHang;
    const std::string where = text.substr(5);
    if (action == HookAction::kNone || where.empty())
      return parsed;
    unsigned point = 0;
    if (base::StringToUint(where, &point)) {
      if (!point)
        return parsed;
      parsed.point = point;
    } else {
      parsed.name = where;
    }
    parsed.action = action;
    return parsed;
  }();
  return hook;
}

// Puts a hook point before every item added at its top level.
class HookedWorkItemList : public WorkItemList {
 public:
  void AddWorkItem(std::unique_ptr<WorkItem> work_item) override {
    WorkItemList::AddWorkItem(WorkItem::CreateCallbackWorkItem(
        base::BindOnce([](const CallbackWorkItem&) { return TestHookPoint("install item"); }),
        base::BindOnce([](const CallbackWorkItem&) {})));
    WorkItemList::AddWorkItem(std::move(work_item));
  }
};

}  // namespace

std::unique_ptr<WorkItemList> CreateInstallWorkItemList() {
  if (GetHook().action == HookAction::kNone)
    return WorkItem::CreateWorkItemList();
  return std::make_unique<HookedWorkItemList>();
}

bool TestHookPoint(const char* where) {
  Hook& hook = GetHook();
  if (hook.action == HookAction::kNone)
    return true;
  ++hook.passed;
  LOG(INFO) << "Test hook point " << hook.passed << ": " << where;
  const bool here = hook.point ? hook.passed == hook.point : hook.name == where;
  if (!here)
    return true;
  if (hook.action == HookAction::kKill) {
    ::TerminateProcess(::GetCurrentProcess(), kTestHookKillExitCode);
  }
  if (hook.action == HookAction::kHang) {
    // The test ends the process from outside once it reads this line.
    LOG(INFO) << "Test hook: hanging at point " << hook.passed;
    for (;;)
      ::Sleep(INFINITE);
  }
  LOG(ERROR) << "Test hook: failing at point " << hook.passed;
  // A point chosen by name fails once: its first passing.
  hook.name.clear();
  return false;
}

#else  // !defined(BRELTO_SETUP_TEST_HOOKS)

std::unique_ptr<WorkItemList> CreateInstallWorkItemList() {
  return WorkItem::CreateWorkItemList();
}

bool TestHookPoint(const char* /*where*/) {
  return true;
}

#endif  // defined(BRELTO_SETUP_TEST_HOOKS)

}  // namespace installer::internal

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

enum class HookAction { kNone, kFail, kKill };

struct Hook {
  HookAction action = HookAction::kNone;
  unsigned point = 0;
  unsigned passed = 0;
};

Hook& GetHook() {
  static Hook hook = [] {
    Hook parsed;
    char buffer[64] = {};
    DWORD length = ::GetEnvironmentVariableA("BRELTO_SETUP_TEST_HOOK", buffer, sizeof(buffer));
    if (length == 0 || length >= sizeof(buffer))
      return parsed;
    std::string text(buffer, length);
    unsigned point = 0;
    if (text.rfind("fail:", 0) == 0 && base::StringToUint(text.substr(5), &point) && point) {
      parsed.action = HookAction::kFail;
    } else if (text.rfind("kill:", 0) == 0 && base::StringToUint(text.substr(5), &point) && point) {
      parsed.action = HookAction::kKill;
    }
    parsed.point = point;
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
  if (hook.passed != hook.point)
    return true;
  if (hook.action == HookAction::kKill) {
    ::TerminateProcess(::GetCurrentProcess(), kTestHookKillExitCode);
  }
  LOG(ERROR) << "Test hook: failing at point " << hook.point;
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

/*
 * Tests the sequence-bound observer list against test task runners. The fixture installs `runner_`
 * as the thread's default, so observers added in a test are bound to it, and their notifications
 * wait until the test runs that runner. The tests cover what adding and removing return, delivery
 * only on the adding sequence, dropped notifications for removed or re-added observers, a list
 * that outlives its last outside reference, the add-during-notification policy, and notifying from
 * another thread.
 */
#include "base/observer_list_threadsafe.h"

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/task/test/test_sequenced_task_runner.h"

namespace base {
namespace {

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void OnValue(int value, const std::string& tag) {
    values.push_back(value);
    tags.push_back(tag);
  }
  std::vector<int> values;
  std::vector<std::string> tags;
};

using List = SequenceBoundObserverList<Observer>;

class SequenceBoundObserverListTest : public testing::Test {
 protected:
  ScopedRefPtr<TestSequencedTaskRunner> runner_ = MakeRefCounted<TestSequencedTaskRunner>();
  // Declared after `runner_`, so member order builds it from an already created runner.
  SequencedTaskRunner::CurrentDefaultHandle handle_{runner_};
};

TEST_F(SequenceBoundObserverListTest, AddAndRemoveReportWhetherOthersAreThere) {
  auto list = MakeRefCounted<List>();
  Observer a, b;
  // Adding returns whether observers were there before, and removing returns whether any remain,
  // so only the first add and the last remove yield false.
  EXPECT_FALSE(list->AddObserver(&a));
  EXPECT_TRUE(list->AddObserver(&b));
  EXPECT_TRUE(list->RemoveObserver(&a));
  EXPECT_TRUE(list->RemoveObserver(&a));  // Absent: nothing happens.
  EXPECT_FALSE(list->RemoveObserver(&b));
}

TEST_F(SequenceBoundObserverListTest, NotificationsArriveOnTheAddingSequenceOnly) {
  auto list = MakeRefCounted<List>();
  auto other_runner = MakeRefCounted<TestSequencedTaskRunner>();
  Observer here, there;
  list->AddObserver(&here);
  {
    // Replaces the fixture's default for this block only, so `there` is bound to `other_runner`.
    SequencedTaskRunner::CurrentDefaultHandle other(
        other_runner, SequencedTaskRunner::CurrentDefaultHandle::MayAlreadyExist{});
    list->AddObserver(&there);
  }
  list->Notify(FROM_HERE, &Observer::OnValue, 7, std::string("seven"));
  EXPECT_TRUE(here.values.empty());  // Posted, not run inline.

  // One task ran: the notification for `here`, because the one for `there` was posted to
  // `other_runner`.
  EXPECT_EQ(runner_->RunUntilIdle(), 1u);
  EXPECT_EQ(here.values, std::vector<int>{7});
  EXPECT_EQ(here.tags, std::vector<std::string>{"seven"});
  EXPECT_TRUE(there.values.empty());

  EXPECT_EQ(other_runner->RunUntilIdle(), 1u);
  EXPECT_EQ(there.values, std::vector<int>{7});
}

TEST_F(SequenceBoundObserverListTest, RemovedOrReaddedObserversDropEarlierNotifications) {
  auto list = MakeRefCounted<List>();
  Observer removed, readded, kept;
  list->AddObserver(&removed);
  list->AddObserver(&readded);
  list->AddObserver(&kept);
  list->Notify(FROM_HERE, &Observer::OnValue, 1, std::string());
  list->RemoveObserver(&removed);
  // The new addition gets a higher add counter, so the first notification, posted with the old
  // counter, fails the match in NotifyWrapper and is dropped.
  list->AddObserver(&readded);  // A new addition: the pending notification was for the old one.
  list->Notify(FROM_HERE, &Observer::OnValue, 2, std::string());
  runner_->RunUntilIdle();
  EXPECT_TRUE(removed.values.empty());
  EXPECT_EQ(readded.values, std::vector<int>{2});
  // `kept` keeps its counter and gets both notifications; `removed` is no longer in the map and
  // gets neither.
  EXPECT_EQ(kept.values, (std::vector<int>{1, 2}));
}

TEST_F(SequenceBoundObserverListTest, PostedNotificationsKeepTheListAlive) {
  Observer a;
  {
    auto list = MakeRefCounted<List>();
    list->AddObserver(&a);
    // Each posted task binds a reference to the list, so leaving this scope does not destroy the
    // list before delivery.
    list->Notify(FROM_HERE, &Observer::OnValue, 5, std::string());
  }
  runner_->RunUntilIdle();
  EXPECT_EQ(a.values, std::vector<int>{5});
}

// Adds `newcomer` to the list while it is being notified.
class AddingObserver : public Observer {
 public:
  AddingObserver(List* list, Observer* newcomer) : list_(list), newcomer_(newcomer) {}
  void OnValue(int value, const std::string& tag) override {
    Observer::OnValue(value, tag);
    // std::exchange nulls `newcomer_`, so only the first notification adds it.
    if (newcomer_)
      list_->AddObserver(std::exchange(newcomer_, nullptr));
  }

 private:
  List* list_;
  Observer* newcomer_;
};

TEST_F(SequenceBoundObserverListTest, ObserverAddedDuringANotificationFollowsThePolicy) {
  struct Case {
    ObserverListPolicy policy;
    std::vector<int> newcomer_values;
  };
  for (const Case& c : {Case{ObserverListPolicy::kAllObservers, {3}},
                        Case{ObserverListPolicy::kExistingOnly, {}}}) {
    auto list = MakeRefCounted<List>(c.policy);
    Observer newcomer;
    AddingObserver adder(list.get(), &newcomer);
    list->AddObserver(&adder);
    list->Notify(FROM_HERE, &Observer::OnValue, 3, std::string("three"));
    runner_->RunUntilIdle();
    EXPECT_EQ(adder.values, std::vector<int>{3});
    // With kAllObservers, AddObserver runs inside NotifyWrapper, finds the current notification
    // set for this list, and posts it to `newcomer`. RunUntilIdle then runs that second task too.
    // kExistingOnly posts nothing.
    EXPECT_EQ(newcomer.values, c.newcomer_values);
    // NotifyWrapper puts back the previous value, which is null, after each delivery.
    EXPECT_EQ(*ObserverListThreadSafeCurrentNotification(), nullptr);
  }
}

TEST_F(SequenceBoundObserverListTest, NotifyFromAnotherThreadPostsToTheObserversSequence) {
  auto list = MakeRefCounted<List>();
  Observer a;
  list->AddObserver(&a);
  // After join the task is already posted to `runner_`, the sequence that added `a`, and RunUntil
  // waits up to five seconds for it.
  std::thread([&] { list->Notify(FROM_HERE, &Observer::OnValue, 9, std::string()); }).join();
  EXPECT_TRUE(runner_->RunUntil([&] { return !a.values.empty(); }, TimeDelta::FromSeconds(5)));
  EXPECT_EQ(a.values, std::vector<int>{9});
}

}  // namespace
}  // namespace base

/*
 * Tests the single-sequence observer list through Listener, which appends its id to a shared log
 * when notified, and Actor, which also runs a one-shot action on its first notification in order
 * to add, remove, clear or iterate mid-iteration. Notify clears the log, runs one full iteration
 * and returns the ids in the order they were reached. ReportCapture swaps in a log handler that
 * collects ERROR lines, so tests can check the non-fatal reports.
 */
#include "base/observer_list.h"

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/logging.h"

namespace base {
namespace {

class Listener {
 public:
  explicit Listener(std::vector<int>* log, int id) : log_(log), id_(id) {}
  virtual ~Listener() = default;
  virtual void OnEvent() { log_->push_back(id_); }

 private:
  std::vector<int>* log_;
  int id_;
};

// Runs `action` the first time it is notified.
class Actor : public Listener {
 public:
  Actor(std::vector<int>* log, int id, std::function<void()> action)
      : Listener(log, id), action_(std::move(action)) {}
  void OnEvent() override {
    Listener::OnEvent();
    if (action_) {
      // The action is taken out and `action_` nulled before it runs, since a moved-from
      // std::function has an unspecified state. An action that notifies again, as the nested test
      // does, then finds no action and does not recurse.
      auto action = std::move(action_);
      action_ = nullptr;
      action();
    }
  }

 private:
  std::function<void()> action_;
};

std::vector<int> Notify(ObserverList<Listener>& list, std::vector<int>* log) {
  log->clear();
  for (Listener& l : list)
    l.OnEvent();
  return *log;
}

// Captures the ERROR lines the non-fatal reports write.
class ReportCapture {
 public:
  ReportCapture() {
    // Emptied on construction so a test sees only the reports made while it holds a capture.
    lines().clear();
    previous_ = GetLogMessageHandler();
    SetLogMessageHandler(&Capture);
  }
  ~ReportCapture() { SetLogMessageHandler(previous_); }
  static std::vector<std::string>& lines() {
    // Function-local static, because Capture is a plain function pointer with no object to reach.
    static std::vector<std::string> captured;
    return captured;
  }

 private:
  static bool Capture(int32_t severity, const char*, int32_t, size_t start,
                      const std::string& text) {
    // Only ERROR lines are kept, without the prefix that ends at `start`.
    if (severity == LOGGING_ERROR)
      lines().push_back(text.substr(start));
    return true;
  }
  LogMessageHandlerFunction previous_;
};

TEST(ObserverListTest, NotifiesInAdditionOrder) {
  std::vector<int> log;
  Listener a(&log, 1), b(&log, 2), c(&log, 3);
  ObserverList<Listener> list;
  EXPECT_TRUE(list.empty());
  list.AddObserver(&a);
  list.AddObserver(&b);
  list.AddObserver(&c);
  EXPECT_EQ(list.live_count(), 3u);
  EXPECT_EQ(Notify(list, &log), (std::vector<int>{1, 2, 3}));

  list.RemoveObserver(&b);
  EXPECT_FALSE(list.HasObserver(&b));
  EXPECT_EQ(list.live_count(), 2u);
  EXPECT_EQ(Notify(list, &log), (std::vector<int>{1, 3}));
  list.RemoveObserver(&b);  // Absent: nothing happens.
  EXPECT_EQ(list.live_count(), 2u);
}

TEST(ObserverListTest, AddingTwiceIsReportedOnceAndKeepsOneEntry) {
  std::vector<int> log;
  Listener a(&log, 1);
  ObserverList<Listener> list;
  ReportCapture capture;
  list.AddObserver(&a);
  list.AddObserver(&a);
  EXPECT_EQ(list.live_count(), 1u);
  EXPECT_EQ(Notify(list, &log), (std::vector<int>{1}));
  ASSERT_EQ(ReportCapture::lines().size(), 1u);
  EXPECT_NE(ReportCapture::lines()[0].find("NOTREACHED hit. Observers can only be added once!"),
            std::string::npos)
      << ReportCapture::lines()[0];
}

TEST(ObserverListTest, RemovalDuringIterationIsSkippedThenCompacted) {
  std::vector<int> log;
  ObserverList<Listener> list;
  Listener b(&log, 2), c(&log, 3), d(&log, 4);
  // 1 removes 3 (not yet visited) and itself.
  Actor a(&log, 1, [&] {
    list.RemoveObserver(&c);
    list.RemoveObserver(&a);
  });
  for (Listener* l : std::vector<Listener*>{&a, &b, &c, &d})
    list.AddObserver(l);

  // Slots 0 (a) and 2 (c) become null during the iteration, and slot 2 is skipped, so 2 and 4
  // follow 1. The iterator's destructor then compacts the list to [b, d], and 4 added minus 2
  // removed leaves a live count of 2.
  EXPECT_EQ(Notify(list, &log), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(list.live_count(), 2u);
  // The null slots are gone; order kept, so a new observer comes last.
  Listener e(&log, 5);
  list.AddObserver(&e);
  EXPECT_EQ(Notify(list, &log), (std::vector<int>{2, 4, 5}));
  // Nothing is left to remove, because the iterator's destructor already compacted.
  EXPECT_EQ(list.Compact(), 0u);
}

TEST(ObserverListTest, AdditionsDuringIterationFollowThePolicy) {
  struct Case {
    ObserverListPolicy policy;
    std::vector<int> first_pass;
  };
  for (const Case& c : {Case{ObserverListPolicy::kAllObservers, {1, 2, 9}},
                        Case{ObserverListPolicy::kExistingOnly, {1, 2}}}) {
    std::vector<int> log;
    ObserverList<Listener> list(c.policy);
    Listener added(&log, 9);
    Actor a(&log, 1, [&] { list.AddObserver(&added); });
    Listener b(&log, 2);
    list.AddObserver(&a);
    list.AddObserver(&b);
    // kAllObservers sets the iterator's limit to the largest size_t, so its bound follows the
    // grown vector and reaches 9. kExistingOnly caps it at the 2 slots present when the iteration
    // began.
    EXPECT_EQ(Notify(list, &log), c.first_pass);
    // The Actor's action is spent, so the second pass adds nothing and every policy reaches all
    // three.
    EXPECT_EQ(Notify(list, &log), (std::vector<int>{1, 2, 9}));
  }
}

TEST(ObserverListTest, NestedIterationIsReportedAndProceeds) {
  std::vector<int> log;
  ObserverList<Listener> list;
  std::vector<int> inner;
  Actor a(&log, 1, [&] { inner = Notify(list, &log); });
  Listener b(&log, 2);
  list.AddObserver(&a);
  list.AddObserver(&b);
  ReportCapture capture;
  for (Listener& l : list)
    l.OnEvent();
  // The inner Notify cleared the log and reached both; its call to `a` found the action already
  // spent.
  EXPECT_EQ(inner, (std::vector<int>{1, 2}));
  // The inner Iterator's constructor found the outer one linked and reported once.
  EXPECT_EQ(ReportCapture::lines().size(), 1u);
  if (!ReportCapture::lines().empty()) {
    EXPECT_NE(ReportCapture::lines()[0].find("Check failed: !check_reentrancy"), std::string::npos);
  }
}

TEST(ObserverListTest, RemovalDuringNestedIterationCompactsOnlyAfterTheOuterEnds) {
  std::vector<int> log;
  ObserverList<Listener> list;
  Listener b(&log, 2);
  Actor a(&log, 1, [&] {
    for (Listener& l : list) {
      if (&l == &b)
        list.RemoveObserver(&b);
    }
  });
  Listener c(&log, 3);
  list.AddObserver(&a);
  list.AddObserver(&b);
  list.AddObserver(&c);
  ReportCapture capture;  // Silences the nested-iteration report.
  // The inner iteration ended while the outer still ran: the slot stays null and is skipped.
  EXPECT_EQ(Notify(list, &log), (std::vector<int>{1, 3}));
  EXPECT_EQ(Notify(list, &log), (std::vector<int>{1, 3}));
}

TEST(ObserverListTest, ClearDuringIterationStopsFurtherNotifications) {
  std::vector<int> log;
  ObserverList<Listener> list;
  Actor a(&log, 1, [&] { list.Clear(); });
  Listener b(&log, 2);
  list.AddObserver(&a);
  list.AddObserver(&b);
  // Clear nulls every slot during the iteration, so b is skipped and the live count drops to 0.
  EXPECT_EQ(Notify(list, &log), (std::vector<int>{1}));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(Notify(list, &log), std::vector<int>{});
}

}  // namespace
}  // namespace base

// Callbacks, binding, weak pointers and closure holders.

#include "base/callback.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/closure_runner_scope.h"
#include "base/scoped_refptr.h"
#include "base/weak_ptr.h"
#include "testing/immediate_crash_death_test.h"

namespace base {
namespace {

int Add(int a, int b) {
  return a + b;
}

// Counts destructions of bound arguments, to see when a state is destroyed.
struct DestructionCounter {
  // Copies share the pointer, so every copy's destruction is counted. Tests zero the count after
  // binding to ignore temporaries.
  explicit DestructionCounter(int* count) : count(count) {}
  DestructionCounter(const DestructionCounter& other) : count(other.count) {}
  ~DestructionCounter() {
    if (count)
      ++*count;
  }
  int* count;
};

// A receiver whose weak pointers can be invalidated, or killed by destroying the Counter, on
// demand.
class Counter {
 public:
  void Increment(int by) { value_ += by; }
  int Get() const { return value_; }
  WeakPtr<Counter> AsWeakPtr() { return weak_factory_.GetWeakPtr(); }
  void Invalidate() { weak_factory_.InvalidateWeakPtrs(); }
  bool HasWeakPtrs() const { return weak_factory_.HasWeakPtrs(); }

 private:
  int value_ = 0;
  WeakPtrFactory<Counter> weak_factory_{this};
};

// ---- Binding and running ----

TEST(CallbackTest, BindsLeadingArgumentsOfFunctionsMethodsAndLambdas) {
  // Bound arguments fill the leading parameters: 2 becomes a and the run argument 3 becomes b,
  // giving 5.
  EXPECT_EQ(BindRepeating(&Add, 2).Run(3), 5);
  EXPECT_EQ(BindOnce(&Add, 2, 40).Run(), 42);
  // 3 is bound as a, and running with 4 and 5 gives 3 * 4 + 5 = 17.
  EXPECT_EQ(BindRepeating([](int a, int b, int c) { return a * b + c; }, 3).Run(4, 5), 17);

  Counter counter;
  RepeatingCallback<void(int)> inc = BindRepeating(&Counter::Increment, &counter);
  inc.Run(2);
  inc.Run(3);
  // Two runs add 2 and then 3, so the value is 5.
  EXPECT_EQ(counter.Get(), 5);
  EXPECT_EQ(BindOnce(&Counter::Get, &counter).Run(), 5);

  std::string captured = "x";
  // The lambda captures captured by reference, so running it appends the bound "yz".
  BindOnce([&captured](const std::string& s) { captured += s; }, std::string("yz")).Run();
  EXPECT_EQ(captured, "xyz");
}

int NoexceptTwice(int v) noexcept {
  return v * 2;
}

// Records its destruction through destroyed_, so a test can see when the last reference goes.
class Shared : public RefCountedThreadSafe<Shared> {
 public:
  explicit Shared(bool* destroyed) : destroyed_(destroyed) {}
  int Value() const { return 9; }

 private:
  friend class RefCountedThreadSafe<Shared>;
  ~Shared() { *destroyed_ = true; }
  bool* destroyed_;
};

TEST(CallbackTest, RefCountedReceiverLivesAsLongAsTheCallback) {
  bool destroyed = false;
  RepeatingCallback<int()> cb;
  {
    ScopedRefPtr<Shared> shared = MakeRefCounted<Shared>(&destroyed);
    // The state keeps a reference to the Shared, so it survives the scope until cb.Reset releases
    // the state.
    cb = BindRepeating(&Shared::Value, shared);
  }
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(cb.Run(), 9);
  cb.Reset();
  EXPECT_TRUE(destroyed);
  // A noexcept function binds as well: 21 doubled is 42.
  EXPECT_EQ(BindOnce(&NoexceptTwice, 21).Run(), 42);
}

TEST(CallbackTest, OnceCallbackMovesBoundArgumentsIntoTheCall) {
  auto owned = std::make_unique<int>(7);
  OnceCallback<int()> cb =
      BindOnce([](std::unique_ptr<int> p) { return *p * 6; }, std::move(owned));
  EXPECT_EQ(std::move(cb).Run(), 42);
}

TEST(CallbackTest, RunningAOnceCallbackEmptiesItAndDestroysTheStateAfterTheCall) {
  int destroyed = 0;
  bool empty_during_call = false;
  OnceClosure cb;
  // cb binds a pointer to itself, to observe that Run has emptied it before the function runs.
  cb = BindOnce(
      [](OnceClosure* self, bool* empty, int* destroyed_count, const DestructionCounter&) {
        *empty = self->is_null();
        // The state (and the bound counter) is alive while the function runs.
        EXPECT_EQ(*destroyed_count, 0);
      },
      &cb, &empty_during_call, &destroyed, DestructionCounter(&destroyed));
  destroyed = 0;  // temporaries made while binding
  std::move(cb).Run();
  EXPECT_TRUE(empty_during_call);
  EXPECT_TRUE(cb.is_null());
  // Only the bound counter's destruction is counted, once, after the call returns and the Releaser
  // drops the last reference.
  EXPECT_EQ(destroyed, 1);
}

TEST(CallbackTest, CopiesShareOneStateDestroyedOnce) {
  int destroyed = 0;
  auto cb = std::make_unique<RepeatingClosure>(
      BindRepeating([](const DestructionCounter&) {}, DestructionCounter(&destroyed)));
  destroyed = 0;
  auto copy1 = std::make_unique<RepeatingClosure>(*cb);
  auto copy2 = std::make_unique<RepeatingClosure>(*copy1);
  // cb and each of the two copies hold one reference, giving 3. Equality compares the shared state
  // pointer.
  EXPECT_EQ(cb->bind_state_for_testing()->ref_count_for_testing(), 3);
  EXPECT_EQ(*cb, *copy2);
  cb.reset();
  copy1.reset();
  // Two releases leave one reference, so nothing is destroyed until copy2 goes.
  EXPECT_EQ(destroyed, 0);
  copy2->Run();
  copy2.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(CallbackTest, MoveAssignmentReleasesTheOldState) {
  int destroyed = 0;
  RepeatingClosure a =
      BindRepeating([](const DestructionCounter&) {}, DestructionCounter(&destroyed));
  RepeatingClosure b = BindRepeating([] {});
  destroyed = 0;
  // Move assignment releases a's old state, giving one destruction, and leaves b null.
  a = std::move(b);
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(b.is_null());
  EXPECT_FALSE(a.is_null());
  a.Reset();
  EXPECT_TRUE(a.is_null());
}

TEST(CallbackTest, RepeatingConvertsToOnce) {
  int runs = 0;
  RepeatingClosure repeating = BindRepeating([](int* n) { ++*n; }, &runs);
  // The conversion takes a copy that adds a reference, so repeating keeps its state and both can
  // run, bringing runs to 2.
  OnceClosure once = repeating;
  std::move(once).Run();
  repeating.Run();
  EXPECT_EQ(runs, 2);
}

TEST(CallbackTest, DefaultStateIsNeverCancelledAndAlwaysMaybeValid) {
  RepeatingClosure cb = BindRepeating([] {});
  EXPECT_FALSE(cb.IsCancelled());
  EXPECT_TRUE(cb.MaybeValid());
  // The two-argument constructor installs the default query. The invoke pointer can be null
  // because this state is never run.
  internal::BindStateBase state(nullptr, [](const internal::BindStateBase*) {});
  EXPECT_FALSE(state.IsCancelled());
  EXPECT_TRUE(state.MaybeValid());
}

TEST(CallbackTest, RunningANullCallbackEndsTheProcess) {
  // Run traps on the null state before it invokes anything.
  EXPECT_TRAP(OnceClosure().Run());
}

// ---- Weak pointers ----

TEST(WeakPtrTest, InvalidationKillsOldPointersOnly) {
  Counter counter;
  WeakPtr<Counter> old_ptr = counter.AsWeakPtr();
  EXPECT_EQ(old_ptr.get(), &counter);
  EXPECT_TRUE(counter.HasWeakPtrs());
  // Invalidation makes every existing pointer from this factory return null.
  counter.Invalidate();
  EXPECT_EQ(old_ptr.get(), nullptr);
  EXPECT_TRUE(old_ptr.WasInvalidated());
  EXPECT_FALSE(counter.HasWeakPtrs());  // the fresh flag has only the factory's reference
  // A pointer made after invalidation is valid, while the old one stays dead.
  WeakPtr<Counter> new_ptr = counter.AsWeakPtr();
  EXPECT_EQ(new_ptr.get(), &counter);
  EXPECT_EQ(old_ptr.get(), nullptr);
}

TEST(WeakPtrTest, DestroyingTheFactoryInvalidatesAndTheFlagOutlivesIt) {
  auto counter = std::make_unique<Counter>();
  WeakPtr<Counter> ptr = counter->AsWeakPtr();
  EXPECT_TRUE(ptr.MaybeValid());
  // Destroying the Counter destroys its factory, which invalidates ptr.
  counter.reset();
  EXPECT_FALSE(ptr.MaybeValid());
  EXPECT_EQ(ptr.get(), nullptr);
  EXPECT_FALSE(ptr);
  WeakPtr<Counter> copy = ptr;  // copying a dead pointer is fine
  EXPECT_EQ(copy.get(), nullptr);
}

TEST(WeakPtrTest, DefaultAndResetPointersAreNull) {
  WeakPtr<Counter> none;
  EXPECT_EQ(none.get(), nullptr);
  EXPECT_FALSE(none.WasInvalidated());
  Counter counter;
  WeakPtr<Counter> ptr = counter.AsWeakPtr();
  ptr.reset();
  EXPECT_EQ(ptr.get(), nullptr);
  EXPECT_FALSE(counter.HasWeakPtrs());
}

TEST(WeakPtrTest, CallbackBoundToAWeakPointerIsCancelledWithItsFactory) {
  auto counter = std::make_unique<Counter>();
  // Binding through a WeakPtr lets the state's query report cancellation once the pointer dies,
  // and a run then skips the method.
  RepeatingCallback<void(int)> inc = BindRepeating(&Counter::Increment, counter->AsWeakPtr());
  EXPECT_FALSE(inc.IsCancelled());
  EXPECT_TRUE(inc.MaybeValid());
  inc.Run(4);
  EXPECT_EQ(counter->Get(), 4);
  counter->Invalidate();
  EXPECT_TRUE(inc.IsCancelled());
  EXPECT_FALSE(inc.MaybeValid());
  inc.Run(100);  // does nothing
  EXPECT_EQ(counter->Get(), 4);
  counter.reset();
  EXPECT_TRUE(inc.IsCancelled());
  inc.Run(1);  // the receiver is gone: still nothing
}

TEST(WeakPtrTest, NullWeakReceiverIsCancelled) {
  // A default WeakPtr receiver is cancelled from the start, and Run calls nothing.
  OnceCallback<void(int)> cb = BindOnce(&Counter::Increment, WeakPtr<Counter>());
  EXPECT_TRUE(cb.IsCancelled());
  EXPECT_FALSE(cb.MaybeValid());
  std::move(cb).Run(1);
}

// ---- ClosureRunnerScope ----

TEST(ClosureRunnerScopeTest, RunsOnDestructionUnlessReleased) {
  std::vector<int> order;
  {
    // The scope runs its closure on destruction, appending 1.
    ClosureRunnerScope scope(BindOnce([](std::vector<int>* o) { o->push_back(1); }, &order));
  }
  EXPECT_EQ(order, std::vector<int>{1});
  OnceClosure released;
  {
    ClosureRunnerScope scope(BindOnce([](std::vector<int>* o) { o->push_back(2); }, &order));
    // Release hands the closure back and leaves the scope empty, so its destruction runs nothing.
    released = scope.Release();
    EXPECT_TRUE(scope.is_empty());
  }
  EXPECT_EQ(order, std::vector<int>{1});
  std::move(released).Run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  { ClosureRunnerScope empty; }  // runs nothing
}

TEST(ClosureRunnerScopeTest, MoveAssignmentRunsTheHeldClosureFirst) {
  std::vector<int> order;
  ClosureRunnerScope a(BindOnce([](std::vector<int>* o) { o->push_back(1); }, &order));
  ClosureRunnerScope b(BindOnce([](std::vector<int>* o) { o->push_back(2); }, &order));
  // Move assignment runs a's held closure (1) before taking over b's.
  a = std::move(b);
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_TRUE(b.is_empty());
  ClosureRunnerScope& self = a;
  a = std::move(self);  // self-assignment runs nothing
  EXPECT_EQ(order, std::vector<int>{1});
  a.RunAndReset();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // RunAndReset empties the scope, so a second call runs nothing.
  a.RunAndReset();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace base

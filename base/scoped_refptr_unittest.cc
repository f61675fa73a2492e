/*
 * Tests the intrusive reference count: the last holder destroys the object exactly once, copies
 * and moves adjust the count, self-assignment keeps the reference, and both count overflow and a
 * copy taken at count zero end the process.
 */
#include "base/scoped_refptr.h"

#include <utility>

#include "gtest/gtest.h"

#include "testing/immediate_crash_death_test.h"

namespace base {
namespace {

class Counted : public RefCountedThreadSafe<Counted> {
 public:
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}

 private:
  friend class RefCountedThreadSafe<Counted>;
  // The destructor is private, with RefCountedThreadSafe as friend, so only Release can delete the
  // object; each deletion increments *destroyed_.
  ~Counted() { ++*destroyed_; }
  int* destroyed_;
};

TEST(ScopedRefPtrTest, LastHolderDestroysTheObjectOnce) {
  int destroyed = 0;
  ScopedRefPtr<Counted> a = MakeRefCounted<Counted>(&destroyed);
  EXPECT_TRUE(a->HasOneRef());
  {
    ScopedRefPtr<Counted> b = a;
    ScopedRefPtr<Counted> c;
    c = b;
    EXPECT_FALSE(a->HasOneRef());
  }
  EXPECT_TRUE(a->HasOneRef());
  EXPECT_EQ(destroyed, 0);
  a.reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(a, nullptr);
}

TEST(ScopedRefPtrTest, MoveAssignmentReleasesTheOldObjectAtOnce) {
  int destroyed_first = 0;
  int destroyed_second = 0;
  ScopedRefPtr<Counted> a = MakeRefCounted<Counted>(&destroyed_first);
  ScopedRefPtr<Counted> b = MakeRefCounted<Counted>(&destroyed_second);
  a = std::move(b);
  EXPECT_EQ(destroyed_first, 1);
  EXPECT_EQ(b, nullptr);
  ScopedRefPtr<Counted>& self = a;
  a = std::move(self);  // self-move keeps the reference
  EXPECT_EQ(destroyed_second, 0);
  // Copy assignment builds a copy before swapping, so the count goes 1 to 2 and then back to 1,
  // and the object is not freed.
  a = a;  // self-copy too
  EXPECT_TRUE(a->HasOneRef());
}

// A counted object whose last release does not free it, so a holder can outlive the count.
class Unfreed {
 public:
  void AddRef() const { count_.Increment(); }
  void AddRefOnLiveObject() const { count_.IncrementOnLiveObject(); }
  void Release() const { count_.Decrement(); }

 private:
  mutable subtle::AtomicRefCount count_;
};

// Release takes the count from 1 to 0 without freeing, so the copy's IncrementOnLiveObject sees 0
// and traps.
TEST(ScopedRefPtrTest, CopyingAReferenceToADeadObjectEndsTheProcess) {
  EXPECT_TRAP({
    static Unfreed object;
    ScopedRefPtr<Unfreed> holder(&object);
    object.Release();  // count 0: the object is dead for its owners
    ScopedRefPtr<Unfreed> copy(holder);
  });
}

// fetch_add returns INT32_MAX, the value before the add, so Increment traps.
TEST(ScopedRefPtrTest, CountOverflowEndsTheProcess) {
  EXPECT_TRAP({
    subtle::AtomicRefCount count(INT32_MAX);
    count.Increment();
  });
}

}  // namespace
}  // namespace base

// Sequence and task tokens: identify the sequence a thread currently runs and the task within
// it. Task scheduling opens a `TaskScope` around each task it runs; a thread outside any task
// gets a sequence token of its own the first time one is asked for.
//
// Thread-safety: tokens are taken from process-wide atomic counters; the current tokens are
// per thread.

#ifndef BASE_SEQUENCE_TOKEN_H_
#define BASE_SEQUENCE_TOKEN_H_

#include <stdint.h>

namespace base {

class SequenceToken {
 public:
  // An invalid token.
  SequenceToken() = default;

  // A new token, distinct from every token taken before in this process.
  static SequenceToken Create();
  // The calling thread's current token; the thread gets a new one the first time.
  static SequenceToken GetForCurrentThread();

  bool IsValid() const { return token_ != kInvalidToken; }
  int32_t ToInternalValue() const { return token_; }

  bool operator==(const SequenceToken& other) const = default;

 private:
  friend class TaskScope;
  static constexpr int32_t kInvalidToken = -1;
  explicit SequenceToken(int32_t token) : token_(token) {}

  int32_t token_ = kInvalidToken;
};

class TaskToken {
 public:
  TaskToken() = default;
  static TaskToken Create();
  // The calling thread's current task token; invalid outside a `TaskScope`.
  static TaskToken GetForCurrentThread();

  bool IsValid() const { return token_ != -1; }
  int32_t ToInternalValue() const { return token_; }
  bool operator==(const TaskToken& other) const = default;

 private:
  friend class TaskScope;
  explicit TaskToken(int32_t token) : token_(token) {}
  int32_t token_ = -1;
};

// Makes a sequence current on the calling thread for the life of the scope, with a new task
// token; the destructor restores what was current before.
class TaskScope {
 public:
  TaskScope(SequenceToken sequence_token, bool is_thread_bound, bool is_single_threaded);
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  ~TaskScope();

  // Whether the current sequence is bound to this thread / runs on one thread only.
  static bool CurrentIsThreadBound();
  static bool CurrentIsSingleThreaded();

 private:
  const int32_t previous_task_token_;
  const int32_t previous_sequence_token_;
  const bool previous_is_thread_bound_;
  const bool previous_is_single_threaded_;
};

}  // namespace base

#endif  // BASE_SEQUENCE_TOKEN_H_

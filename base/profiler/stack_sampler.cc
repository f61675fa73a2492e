/*
 * Takes one sample per RecordStackFrames call. Captures are made for each unwinder, and then the
 * suspending copier copies the stack while SamplerCopyDelegate records unwinder state and metadata
 * during the suspension. Until the empty task that Initialize posts to the pool sequence has
 * replied, each copy is walked at once on the sampling thread. After that, the copy is cloned into
 * a PendingStackWalk, walked on the pool sequence and handed to the builder by the reply on the
 * sampling thread. Stop posts an empty task behind the pending walks, so its completion runs after
 * theirs.
 */
#include "base/profiler/stack_sampler.h"

#include <utility>

#include "base/bind.h"
#include "base/task/thread_pool.h"

namespace base {

namespace {

// The copier's callback while the thread is stopped: the unwinders' captures and the
// builder's metadata. Everything it touches exists before the suspension.
class SamplerCopyDelegate : public StackCopierSuspend::Delegate {
 public:
  // Holds pointers only. In RecordStackFrames all three are locals of the block around CopyStack
  // and outlive the call.
  SamplerCopyDelegate(
      const std::vector<std::pair<Unwinder*, std::unique_ptr<UnwinderStateCapture>>>* captures,
      ProfileBuilder* builder, const MetadataRecorder::MetadataProvider* provider)
      : captures_(captures), builder_(builder), provider_(provider) {}

  void OnStackCopy() override {
    // Unwinders see their captures in the captures' order, and the metadata is recorded after
    // them, all within one suspension.
    for (const auto& [unwinder, capture] : *captures_)
      unwinder->OnStackCapture(capture.get());
    builder_->RecordMetadata(*provider_);
  }

 private:
  const std::vector<std::pair<Unwinder*, std::unique_ptr<UnwinderStateCapture>>>* const captures_;
  ProfileBuilder* const builder_;
  const MetadataRecorder::MetadataProvider* const provider_;
};

using SampleCaptures = std::vector<std::pair<Unwinder*, std::unique_ptr<UnwinderStateCapture>>>;

// WalkStack takes raw capture pointers, so captures keep ownership and must live until the walk
// returns.
std::vector<Frame> WalkSampledStack(ModuleCache* module_cache, CONTEXT* context,
                                    uintptr_t stack_top, const SampleCaptures& captures) {
  std::vector<UnwinderCapture> unwinders;
  unwinders.reserve(captures.size());
  for (const auto& [unwinder, capture] : captures)
    unwinders.push_back({unwinder, capture.get()});
  return WalkStack(module_cache, context, stack_top, unwinders);
}

// The walk's inputs and result, carried from the sampling thread to the unwinding sequence
// and back.
struct PendingStackWalk {
  // Walk runs as the pool task and Deliver as its reply. Deliver moves frames out, so it must come
  // after Walk and run only once.
  void Walk() {
    frames = WalkSampledStack(unwind_data->module_cache, &context, stack_top, captures);
  }
  void Deliver() {
    unwind_data->profile_builder->OnSampleCompleted(std::move(frames), timestamp);
    std::move(done).Run();
  }

  std::shared_ptr<StackSamplerUnwindData> unwind_data;
  // Owns the clone that stack_top and context point into, so it must live until Walk has finished.
  std::unique_ptr<StackBuffer> stack;
  uintptr_t stack_top = 0;
  CONTEXT context = {};
  SampleCaptures captures;
  TimeTicks timestamp;
  OnceClosure done;
  std::vector<Frame> frames;
};

}  // namespace

// static
std::unique_ptr<StackSampler> StackSampler::Create(PlatformThreadId thread_id,
                                                   UnwindersFactory unwinders_factory,
                                                   ProfileBuilder* profile_builder,
                                                   RepeatingClosure record_sample_callback,
                                                   TestDelegate* test_delegate) {
  auto delegate = std::make_unique<SuspendableThreadDelegateWin>(thread_id);
  if (!delegate->IsValid())
    return nullptr;
  return std::make_unique<StackSampler>(std::make_unique<StackCopierSuspend>(std::move(delegate)),
                                        std::move(unwinders_factory), profile_builder,
                                        std::move(record_sample_callback), test_delegate);
}

StackSampler::StackSampler(std::unique_ptr<StackCopierSuspend> stack_copier,
                           UnwindersFactory unwinders_factory, ProfileBuilder* profile_builder,
                           RepeatingClosure record_sample_callback, TestDelegate* test_delegate)
    : stack_copier_(std::move(stack_copier)),
      unwinders_factory_(std::move(unwinders_factory)),
      record_sample_callback_(std::move(record_sample_callback)),
      test_delegate_(test_delegate),
      unwind_data_(std::make_shared<StackSamplerUnwindData>()) {
  unwind_data_->profile_builder = profile_builder;
  // The builder must be non-null here: its module cache is read at construction and shared with
  // every walk.
  unwind_data_->module_cache = profile_builder->GetModuleCache();
}

StackSampler::~StackSampler() = default;

void StackSampler::Initialize() {
  was_initialized_ = true;
  if (unwinders_factory_) {
    // Pushing in reverse stores the factory's [first, last] as [last, first], so every later loop,
    // captures and the walk ask the last unwinder first.
    std::vector<std::unique_ptr<Unwinder>> unwinders = std::move(unwinders_factory_).Run();
    // The factory's last unwinder is asked first.
    for (auto it = unwinders.rbegin(); it != unwinders.rend(); ++it)
      unwind_data_->unwinders.push_back(std::move(*it));
  }
  // Every stored unwinder gets the module cache before any sample is taken.
  for (const std::unique_ptr<Unwinder>& unwinder : unwind_data_->unwinders)
    unwinder->Initialize(unwind_data_->module_cache);

  unwinding_task_runner_ = ThreadPool::CreateTaskRunner(
      {TaskPriority::kUserBlocking, TaskShutdownBehavior::kContinueOnShutdown});
  // With no runner, thread_pool_ready_ stays false, so Stop completes at once and
  // RecordStackFrames walks in place.
  if (!unwinding_task_runner_)
    return;  // No pool: every sample is walked on the sampling thread.
  // The reply sets thread_pool_ready_ on the sampling thread only after the sequence has run a
  // task. The weak pointer drops the reply if the sampler is gone by then.
  unwinding_task_runner_->PostTaskAndReply(
      Location("Initialize", __FILE__, __LINE__), DoNothing(),
      BindOnce(&StackSampler::OnThreadPoolReady, weak_factory_.GetWeakPtr()));
}

void StackSampler::Stop(OnceClosure done) {
  // Before the pool answered, no walk was ever posted, so there is nothing to wait for.
  if (!thread_pool_ready_) {
    std::move(done).Run();
    return;
  }
  // The reply is dropped when the post is refused: keep the completion outside it.
  auto completion = std::make_shared<OnceClosure>(std::move(done));
  // The sequence runs this empty task after every walk posted before it, so the completion's reply
  // comes after their deliveries.
  const bool posted = unwinding_task_runner_->PostTaskAndReply(
      Location("Stop", __FILE__, __LINE__), DoNothing(),
      BindOnce([](std::shared_ptr<OnceClosure> completion) { std::move(*completion).Run(); },
               completion));
  if (!posted)
    std::move(*completion).Run();
}

void StackSampler::RecordStackFrames(StackBuffer* stack_buffer, PlatformThreadId thread_id,
                                     OnceClosure done) {
  if (record_sample_callback_)
    record_sample_callback_.Run();

  SampleCaptures captures;
  // One capture per unwinder, made before the suspension and kept in unwinder order.
  captures.reserve(unwind_data_->unwinders.size());
  for (const std::unique_ptr<Unwinder>& unwinder : unwind_data_->unwinders)
    captures.emplace_back(unwinder.get(), unwinder->CreateUnwinderStateCapture());

  ProfileBuilder* const builder = unwind_data_->profile_builder;
  CONTEXT context;
  uintptr_t stack_top = 0;
  TimeTicks timestamp;
  bool copied = false;
  {
    // Takes the metadata lock before the thread is stopped and releases it after the resume.
    MetadataRecorder::MetadataProvider provider(MetadataRecorder::Get(), thread_id);
    SamplerCopyDelegate delegate(&captures, builder, &provider);
    copied = stack_copier_->CopyStack(stack_buffer, &stack_top, &timestamp, &context, &delegate);
  }
  if (!copied) {
    // A failed copy still gives the builder one empty sample, timed by the copier if it set a time
    // and by Now otherwise, and done still runs.
    builder->OnSampleCompleted({}, timestamp.is_null() ? TimeTicks::Now() : timestamp);
    std::move(done).Run();
    return;
  }

  // Module updates run after the thread has resumed and before any walk, whichever thread does the
  // walk.
  for (const auto& [unwinder, capture] : captures)
    unwinder->UpdateModules(capture.get());
  if (test_delegate_)
    test_delegate_->OnPreStackWalk();

  if (!thread_pool_ready_) {
    // The walk reads stack_buffer directly, so the buffer is busy until this returns.
    builder->OnSampleCompleted(
        WalkSampledStack(unwind_data_->module_cache, &context, stack_top, captures), timestamp);
    std::move(done).Run();
    return;
  }

  // Both the pool task and its reply hold the walk, so it lives until the delivery ends.
  auto walk = std::make_shared<PendingStackWalk>();
  walk->unwind_data = unwind_data_;
  walk->stack_top = stack_top;
  walk->context = context;
  // stack_top and context are set first because CloneStack moves them into the clone. stack_buffer
  // is then free for the next sample.
  walk->stack = stack_copier_->CloneStack(*stack_buffer, &walk->stack_top, &walk->context);
  walk->captures = std::move(captures);
  walk->timestamp = timestamp;
  walk->done = std::move(done);
  const bool posted = unwinding_task_runner_->PostTaskAndReply(
      Location("RecordStackFrames", __FILE__, __LINE__),
      BindOnce([](std::shared_ptr<PendingStackWalk> walk) { walk->Walk(); }, walk),
      BindOnce([](std::shared_ptr<PendingStackWalk> walk) { walk->Deliver(); }, walk));
  // A refused post runs the same two steps in place, in the same order, so done still runs once.
  if (!posted) {
    walk->Walk();
    walk->Deliver();
  }
}

}  // namespace base

/*
 * Connects memory-pressure listeners on any sequence to a single process-wide registry that lives
 * on the main thread. A global atomic pointer holds the one installed registry, and main-thread
 * entries join its observer list and take its current level when they join. The async registration
 * builds a main-thread helper, posts that helper's initialization to the main thread, and the
 * helper relays each notification back to the listener's sequence through a weak pointer.
 * Destroying the registration posts the helper's deletion to the main thread, where the helper's
 * entry leaves the registry.
 */
#include "base/memory/memory_pressure_listener.h"

#include <atomic>
#include <utility>

#include "base/bind.h"
#include "base/check.h"
#include "tracing/client/trace_event_sites.h"

namespace base {

namespace {

// Null while no registry is installed; the registry constructor's compare-exchange means at most
// one registry is installed at a time.
std::atomic<MemoryPressureListenerRegistry*> g_memory_pressure_registry{nullptr};

}  // namespace

MemoryPressureListener::MemoryPressureListener() = default;
MemoryPressureListener::~MemoryPressureListener() = default;

MemoryPressureListenerRegistration::~MemoryPressureListenerRegistration() {
  Unregister();
}

void MemoryPressureListenerRegistration::Register(int32_t tag, MemoryPressureListener* listener,
                                                  bool synchronous) {
  // Leaving first keeps a re-registered entry from being added to the observer list twice.
  if (registered_)
    Unregister();
  tag_ = tag;
  listener_ = listener;
  synchronous_ = synchronous;
  registry_ = MemoryPressureListenerRegistry::Get();
  if (registry_) {
    registry_->AddObserver(this);
    // Only stores the level without calling OnMemoryPressure, so an entry that joins after a
    // kCritical notification starts at kCritical instead of kNone.
    listener_->set_memory_pressure_level(registry_->level());
  }
  // Set even when no registry exists, so a later Unregister still checks that Get() remains null.
  registered_ = true;
}

void MemoryPressureListenerRegistration::Unregister() {
  if (!registered_)
    return;
  // An entry must leave the registry it joined, and that one must still be installed.
  CHECK(registry_ == MemoryPressureListenerRegistry::Get());
  // registry_ is null when the entry registered while no registry was installed.
  if (registry_)
    registry_->RemoveObserver(this);
  registry_ = nullptr;
  registered_ = false;
}

MemoryPressureListenerRegistry::MemoryPressureListenerRegistry() {
  MemoryPressureListenerRegistry* expected = nullptr;
  // Succeeds only if the slot was null; constructing a second registry while one is installed
  // fails the CHECK.
  CHECK(g_memory_pressure_registry.compare_exchange_strong(expected, this));
}

MemoryPressureListenerRegistry::~MemoryPressureListenerRegistry() {
  g_memory_pressure_registry.store(nullptr);
}

// static
MemoryPressureListenerRegistry* MemoryPressureListenerRegistry::Get() {
  return g_memory_pressure_registry.load();
}

void MemoryPressureListenerRegistry::AddObserver(MemoryPressureListenerRegistration* entry) {
  // The thread check applies only when a main-thread default runner exists.
  if (HasMainThreadDefaultTaskRunner())
    CHECK(GetMainThreadDefaultTaskRunner()->RunsTasksInCurrentSequence());
  observers_.AddObserver(entry);
}

void MemoryPressureListenerRegistry::RemoveObserver(MemoryPressureListenerRegistration* entry) {
  observers_.RemoveObserver(entry);
}

void MemoryPressureListenerRegistry::NotifyMemoryPressure(MemoryPressureLevel level) {
  // Stored before the loop so that entries registering later pick up this level.
  level_ = level;
  // Every entry's listener is called directly, whatever its tag or synchronous flag.
  for (MemoryPressureListenerRegistration& entry : observers_)
    entry.listener()->OnMemoryPressure(level);
}

// The registration's main-thread side: it is the registry's listener and forwards every
// notification to the listener's sequence.
class AsyncMemoryPressureListenerRegistration::MainThread : public MemoryPressureListener {
 public:
  MainThread() = default;
  ~MainThread() override = default;

  void Init(ScopedRefPtr<SequencedTaskRunner> listener_task_runner,
            WeakPtr<AsyncMemoryPressureListenerRegistration> registration, int32_t tag,
            bool synchronous) {
    listener_task_runner_ = std::move(listener_task_runner);
    registration_ = std::move(registration);
    entry_.Register(tag, this, synchronous);
    // Register copied the registry's level into this helper; a non-kNone level such as kModerate
    // is forwarded at once, so the listener learns of pressure that already exists.
    if (memory_pressure_level() != MemoryPressureLevel::kNone)
      OnMemoryPressure(memory_pressure_level());
  }

  void OnMemoryPressure(MemoryPressureLevel level) override {
    // The bound weak pointer makes the posted task a no-op once the registration is gone or its
    // weak pointers are invalidated.
    listener_task_runner_->PostTask(
        Location("OnMemoryPressure", __FILE__, __LINE__),
        BindOnce(&AsyncMemoryPressureListenerRegistration::Notify, registration_, level));
  }

 private:
  ScopedRefPtr<SequencedTaskRunner> listener_task_runner_;
  WeakPtr<AsyncMemoryPressureListenerRegistration> registration_;
  // Destroyed with the helper on the main thread, so the entry leaves the registry there.
  MemoryPressureListenerRegistration entry_;
};

AsyncMemoryPressureListenerRegistration::AsyncMemoryPressureListenerRegistration(
    const Location& creation_location, int32_t tag, MemoryPressureListener* listener,
    bool synchronous)
    : listener_(listener), creation_location_(creation_location) {
  // Returning here leaves main_thread_ null, so the destructor posts nothing.
  if (!HasMainThreadDefaultTaskRunner() || !SequencedTaskRunner::HasCurrentDefault())
    return;
  main_thread_task_runner_ = GetMainThreadDefaultTaskRunner();
  main_thread_ = std::make_unique<MainThread>();
  // The raw helper pointer stays valid because the destructor's DeleteSoon goes to this same
  // runner and runs after this Init task.
  main_thread_task_runner_->PostTask(
      Location("AsyncMemoryPressureListenerRegistration", __FILE__, __LINE__),
      BindOnce(
          [](MainThread* main_thread, ScopedRefPtr<SequencedTaskRunner> listener_task_runner,
             WeakPtr<AsyncMemoryPressureListenerRegistration> registration, int32_t tag,
             bool synchronous) {
            main_thread->Init(std::move(listener_task_runner), std::move(registration), tag,
                              synchronous);
          },
          main_thread_.get(), SequencedTaskRunner::GetCurrentDefault(), weak_factory_.GetWeakPtr(),
          tag, synchronous));
}

AsyncMemoryPressureListenerRegistration::~AsyncMemoryPressureListenerRegistration() {
  if (main_thread_) {
    main_thread_task_runner_->DeleteSoon(
        Location("~AsyncMemoryPressureListenerRegistration", __FILE__, __LINE__),
        std::move(main_thread_));
  }
  // Queued Notify tasks see a dead weak pointer and do nothing after this.
  weak_factory_.InvalidateWeakPtrs();
  main_thread_task_runner_ = nullptr;
}

void AsyncMemoryPressureListenerRegistration::Notify(MemoryPressureLevel level) {
  // The slice spans the listener's handling; the end goes to the instances that received the
  // begin and is written without touching |this|, which the listener may destroy.
  const uint8_t mask = lumetra::CategoryMask(lumetra::kCategoryBase);
  if (mask) {
    lumetra::TrackEventDataSource::TraceEventWith(
        mask, lumetra::kCategoryBase, "AsyncNotify", lumetra::kSliceBegin,
        [this, level](lumetra::EventContext& context) {
          lumetra::WriteMemoryPressureNotification(
              context, static_cast<int32_t>(level),
              {creation_location_.function_name(), creation_location_.file_name(),
               creation_location_.line_number()});
        });
  }
  // Set first so the listener's memory_pressure_level() already returns the new level inside
  // OnMemoryPressure.
  listener_->set_memory_pressure_level(level);
  listener_->OnMemoryPressure(level);
  // Reuses the mask read before the call, so an end is written only when a begin was.
  if (mask) {
    lumetra::TrackEventDataSource::TraceEvent(mask, lumetra::kCategoryBase, nullptr,
                                              lumetra::kSliceEnd);
  }
}

}  // namespace base

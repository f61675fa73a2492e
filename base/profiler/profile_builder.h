// ProfileBuilder: the receiver of one profile's samples, supplied by whoever creates a stack
// sampler (the embedder, not this library). The sampler calls it on the sampling
// thread, except RecordMetadata, which runs while the sampled thread is stopped.
//
// Thread-safety: called on the sampling thread only.

#ifndef BASE_PROFILER_PROFILE_BUILDER_H_
#define BASE_PROFILER_PROFILE_BUILDER_H_

#include <vector>

#include "base/profiler/metadata_recorder.h"
#include "base/profiler/module_cache.h"
#include "base/profiler/stack_copier.h"
#include "base/time/time.h"

namespace base {

class ProfileBuilder {
 public:
  virtual ~ProfileBuilder() = default;

  // The cache that maps the frames' addresses to modules; the frames point into it, so it
  // must outlive every sample the builder keeps. Used by one thread at a time (the sampling
  // thread, or the unwinding sequence once it runs the walks).
  virtual ModuleCache* GetModuleCache() = 0;

  // While the sampled thread is stopped: reads the metadata that applies to the sample. Must
  // neither allocate nor take a lock.
  virtual void RecordMetadata(const MetadataRecorder::MetadataProvider& provider) {
    (void)provider;
  }
  // One sample: its frames, innermost first (none when the copy failed), and its time.
  virtual void OnSampleCompleted(std::vector<Frame> frames, TimeTicks sample_timestamp) = 0;
  // Metadata added to the whole running profile.
  virtual void AddProfileMetadata(const MetadataRecord& record) { (void)record; }
  // The profile ended: its duration and the sampling interval.
  virtual void OnProfileCompleted(TimeDelta profile_duration, TimeDelta sampling_period) = 0;
};

}  // namespace base

#endif  // BASE_PROFILER_PROFILE_BUILDER_H_

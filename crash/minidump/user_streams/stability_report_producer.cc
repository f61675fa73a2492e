/*
 * Builds a StabilityReport for the crashed process and returns it serialized as a buffer stream of
 * kStabilityReportStreamType. System commit and handle figures come from K32GetPerformanceInfo;
 * memory counters and the handle count come from the live process opened by the snapshot's process
 * ID, as they stand when the report is made. A failed query just leaves its fields unset.
 */
#include "crash/minidump/user_streams/stability_report_producer.h"

#include <windows.h>
#include <psapi.h>

#include <string>

#include "crash/minidump/user_streams/stability_report.pb.h"
#include "crash/snapshot/process_snapshot.h"
#include "crash/util/win/scoped_handle.h"

namespace snagwell {

std::unique_ptr<UserStreamDataSource> StabilityReportProducer::ProduceStreamData(
    const ProcessSnapshot* snapshot) {
  stability_report::StabilityReport report;

  PERFORMANCE_INFORMATION performance = {};
  if (::K32GetPerformanceInfo(&performance, sizeof(performance))) {
    auto* system = report.mutable_system_memory_state()->mutable_windows_memory();
    // These figures are already in pages; the casts keep the low 32 bits.
    system->set_commit_limit_pages(static_cast<uint32_t>(performance.CommitLimit));
    system->set_commit_remaining_pages(
        static_cast<uint32_t>(performance.CommitLimit - performance.CommitTotal));
    system->set_handle_count(performance.HandleCount);
  }

  stability_report::ProcessState* process = report.add_process_states();
  process->set_process_id(snapshot->ProcessID());
  auto* memory = process->mutable_memory_state()->mutable_windows_memory();

  // The first code of an out-of-memory exception is taken as the failed allocation size, clamped:
  // a 5,368,709,120-byte request is stored as 4,294,967,295.
  const ExceptionSnapshot* exception = snapshot->Exception();
  if (exception && exception->ExceptionCode() == kOutOfMemoryExceptionCode &&
      !exception->Codes().empty()) {
    const uint64_t size = exception->Codes()[0];
    memory->set_failed_allocation_size(size > 0xFFFFFFFFull ? 0xFFFFFFFFu
                                                            : static_cast<uint32_t>(size));
  }

  ScopedKernelHANDLE handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ,
                                          FALSE, snapshot->ProcessID()));
  if (handle.is_valid()) {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    if (::K32GetProcessMemoryInfo(handle.get(),
                                  reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                  sizeof(counters))) {
      // Shifting by 12 turns bytes into 4096-byte pages: 10,485,760 bytes become 2560 pages.
      memory->set_private_usage_pages(static_cast<uint32_t>(counters.PrivateUsage >> 12));
      memory->set_peak_working_set_pages(static_cast<uint32_t>(counters.PeakWorkingSetSize >> 12));
      memory->set_peak_pagefile_usage_pages(
          static_cast<uint32_t>(counters.PeakPagefileUsage >> 12));
    }
    DWORD handle_count = 0;
    if (::GetProcessHandleCount(handle.get(), &handle_count)) {
      process->mutable_file_system_state()->mutable_windows_file_system_state()->set_handle_count(
          handle_count);
    }
  }

  std::string serialized;
  report.SerializeToString(&serialized);
  return std::make_unique<BufferUserStreamDataSource>(kStabilityReportStreamType,
                                                      std::move(serialized));
}

}  // namespace snagwell

// File: crash/handler/user_stream_producers.h
//
// The user-stream producers of the crash-handler mode, in the order their streams go into
// every minidump: the stability report, then the sampling-allocator crash analysis.
//
//   UserStreamProducers producers = MakeHandlerUserStreamProducers();
//
// Built once by the handler's entry on the main thread.

#ifndef CRASH_HANDLER_USER_STREAM_PRODUCERS_H_
#define CRASH_HANDLER_USER_STREAM_PRODUCERS_H_

#include <memory>
#include <vector>

namespace snagwell {

class UserStreamProducer;
using UserStreamProducers = std::vector<std::unique_ptr<UserStreamProducer>>;

UserStreamProducers MakeHandlerUserStreamProducers();

}  // namespace snagwell

#endif  // CRASH_HANDLER_USER_STREAM_PRODUCERS_H_

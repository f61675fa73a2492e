/*
 * Tests the random source's seeding and checks its first draw against a direct computation. Also
 * checks that the backend reuses a single service, and that a relay endpoint keeps a clock
 * history, caches system info and is removed on disconnect.
 */
#include "tracing/service/in_process_backend.h"

#include "gtest/gtest.h"

#include "tracing/service/relay_endpoint.h"
#include "tracing/service/test/thread_task_runner.h"

namespace lumetra {
namespace {

TEST(UniformRandomSourceTest, SeedsOfZeroAndOfTheModulusStartAtOne) {
  for (uint32_t seed : {0u, UniformRandomSource::kModulus}) {
    UniformRandomSource random(seed);
    EXPECT_EQ(1u, random.state()) << seed;
  }
}

TEST(UniformRandomSourceTest, FirstDrawCombinesTwoMinimalStandardSteps) {
  UniformRandomSource random(0);
  const double d1 = 48271.0;
  // Computed with plain 64-bit arithmetic, independently of the Schrage form that Step uses.
  const double d2 = static_cast<double>((48271ull * 48271ull) % 2147483647ull);
  const double range = 2147483646.0;
  EXPECT_DOUBLE_EQ(((d1 - 1) + (d2 - 1) * range) / (range * range), random.Next());
  // After one Next the state holds the second step, since each draw takes two steps.
  EXPECT_EQ(static_cast<uint32_t>(d2), random.state());
  for (int i = 0; i < 1000; ++i) {
    const double value = random.Next();
    ASSERT_GE(value, 0.0);
    ASSERT_LT(value, 1.0);
  }
}

TEST(InProcessTracingBackendTest, SecondConnectionReusesTheService) {
  testing::ThreadTaskRunner runner;
  InProcessTracingBackend backend;
  TracingServiceImpl* first = backend.GetOrCreateService(&runner);
  EXPECT_EQ(first, backend.GetOrCreateService(&runner));
}

TEST(RelayEndpointTest, KeepsTheFiveNewestClockRecordsAndTheLastSystemInfo) {
  testing::ThreadTaskRunner runner;
  InProcessTracingBackend backend;
  TracingServiceImpl* service = backend.GetOrCreateService(&runner);
  RelayEndpoint* relay = service->ConnectRelayClient({7, 42});
  ASSERT_EQ(relay, service->GetRelayClient({7, 42}));
  for (uint32_t kind = 1; kind <= 6; ++kind)
    relay->SyncClocks(kind, {{6, kind * 10u}}, {{6, kind * 20u}});
  ASSERT_EQ(5u, relay->synced_clocks().size());
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(i + 2, relay->synced_clocks()[i].kind);
  relay->CacheSystemInfo({1, 2});
  // The second call replaces the first buffer rather than appending to it.
  relay->CacheSystemInfo({3});
  EXPECT_EQ(std::vector<uint8_t>{3}, relay->system_info());
  relay->Disconnect();
  EXPECT_EQ(nullptr, service->GetRelayClient({7, 42}));
}

}  // namespace
}  // namespace lumetra

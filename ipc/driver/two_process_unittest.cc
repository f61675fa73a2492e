// A broker in the test process and a non-broker in a second process (this executable started
// again with a filter naming the child test) talk over the shared-memory driver through the
// node library's API.

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "ipc/driver/peer_backlog.h"
#include "ipc/driver/process_commit_for_testing.h"
#include "ipc/driver/shared_memory_driver.h"
// winuser's DispatchMessage macro would rename the node listener's method of that name.
#undef DispatchMessage
#include "ipc/node/api.h"
#include "ipc/node/large_buffer_cache.h"
#include "ipc/node/node.h"
#include "ipc/node/node_link.h"
#include "ipc/node/router.h"

namespace pexa {
namespace {

constexpr char kChildTransportVariable[] = "PEXA_TWO_PROCESS_TRANSPORT";
constexpr char kChildPortalsVariable[] = "PEXA_TWO_PROCESS_PORTALS";
constexpr char kBoxRequest[] = "box";
constexpr char kBoxReplyPrefix[] = "box:";
constexpr char kPortalRequestPrefix[] = "portal:";
constexpr char kPortalReturned[] = "returned";
constexpr char kBurstPrefix[] = "burst:";
constexpr char kSendPrefix[] = "send:";
constexpr char kEndOfParcels[] = "end";
constexpr char kBrokerWrote[] = "written by the broker";
constexpr char kChildWrote[] = "written by the child";
constexpr DWORD kWaitMs = 30000;
// The longest a test waits for a child's answer to a burst, and how long a child waits for its
// next request.
constexpr DWORD kAnswerMs = 300000;
constexpr DWORD kChildIdleMs = kAnswerMs;
// The slowest pace, in bytes a millisecond, at which a parcel is expected to come on a loaded
// machine (the sender copies it, the driver writes it through the ring in pieces, the reader
// joins them): a reader waits kWaitMs for a parcel, and longer by its size at this pace.
constexpr size_t kSlowestBytesPerMs = 1024;

PexaAPI GetApi() {
  PexaAPI api = {sizeof(PexaAPI)};
  PexaGetAPI(&api);
  return api;
}

struct ReceivedParcel {
  Result result = kResultUnknown;
  std::vector<uint8_t> data;
  std::vector<uint64_t> handles;
};

// Waits up to `timeout_ms` for the next parcel on `portal`.
ReceivedParcel NextParcel(const PexaAPI& api, uint64_t portal, DWORD timeout_ms = kWaitMs) {
  ReceivedParcel parcel;
  const ULONGLONG deadline = ::GetTickCount64() + timeout_ms;
  while (true) {
    size_t num_bytes = 0, num_handles = 0;
    parcel.result =
        api.Get(portal, 0, nullptr, nullptr, &num_bytes, nullptr, &num_handles, nullptr);
    if (parcel.result == kResultResourceExhausted) {
      parcel.data.resize(num_bytes);
      parcel.handles.resize(num_handles);
      parcel.result = api.Get(portal, 0, nullptr, parcel.data.data(), &num_bytes,
                              parcel.handles.data(), &num_handles, nullptr);
      return parcel;
    }
    if (parcel.result != kResultUnavailable || ::GetTickCount64() > deadline)
      return parcel;
    ::Sleep(1);
  }
}

std::vector<uint8_t> TwoProcessPattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>((i * 131 + seed * 7919) >> 3);
  return bytes;
}

// Parcels of a burst: parcel `index` of `size` bytes is a long pattern read from an offset of
// its own, so parcels swapped, cut or shifted do not match.
constexpr size_t kBurstPatternBytes = 1048573;  // A prime: no parcel size is a multiple of it.

const std::vector<uint8_t>& BurstPattern() {
  static const std::vector<uint8_t>* const pattern = [] {
    auto* bytes = new std::vector<uint8_t>(kBurstPatternBytes);
    for (size_t i = 0; i < bytes->size(); ++i)
      (*bytes)[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
    return bytes;
  }();
  return *pattern;
}

size_t BurstOffset(uint32_t index) {
  return (size_t{index} * 4099) % kBurstPatternBytes;
}

void FillBurstParcel(uint8_t* out, size_t size, uint32_t index) {
  const std::vector<uint8_t>& pattern = BurstPattern();
  size_t from = BurstOffset(index);
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(size - done, kBurstPatternBytes - from);
    std::memcpy(out + done, pattern.data() + from, n);
    done += n;
    from = 0;
  }
}

bool IsBurstParcel(const uint8_t* data, size_t num_bytes, size_t size, uint32_t index) {
  if (num_bytes != size)
    return false;
  const std::vector<uint8_t>& pattern = BurstPattern();
  size_t from = BurstOffset(index);
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(size - done, kBurstPatternBytes - from);
    if (std::memcmp(data + done, pattern.data() + from, n) != 0)
      return false;
    done += n;
    from = 0;
  }
  return true;
}

// "burst:<count>:<size>[:<ms>]": the parcels that follow, which the child reads as fast as it
// can, or one every `ms` milliseconds.
std::string BurstRequest(uint32_t count, size_t size, uint32_t ms_per_parcel = 0) {
  std::string request = kBurstPrefix + std::to_string(count) + ":" + std::to_string(size);
  if (ms_per_parcel != 0)
    request += ":" + std::to_string(ms_per_parcel);
  return request;
}

// How long a reader waits for a parcel of `size` bytes: kWaitMs, and the time the parcel may take
// to come at the slowest pace.
ULONGLONG ParcelWaitMs(size_t size) {
  return kWaitMs + size / kSlowestBytesPerMs;
}

// Checks the next parcel on `portal` in place (waiting until the tick count `deadline` for it):
// its result, and whether it is parcel `index` of `size` bytes of a burst.
Result CheckNextBurstParcel(const PexaAPI& api, uint64_t portal, size_t size, uint32_t index,
                            ULONGLONG deadline, bool* intact) {
  while (true) {
    const void* data = nullptr;
    size_t num_bytes = 0;
    uintptr_t ticket = 0;
    const Result result =
        api.BeginGet(portal, 0, nullptr, &data, &num_bytes, nullptr, nullptr, &ticket);
    if (result == kResultOk) {
      *intact = IsBurstParcel(static_cast<const uint8_t*>(data), num_bytes, size, index);
      return api.EndGet(portal, ticket, 0, nullptr, nullptr);
    }
    if (result != kResultUnavailable || ::GetTickCount64() > deadline)
      return result;
    ::Sleep(1);
  }
}

Router* RouterOf(uint64_t portal) {
  return static_cast<Router*>(reinterpret_cast<APIObject*>(portal));
}

// What a reader answers when a burst ends early: where, and its portal's router as it stands,
// which tells a route that broke from parcels held up on their way.
std::string EndedAt(uint64_t portal, uint32_t index) {
  return "ended at parcel " + std::to_string(index) + " (" +
         RouterOf(portal)->describe_for_testing() + ")";
}

// The child's answer once it has read a burst: "<request> intact", or what went wrong. It waits
// for each parcel as long as the parcel's size needs (ParcelWaitMs), but answers in time for the
// test, which waits kAnswerMs from after its last put: it ends the burst kWaitMs before that
// time from the request, leaving the answer kWaitMs to go back.
std::string BurstAnswer(const PexaAPI& api, uint64_t portal, const std::string& request) {
  const ULONGLONG answer_by = ::GetTickCount64() + kAnswerMs - kWaitMs;
  const uint32_t count = static_cast<uint32_t>(std::strtoul(request.c_str() + 6, nullptr, 10));
  const size_t colon = request.find(':', 6);
  const size_t size =
      colon == std::string::npos
          ? 0
          : static_cast<size_t>(std::strtoull(request.c_str() + colon + 1, nullptr, 10));
  const size_t pace_colon = colon == std::string::npos ? colon : request.find(':', colon + 1);
  const DWORD ms_per_parcel =
      pace_colon == std::string::npos
          ? 0
          : static_cast<DWORD>(std::strtoul(request.c_str() + pace_colon + 1, nullptr, 10));
  for (uint32_t i = 0; i < count; ++i) {
    if (ms_per_parcel != 0)
      ::Sleep(ms_per_parcel);
    bool intact = false;
    const ULONGLONG deadline = std::min(answer_by, ::GetTickCount64() + ParcelWaitMs(size));
    if (CheckNextBurstParcel(api, portal, size, i, deadline, &intact) != kResultOk)
      return request + " " + EndedAt(portal, i);
    if (!intact)
      return request + " parcel " + std::to_string(i) + " is not intact";
  }
  return request + " intact";
}

// Puts `bytes` on `portal`, again while the put is refused with ResourceExhausted (the sender's
// cap for its peer: nothing was taken), for two minutes at most; the last answer. Counts the
// refusals in `refused`, and when given, the most the process committed at a refusal (where
// what it holds for the peer is at its cap) in `most_committed`: reading the commit takes a
// while under Wine, and a put that is taken must not wait for it.
Result PutRetrying(const PexaAPI& api, uint64_t portal, const std::vector<uint8_t>& bytes,
                   size_t* refused, size_t* most_committed = nullptr) {
  const ULONGLONG deadline = ::GetTickCount64() + 120000;
  Result result;
  while ((result = api.Put(portal, bytes.data(), bytes.size(), nullptr, 0, 0, nullptr)) ==
             kResultResourceExhausted &&
         ::GetTickCount64() < deadline) {
    ++*refused;
    if (most_committed != nullptr)
      *most_committed = std::max(*most_committed, ProcessCommittedBytes());
    ::Sleep(1);
  }
  return result;
}

// The sender's side of "send:<count>:<size>" with a portal: puts parcels 0 to count - 1 of a
// burst of `size` bytes on it, each again while refused at the cap; "sent <count>, refused <n>"
// once every put was taken, or what went wrong.
std::string SendAnswer(const PexaAPI& api, uint64_t portal, const std::string& request) {
  const char* fields = request.c_str() + std::strlen(kSendPrefix);
  char* end = nullptr;
  const uint32_t count = static_cast<uint32_t>(std::strtoul(fields, &end, 10));
  const size_t size = *end == ':' ? static_cast<size_t>(std::strtoull(end + 1, nullptr, 10)) : 0;
  std::vector<uint8_t> bytes(size);
  size_t refused = 0;
  for (uint32_t i = 0; i < count; ++i) {
    FillBurstParcel(bytes.data(), bytes.size(), i);
    const Result result = PutRetrying(api, portal, bytes, &refused);
    if (result != kResultOk)
      return "parcel " + std::to_string(i) + " answered " + std::to_string(result);
  }
  // The router as the last put left it, for a failure of the reader: parcels that wait here for
  // a link, and which link the route's next parcels take.
  return "sent " + std::to_string(count) + ", refused " + std::to_string(refused) + " (" +
         RouterOf(portal)->describe_for_testing() + ")";
}

// Reads the burst parcels on each of `portals` (round and round, so that no portal's unread
// parcels hold up another's behind a paused link) until a parcel "end", and answers on each
// portal "<count> intact" or what went wrong.
void DrainUntilEnd(const PexaAPI& api, const std::vector<uint64_t>& portals) {
  std::vector<uint32_t> count(portals.size(), 0);
  std::vector<std::string> answer(portals.size());
  size_t open = portals.size();
  const ULONGLONG deadline = ::GetTickCount64() + kAnswerMs - kWaitMs;
  while (open != 0 && ::GetTickCount64() < deadline) {
    bool took = false;
    for (size_t k = 0; k < portals.size(); ++k) {
      if (!answer[k].empty())
        continue;
      const void* data = nullptr;
      size_t num_bytes = 0;
      uintptr_t ticket = 0;
      const Result result =
          api.BeginGet(portals[k], 0, nullptr, &data, &num_bytes, nullptr, nullptr, &ticket);
      if (result == kResultOk) {
        took = true;
        const auto* bytes = static_cast<const uint8_t*>(data);
        if (std::string(bytes, bytes + std::min<size_t>(num_bytes, 8)) == kEndOfParcels)
          answer[k] = std::to_string(count[k]) + " intact";
        else if (!IsBurstParcel(bytes, num_bytes, num_bytes, count[k]))
          answer[k] = "parcel " + std::to_string(count[k]) + " is not intact";
        else
          ++count[k];
        api.EndGet(portals[k], ticket, 0, nullptr, nullptr);
      } else if (result != kResultUnavailable) {
        answer[k] = EndedAt(portals[k], count[k]);
      }
      if (!answer[k].empty()) {
        --open;
        api.Put(portals[k], answer[k].data(), answer[k].size(), nullptr, 0, 0, nullptr);
      }
    }
    if (!took)
      ::Sleep(1);
  }
  // Out of time: each portal still open answers where its reading stopped.
  for (size_t k = 0; k < portals.size(); ++k) {
    if (!answer[k].empty())
      continue;
    answer[k] = EndedAt(portals[k], count[k]);
    api.Put(portals[k], answer[k].data(), answer[k].size(), nullptr, 0, 0, nullptr);
  }
}

// Whether `portal` sees its peer closed within `timeout_ms`.
bool WaitUntilPeerClosed(const PexaAPI& api, uint64_t portal, DWORD timeout_ms) {
  PortalStatus status = {sizeof(PortalStatus)};
  const ULONGLONG deadline = ::GetTickCount64() + timeout_ms;
  do {
    if (api.QueryPortalStatus(portal, 0, nullptr, &status) != kResultOk)
      return false;
    ::Sleep(1);
  } while (!(status.flags & 1) && ::GetTickCount64() < deadline);
  return status.flags & 1;
}

// For a failure message: what a child answered, or how the wait for its answer ended.
std::string Answered(const ReceivedParcel& answer) {
  if (answer.result == kResultOk)
    return "the child answered \"" + std::string(answer.data.begin(), answer.data.end()) + "\"";
  return "no answer (result " + std::to_string(static_cast<int>(answer.result)) + ")";
}

Node* NodeOf(uint64_t handle) {
  return static_cast<Node*>(reinterpret_cast<APIObject*>(handle));
}

bool ParseNodeName(const std::string& text, NodeName* name) {
  if (text.size() != 32 || text.find_first_not_of("0123456789abcdef") != std::string::npos)
    return false;
  name->high = std::strtoull(text.substr(0, 16).c_str(), nullptr, 16);
  name->low = std::strtoull(text.substr(16).c_str(), nullptr, 16);
  return true;
}

// The child's answers about its node: "name?" (its name, once the broker gave it), "link:" and
// a name (asks the broker for an introduction: "linked" or "refused"), "has:" and a name
// ("yes" when the node has a link to that node). False for any other text.
bool AnswerNodeQuestion(uint64_t node_handle, const std::string& text, std::string* answer) {
  Node* node = NodeOf(node_handle);
  NodeName name;
  if (text == "name?") {
    const ULONGLONG deadline = ::GetTickCount64() + kWaitMs;
    while (node->GetAssignedName().is_zero() && ::GetTickCount64() < deadline)
      ::Sleep(1);
    *answer = node->GetAssignedName().ToString();
    return true;
  }
  if (text.rfind("link:", 0) == 0 && ParseNodeName(text.substr(5), &name)) {
    HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto linked = std::make_shared<std::atomic<bool>>(false);
    node->EstablishLink(name, [done, linked](NodeLink* link) {
      *linked = link != nullptr;
      ::SetEvent(done);
    });
    const bool answered = ::WaitForSingleObject(done, kWaitMs) == WAIT_OBJECT_0;
    *answer = answered && *linked ? "linked" : "refused";
    if (answered)
      ::CloseHandle(done);
    return true;
  }
  if (text.rfind("has:", 0) == 0 && ParseNodeName(text.substr(4), &name)) {
    *answer = node->GetLink(name) ? "yes" : "no";
    return true;
  }
  return false;
}

// The child: connects to the broker over the inherited transport end and echoes every parcel
// back; a parcel "box" carries shared memory, which it reads and answers into.
TEST(PexaTwoProcessChild, EchoParcels) {
  const char* descriptor = std::getenv(kChildTransportVariable);
  if (descriptor == nullptr || *descriptor == 0)
    GTEST_SKIP() << "runs only as the child of the two-process tests";
  const std::string narrow(descriptor);
  const DriverHandle transport =
      ImportSharedMemoryTransport(std::wstring(narrow.begin(), narrow.end()));
  ASSERT_NE(transport, 0u);
  const PexaAPI api = GetApi();
  // With more than one initial portal, the others carry bursts ended by "end" (DrainUntilEnd),
  // read before anything on the first.
  const char* portals_text = std::getenv(kChildPortalsVariable);
  const size_t num_portals =
      std::clamp<size_t>(portals_text ? std::strtoul(portals_text, nullptr, 10) : 1, 1, 16);
  uint64_t node = 0;
  std::vector<uint64_t> portals(num_portals);
  ASSERT_EQ(api.CreateNode(&SharedMemoryDriver(), 0, nullptr, &node), kResultOk);
  ASSERT_EQ(api.ConnectNode(node, transport, num_portals, Node::kToBroker, nullptr, portals.data()),
            kResultOk);
  const uint64_t portal = portals[0];
  if (num_portals > 1)
    DrainUntilEnd(api, std::vector<uint64_t>(portals.begin() + 1, portals.end()));
  while (true) {
    // A child waits as long as the test may: a sender whose burst went quickly waits idle here
    // while the reader takes it all at its pace, and is asked again after. It ends sooner when
    // the broker closes the portal (or goes: the route breaks).
    ReceivedParcel parcel = NextParcel(api, portal, kChildIdleMs);
    if (parcel.result != kResultOk)
      break;
    const std::string text(parcel.data.begin(), parcel.data.end());
    std::string answer;
    if (text.rfind(kBurstPrefix, 0) == 0) {
      // With a portal, the burst comes over that portal (moved here); the answer goes back here.
      const uint64_t from = parcel.handles.size() == 1 ? parcel.handles[0] : portal;
      answer = BurstAnswer(api, from, text);
      if (from != portal)
        api.Close(from, 0, nullptr);
      ASSERT_EQ(api.Put(portal, answer.data(), answer.size(), nullptr, 0, 0, nullptr), kResultOk);
      if (answer != text + " intact") {
        // What is left of the burst would be taken for requests: the child serves no more and
        // waits for the test to close its portal (or to go).
        WaitUntilPeerClosed(api, portal, kChildIdleMs);
        break;
      }
      continue;
    }
    if (text.rfind(kSendPrefix, 0) == 0 && parcel.handles.size() == 1) {
      // A portal to send a burst on, moved here: the answer goes back here once it is sent.
      answer = SendAnswer(api, parcel.handles[0], text);
      api.Close(parcel.handles[0], 0, nullptr);
      ASSERT_EQ(api.Put(portal, answer.data(), answer.size(), nullptr, 0, 0, nullptr), kResultOk);
      continue;
    }
    if (AnswerNodeQuestion(node, text, &answer)) {
      ASSERT_EQ(api.Put(portal, answer.data(), answer.size(), nullptr, 0, 0, nullptr), kResultOk);
      continue;
    }
    if (text.rfind(kPortalRequestPrefix, 0) == 0 && parcel.handles.size() == 1) {
      // A portal moved here: read the parcels it is told to expect, echo them back over it,
      // then send the portal itself back to the broker.
      const uint64_t moved = parcel.handles[0];
      const int expected = std::atoi(text.c_str() + std::strlen(kPortalRequestPrefix));
      for (int i = 0; i < expected; ++i) {
        ReceivedParcel inner = NextParcel(api, moved);
        ASSERT_EQ(inner.result, kResultOk) << i;
        ASSERT_EQ(api.Put(moved, inner.data.data(), inner.data.size(), nullptr, 0, 0, nullptr),
                  kResultOk);
      }
      uint64_t handle = moved;
      ASSERT_EQ(
          api.Put(portal, kPortalReturned, std::strlen(kPortalReturned), &handle, 1, 0, nullptr),
          kResultOk);
      continue;
    }
    if (text == kBoxRequest && parcel.handles.size() == 1) {
      BoxContents contents = {sizeof(BoxContents)};
      ASSERT_EQ(api.Unbox(parcel.handles[0], 0, nullptr, &contents), kResultOk);
      ASSERT_EQ(contents.type, 0u);
      const DriverTable& driver = SharedMemoryDriver();
      uint64_t info[2] = {16, 0};
      ASSERT_EQ(driver.GetMemoryInfo(contents.object, 0, nullptr, info), kResultOk);
      void* address = nullptr;
      DriverHandle mapping = 0;
      ASSERT_EQ(driver.MapMemory(contents.object, 0, nullptr, &address, &mapping), kResultOk);
      const char* shared = static_cast<const char*>(address);
      const std::string seen(shared, strnlen(shared, static_cast<size_t>(info[1])));
      std::strcpy(static_cast<char*>(address), kChildWrote);
      driver.Close(mapping, 0, nullptr);
      driver.Close(contents.object, 0, nullptr);
      const std::string reply = kBoxReplyPrefix + seen;
      ASSERT_EQ(api.Put(portal, reply.data(), reply.size(), nullptr, 0, 0, nullptr), kResultOk);
      continue;
    }
    ASSERT_EQ(api.Put(portal, parcel.data.data(), parcel.data.size(), nullptr, 0, 0, nullptr),
              kResultOk);
  }
  ::ExitProcess(0);
}

class PexaTwoProcessTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kSlowCount = 1000;
  static constexpr size_t kSlowParcel = size_t{1} << 20;

  struct Child {
    PROCESS_INFORMATION process = {};
    uint64_t portal = 0;
    std::vector<uint64_t> more_portals;  // Its initial portals after the first.
  };

  void SetUp() override {
    ASSERT_EQ(api_.CreateNode(&SharedMemoryDriver(), 1, nullptr, &broker_), kResultOk);
    StartChild();
    ASSERT_FALSE(HasFatalFailure());
    portal_ = children_[0].portal;
  }

  // Starts this executable as a child node connected to the broker with one portal; a child
  // started suspended does not run until its thread is resumed (ResumeThread on its
  // process.hThread, kept open then). With `num_portals` initial portals, the child reads
  // bursts ended by "end" on all but the first before anything else (DrainUntilEnd).
  void StartChild(bool suspended = false, size_t num_portals = 1) {
    Child child;
    DriverHandle mine = 0, theirs = 0;
    ASSERT_EQ(SharedMemoryDriver().CreateTransports(0, 0, 0, nullptr, &mine, &theirs), kResultOk);
    std::wstring descriptor;
    std::vector<HANDLE> inherit;
    ASSERT_TRUE(ExportSharedMemoryTransport(theirs, &descriptor, &inherit));
    wchar_t exe[MAX_PATH];
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring command =
        L"\"" + std::wstring(exe) + L"\" --gtest_filter=PexaTwoProcessChild.EchoParcels";
    ::SetEnvironmentVariableA(kChildTransportVariable,
                              std::string(descriptor.begin(), descriptor.end()).c_str());
    ::SetEnvironmentVariableA(kChildPortalsVariable, std::to_string(num_portals).c_str());
    STARTUPINFOW startup = {sizeof(startup)};
    const bool started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW | (suspended ? CREATE_SUSPENDED : 0),
                                          nullptr, nullptr, &startup, &child.process);
    ::SetEnvironmentVariableA(kChildTransportVariable, nullptr);
    ::SetEnvironmentVariableA(kChildPortalsVariable, nullptr);
    CloseExportedHandles(&inherit);
    ASSERT_TRUE(started);
    if (!suspended) {
      ::CloseHandle(child.process.hThread);
      child.process.hThread = nullptr;
    }
    children_.push_back(child);
    ASSERT_TRUE(SetSharedMemoryTransportPeer(mine, child.process.dwProcessId));
    std::vector<uint64_t> portals(num_portals);
    ASSERT_EQ(api_.ConnectNode(broker_, mine, num_portals, 0, nullptr, portals.data()), kResultOk);
    children_.back().portal = portals[0];
    children_.back().more_portals.assign(portals.begin() + 1, portals.end());
  }

  Result PutRetrying(uint64_t portal, const std::vector<uint8_t>& bytes, size_t* refused,
                     size_t* most_committed) {
    return pexa::PutRetrying(api_, portal, bytes, refused, most_committed);
  }

  // The driver handle of the broker's end of its link to the first child, once the child has
  // its name.
  DriverHandle FirstChildLinkEnd() {
    NodeName child_name;
    if (!ParseNodeName(Ask(children_[0], "name?"), &child_name))
      return 0;
    Ref<NodeLink> link = NodeOf(broker_)->GetLink(child_name);
    return link ? link->transport()->driver_object().handle() : 0;
  }

  // Opens a portal pair and moves one end to the first child with a request to read a burst of
  // kSlowCount parcels of kSlowParcel bytes, one every 50 ms (a steady 20 MiB/s), over it; the
  // end left here and the request, which the child answers on its own portal. The moved end's
  // router here is kept as "the reader's".
  void MoveSlowReaderToFirstChild(uint64_t* p, std::string* request) {
    uint64_t q = 0;
    ASSERT_EQ(api_.OpenPortals(broker_, 0, nullptr, p, &q), kResultOk);
    *request = BurstRequest(kSlowCount, kSlowParcel, 50);
    KeepMovedRouter("the reader's", q);
    ASSERT_EQ(api_.Put(portal_, request->data(), request->size(), &q, 1, 0, nullptr), kResultOk);
  }

  // Keeps the router of `portal`, about to move to a child, under `name` for BrokerSide(): once
  // the portal has gone, the router stays here as a proxy until the route bypasses it.
  void KeepMovedRouter(const std::string& name, uint64_t portal) {
    moved_routers_.emplace_back(name, Ref<Router>(RouterOf(portal)));
  }

  // The broker's side of the routes whose ends moved to children, for a failure message: each
  // kept router as it stands now (a proxy still forwarding, one whose links still decay, or one
  // bypassed and left without links), which tells a parcel held up here from one that passed.
  std::string BrokerSide() {
    std::string s = "here:";
    for (const auto& [name, router] : moved_routers_)
      s += " " + name + " (" + router->describe_for_testing() + ")";
    return s;
  }

  // Suspends (or resumes) every thread of a child's process.
  static void SuspendChild(const Child& child, bool suspend) {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    THREADENTRY32 entry = {sizeof(entry)};
    int threads = 0;
    for (BOOL more = ::Thread32First(snapshot, &entry); more;
         more = ::Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID != child.process.dwProcessId)
        continue;
      HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
      if (thread == nullptr)
        continue;
      const DWORD count = suspend ? ::SuspendThread(thread) : ::ResumeThread(thread);
      ::CloseHandle(thread);
      threads += count != static_cast<DWORD>(-1);
    }
    ::CloseHandle(snapshot);
    EXPECT_GT(threads, 0) << "no thread of the child";
  }

  // Whether `portal` sees its peer closed within kWaitMs.
  bool WaitUntilPeerClosed(uint64_t portal) {
    return pexa::WaitUntilPeerClosed(api_, portal, kWaitMs);
  }

  // Sends `question` to a child and returns its answer.
  std::string Ask(const Child& child, const std::string& question) {
    EXPECT_EQ(api_.Put(child.portal, question.data(), question.size(), nullptr, 0, 0, nullptr),
              kResultOk);
    ReceivedParcel reply = NextParcel(api_, child.portal);
    EXPECT_EQ(reply.result, kResultOk) << question;
    return std::string(reply.data.begin(), reply.data.end());
  }

  void TearDown() override {
    moved_routers_.clear();
    for (Child& child : children_) {
      if (child.portal)
        api_.Close(child.portal, 0, nullptr);
      for (uint64_t portal : child.more_portals)
        api_.Close(portal, 0, nullptr);
    }
    if (broker_)
      api_.Close(broker_, 0, nullptr);
    for (Child& child : children_) {
      if (child.process.hThread != nullptr) {
        ::ResumeThread(child.process.hThread);
        ::CloseHandle(child.process.hThread);
      }
      if (::WaitForSingleObject(child.process.hProcess, kWaitMs) != WAIT_OBJECT_0)
        ::TerminateProcess(child.process.hProcess, 1);
      ::CloseHandle(child.process.hProcess);
    }
  }

  const PexaAPI api_ = GetApi();
  uint64_t broker_ = 0;
  uint64_t portal_ = 0;  // The first child's.
  std::vector<Child> children_;
  std::vector<std::pair<std::string, Ref<Router>>> moved_routers_;
};

TEST_F(PexaTwoProcessTest, SmallAndLargeParcelsComeBackIntactAndInOrder) {
  constexpr uint32_t kCount = 24;
  const size_t kSizes[] = {100, 5000, 1, 64 * 1024};
  for (uint32_t i = 0; i < kCount; ++i) {
    const std::vector<uint8_t> bytes = TwoProcessPattern(kSizes[i % 4], i);
    ASSERT_EQ(api_.Put(portal_, bytes.data(), bytes.size(), nullptr, 0, 0, nullptr), kResultOk);
  }
  for (uint32_t i = 0; i < kCount; ++i) {
    ReceivedParcel parcel = NextParcel(api_, portal_);
    ASSERT_EQ(parcel.result, kResultOk) << "parcel " << i;
    EXPECT_EQ(parcel.data, TwoProcessPattern(kSizes[i % 4], i)) << "parcel " << i;
  }
}

// Parcels far larger than the transport's ring and than any link-memory block go whole, and
// the small parcel behind each is not held up.
TEST_F(PexaTwoProcessTest, ParcelsOfManyMegabytesComeBackIntactEachFollowedByASmallOne) {
  const size_t kSizes[] = {300 << 10, 1 << 20, 8 << 20, 64 << 20};
  for (uint32_t i = 0; i < 4; ++i) {
    const std::vector<uint8_t> bytes = TwoProcessPattern(kSizes[i], i);
    ASSERT_EQ(api_.Put(portal_, bytes.data(), bytes.size(), nullptr, 0, 0, nullptr), kResultOk);
    const std::string small = "after " + std::to_string(i);
    ASSERT_EQ(api_.Put(portal_, small.data(), small.size(), nullptr, 0, 0, nullptr), kResultOk);
  }
  for (uint32_t i = 0; i < 4; ++i) {
    ReceivedParcel parcel = NextParcel(api_, portal_, 120000);
    ASSERT_EQ(parcel.result, kResultOk) << "parcel of " << kSizes[i] << " bytes";
    EXPECT_TRUE(parcel.data == TwoProcessPattern(kSizes[i], i)) << parcel.data.size();
    parcel = NextParcel(api_, portal_);
    ASSERT_EQ(parcel.result, kResultOk);
    EXPECT_EQ(std::string(parcel.data.begin(), parcel.data.end()), "after " + std::to_string(i));
  }
}

TEST_F(PexaTwoProcessTest, SharedMemoryTravelsInABoxAndIsSharedWithTheChild) {
  const DriverTable& driver = SharedMemoryDriver();
  DriverHandle memory = 0, kept = 0;
  ASSERT_EQ(driver.AllocateMemory(4096, 0, nullptr, &memory), kResultOk);
  ASSERT_EQ(driver.DuplicateMemory(memory, 0, nullptr, &kept), kResultOk);
  void* address = nullptr;
  DriverHandle mapping = 0;
  ASSERT_EQ(driver.MapMemory(kept, 0, nullptr, &address, &mapping), kResultOk);
  std::strcpy(static_cast<char*>(address), kBrokerWrote);

  BoxContents contents = {sizeof(BoxContents), 0, memory};
  uint64_t box = 0;
  ASSERT_EQ(api_.Box(broker_, &contents, 0, nullptr, &box), kResultOk);
  ASSERT_EQ(api_.Put(portal_, kBoxRequest, 3, &box, 1, 0, nullptr), kResultOk);

  ReceivedParcel reply = NextParcel(api_, portal_);
  ASSERT_EQ(reply.result, kResultOk);
  EXPECT_EQ(std::string(reply.data.begin(), reply.data.end()),
            std::string(kBoxReplyPrefix) + kBrokerWrote);
  EXPECT_STREQ(static_cast<const char*>(address), kChildWrote);
  driver.Close(mapping, 0, nullptr);
  driver.Close(kept, 0, nullptr);
}

TEST_F(PexaTwoProcessTest, TheChildsDeathClosesThePortal) {
  const std::vector<uint8_t> bytes = TwoProcessPattern(100, 1);
  ASSERT_EQ(api_.Put(portal_, bytes.data(), bytes.size(), nullptr, 0, 0, nullptr), kResultOk);
  ASSERT_EQ(NextParcel(api_, portal_).result, kResultOk);  // The link is up.

  ASSERT_TRUE(::TerminateProcess(children_[0].process.hProcess, 7));
  EXPECT_TRUE(WaitUntilPeerClosed(portal_)) << "the broker never saw the child go";
  EXPECT_EQ(NextParcel(api_, portal_, 0).result, kResultNotFound);
  EXPECT_EQ(api_.Put(portal_, bytes.data(), bytes.size(), nullptr, 0, 0, nullptr), kResultNotFound);
}

// One end of a portal pair goes to the child, which echoes the parcels it finds there and
// sends the portal back: every parcel keeps its place across both moves, and once back the
// route is local again (no proxy left in this process).
TEST_F(PexaTwoProcessTest, PortalMovedToTheChildAndBackKeepsItsParcelsInOrder) {
  const size_t routers_before = Router::live_count_for_testing();
  uint64_t p = 0, q = 0;
  ASSERT_EQ(api_.OpenPortals(broker_, 0, nullptr, &p, &q), kResultOk);
  constexpr uint32_t kBefore = 10, kAfter = 10;
  for (uint32_t i = 0; i < kBefore; ++i) {
    const std::vector<uint8_t> bytes = TwoProcessPattern(1000 + i, i);
    ASSERT_EQ(api_.Put(p, bytes.data(), bytes.size(), nullptr, 0, 0, nullptr), kResultOk);
  }
  std::string request(kPortalRequestPrefix);
  request += std::to_string(kBefore + kAfter);
  ASSERT_EQ(api_.Put(portal_, request.data(), request.size(), &q, 1, 0, nullptr), kResultOk);
  for (uint32_t i = kBefore; i < kBefore + kAfter; ++i) {
    const std::vector<uint8_t> bytes = TwoProcessPattern(1000 + i, i);
    ASSERT_EQ(api_.Put(p, bytes.data(), bytes.size(), nullptr, 0, 0, nullptr), kResultOk);
  }
  for (uint32_t i = 0; i < kBefore + kAfter; ++i) {
    ReceivedParcel echo = NextParcel(api_, p);
    ASSERT_EQ(echo.result, kResultOk) << i;
    EXPECT_EQ(echo.data, TwoProcessPattern(1000 + i, i)) << "echo " << i;
  }
  ReceivedParcel returned = NextParcel(api_, portal_);
  ASSERT_EQ(returned.result, kResultOk);
  ASSERT_EQ(returned.handles.size(), 1u);
  q = returned.handles[0];
  ASSERT_EQ(api_.Put(p, "home", 4, nullptr, 0, 0, nullptr), kResultOk);
  ReceivedParcel home = NextParcel(api_, q);
  ASSERT_EQ(home.result, kResultOk);
  EXPECT_EQ(std::string(home.data.begin(), home.data.end()), "home");
  const ULONGLONG deadline = ::GetTickCount64() + kWaitMs;
  while (Router::live_count_for_testing() != routers_before + 2 && ::GetTickCount64() < deadline) {
    ::Sleep(1);
  }
  EXPECT_EQ(Router::live_count_for_testing(), routers_before + 2) << "a proxy remains here";
  api_.Close(p, 0, nullptr);
  EXPECT_EQ(NextParcel(api_, q).result, kResultNotFound);
  api_.Close(q, 0, nullptr);
}

// A child that leaves right after a burst of large parcels, the broker staying open: what the
// burst left in the large-buffer cache goes back once unused although no reader thread of the
// driver is left in this process to give it back (the system's timer does). The give-back is
// held off until the child's transport has gone, so that no reader does it meanwhile.
TEST_F(PexaTwoProcessTest, WhatABurstKeptGoesBackAfterTheChildLeaves) {
  const size_t users_with_child = LargeBufferCache::UsersForTesting();
  std::optional<LargeBufferCache::ScopedIdleReleasePauseForTesting> pause;
  pause.emplace();
  constexpr uint32_t kParcels = 8;
  const std::vector<uint8_t> bytes = TwoProcessPattern(4 << 20, 3);
  for (uint32_t i = 0; i < kParcels; ++i)
    ASSERT_EQ(api_.Put(portal_, bytes.data(), bytes.size(), nullptr, 0, 0, nullptr), kResultOk);
  for (uint32_t i = 0; i < kParcels; ++i) {
    ReceivedParcel echo = NextParcel(api_, portal_, 120000);
    ASSERT_EQ(echo.result, kResultOk) << i;
    ASSERT_EQ(echo.data.size(), bytes.size()) << i;
  }
  EXPECT_GT(LargeBufferCache::KeptBytes(), 0u) << "the burst kept nothing to give back";

  // Closing its portal ends the child; its transport here (the driver's end and the node's
  // transport, a cache user each) goes with the link, and with it the last reader thread.
  api_.Close(portal_, 0, nullptr);
  children_[0].portal = 0;
  ASSERT_EQ(::WaitForSingleObject(children_[0].process.hProcess, kWaitMs), WAIT_OBJECT_0);
  const ULONGLONG gone_by = ::GetTickCount64() + kWaitMs;
  while (LargeBufferCache::UsersForTesting() > users_with_child - 2 &&
         ::GetTickCount64() < gone_by) {
    ::Sleep(10);
  }
  ASSERT_EQ(LargeBufferCache::UsersForTesting(), users_with_child - 2);
  ASSERT_GT(LargeBufferCache::KeptBytes(), 0u);

  pause.reset();
  // A safety net, not a measure: it goes two seconds after the pause ends.
  const ULONGLONG deadline = ::GetTickCount64() + 20000;
  while (LargeBufferCache::KeptBytes() != 0 && ::GetTickCount64() < deadline)
    ::Sleep(20);
  EXPECT_EQ(LargeBufferCache::KeptBytes(), 0u);
}

// Bursts far past what a transport end queues for a peer (its bound in bytes and in messages),
// to a child that reads as fast as it can: every parcel the puts took arrives intact and the
// link stays up. The broker's transport end has its clock stand still, so that a loaded
// machine, however slowly it moves the bytes, never makes the queue stall. The child waits for
// each parcel as long as its size needs; a burst it ended early (a parcel lost, or not intact)
// ends the test there, with its answer, which says where it stopped.
TEST_F(PexaTwoProcessTest, BurstsPastTheSendBoundReachAChildThatReadsThemAll) {
  NodeName child_name;
  ASSERT_TRUE(ParseNodeName(Ask(children_[0], "name?"), &child_name));
  Ref<NodeLink> link = NodeOf(broker_)->GetLink(child_name);
  ASSERT_TRUE(link);
  SharedMemoryDriverSetClockForTesting(link->transport()->driver_object().handle(),
                                       std::chrono::steady_clock::now());
  link.reset();
  const size_t kLargest = SharedMemoryDriverMaxMessageSize() - 104;
  struct Burst {
    uint32_t count;
    size_t size;
  } bursts[] = {
      {2, kLargest},          {4, size_t{64} << 20}, {40, size_t{8} << 20},
      {400, size_t{1} << 20}, {30000, 100},
  };
  std::vector<uint8_t> bytes;
  for (size_t b = 0; b < std::size(bursts); ++b) {
    const std::string request = BurstRequest(bursts[b].count, bursts[b].size);
    const std::string which =
        "burst " + std::to_string(b + 1) + " of " + std::to_string(std::size(bursts));
    ASSERT_EQ(api_.Put(portal_, request.data(), request.size(), nullptr, 0, 0, nullptr), kResultOk)
        << which;
    bytes.resize(bursts[b].size);
    for (uint32_t i = 0; i < bursts[b].count; ++i) {
      // An answer before the last parcel is put is a child that ended the burst: the rest would
      // go unread.
      size_t num_bytes = 0, num_handles = 0;
      if (api_.Get(portal_, 0, nullptr, nullptr, &num_bytes, nullptr, &num_handles, nullptr) !=
          kResultUnavailable) {
        FAIL() << which << " stopped before parcel " << i
               << " was put: " << Answered(NextParcel(api_, portal_, 0));
      }
      FillBurstParcel(bytes.data(), bytes.size(), i);
      ASSERT_EQ(api_.Put(portal_, bytes.data(), bytes.size(), nullptr, 0, 0, nullptr), kResultOk)
          << which << ", parcel " << i;
    }
    const ReceivedParcel answer = NextParcel(api_, portal_, kAnswerMs);
    if (answer.result != kResultOk ||
        std::string(answer.data.begin(), answer.data.end()) != request + " intact") {
      FAIL() << which << " stopped: " << Answered(answer);
    }
  }
  bytes = {};
  // The link is up after all of it.
  EXPECT_EQ(Ask(children_[0], "name?"), child_name.ToString());
  PortalStatus status = {sizeof(PortalStatus)};
  ASSERT_EQ(api_.QueryPortalStatus(portal_, 0, nullptr, &status), kResultOk);
  EXPECT_EQ(status.flags & 1, 0u) << "the child's end is gone";
}

// A child that reads a steady 20 MiB/s (a parcel of 1 MiB every 50 ms) a burst of 1,000 parcels
// of 1 MiB put as fast as the puts are taken, about 50 seconds of reading with the broker's queue
// over its bound throughout: the link stays, and the puts refused with ResourceExhausted at the
// cap, put again, get every parcel through, intact and in order. The broker never holds more than
// the cap for the child, and commits well under 1 GiB. The child starts reading only once the
// puts have met the cap (it is suspended until then, with the broker's end's clock standing
// still), so that the burst meets it however slowly a loaded machine puts; from then on the
// clock runs at its own pace.
TEST_F(PexaTwoProcessTest, AChildReadingTwentyMiBASecondGetsEveryParcelOfABurstPastTheCap) {
  const DriverHandle end = FirstChildLinkEnd();
  ASSERT_NE(end, 0u);
  constexpr uint32_t kCount = 1000;
  constexpr size_t kParcel = size_t{1} << 20;
  const std::string request = BurstRequest(kCount, kParcel, 50);
  ASSERT_EQ(api_.Put(portal_, request.data(), request.size(), nullptr, 0, 0, nullptr), kResultOk);
  SharedMemoryDriverSetClockForTesting(end, std::chrono::steady_clock::now());
  SuspendChild(children_[0], true);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<uint8_t> bytes(kParcel);
  size_t refused = 0, most_committed = 0, most_queued = 0;
  uint32_t i = 0;
  for (; i < kCount; ++i) {
    FillBurstParcel(bytes.data(), bytes.size(), i);
    const Result result = api_.Put(portal_, bytes.data(), bytes.size(), nullptr, 0, 0, nullptr);
    most_queued = std::max(most_queued, SharedMemoryDriverBytesQueued(end));
    if (result == kResultResourceExhausted) {
      ++refused;
      most_committed = ProcessCommittedBytes();
      break;
    }
    ASSERT_EQ(result, kResultOk) << "parcel " << i;
  }
  ASSERT_GT(refused, 0u) << "the burst never met the cap";
  SuspendChild(children_[0], false);
  ASSERT_FALSE(HasFatalFailure());
  SharedMemoryDriverRunClockForTesting(end);
  for (; i < kCount; ++i) {
    FillBurstParcel(bytes.data(), bytes.size(), i);
    ASSERT_EQ(PutRetrying(portal_, bytes, &refused, &most_committed), kResultOk) << "parcel " << i;
    most_queued = std::max(most_queued, SharedMemoryDriverBytesQueued(end));
  }
  const ReceivedParcel answer = NextParcel(api_, portal_, kAnswerMs);
  ASSERT_EQ(answer.result, kResultOk);
  EXPECT_EQ(std::string(answer.data.begin(), answer.data.end()), request + " intact");
  EXPECT_GT(most_queued, SharedMemoryDriverMaxQueuedBytes()) << "the queue never passed its bound";
  EXPECT_LE(most_queued, SharedMemoryDriverQueueCapBytes() + kParcel);
  EXPECT_LT(most_committed, size_t{1} << 30);
  // The link is up after all of it.
  EXPECT_EQ(Ask(children_[0], "name?").size(), 32u);
}

// The same reader behind a moved portal: the broker puts 1,000 parcels of 1 MiB on a portal whose
// peer went to the child (its route passes a proxy here until it is bypassed), which reads them
// at 20 MiB/s. The child's link takes up to its holding bound before it pauses; the rest waits
// in the broker's queue, over its bound for longer than the stall time. Every parcel arrives.
TEST_F(PexaTwoProcessTest, AChildReadingSlowlyBehindAMovedPortalGetsEveryParcel) {
  uint64_t p = 0;
  std::string request;
  ASSERT_NO_FATAL_FAILURE(MoveSlowReaderToFirstChild(&p, &request));
  std::vector<uint8_t> bytes(kSlowParcel);
  size_t refused = 0, most_committed = 0;
  for (uint32_t i = 0; i < kSlowCount; ++i) {
    FillBurstParcel(bytes.data(), bytes.size(), i);
    ASSERT_EQ(PutRetrying(p, bytes, &refused, &most_committed), kResultOk) << "parcel " << i;
  }
  const ReceivedParcel answer = NextParcel(api_, portal_, kAnswerMs);
  ASSERT_EQ(answer.result, kResultOk);
  EXPECT_EQ(std::string(answer.data.begin(), answer.data.end()), request + " intact")
      << BrokerSide();
  EXPECT_LT(most_committed, size_t{1} << 30);
  EXPECT_EQ(Ask(children_[0], "name?").size(), 32u) << "the link is up";
  api_.Close(p, 0, nullptr);
}

// A child suspended after the handshake reads nothing more: the broker's puts for it are taken up
// to the cap, then refused with ResourceExhausted, and the process commits nothing more for them
// (well under 1 GiB in all). Refused puts leave the link up; once the child has taken nothing for
// the stall time (by the broker's end's clock), the link fails and the portal sees its peer gone.
TEST_F(PexaTwoProcessTest, AChildSuspendedAfterTheHandshakeCostsAtMostTheCapAndLosesItsLink) {
  const DriverHandle end = FirstChildLinkEnd();
  ASSERT_NE(end, 0u);
  const auto start = std::chrono::steady_clock::now();
  SharedMemoryDriverSetClockForTesting(end, start);
  SuspendChild(children_[0], true);
  ASSERT_FALSE(HasFatalFailure());
  constexpr size_t kParcel = size_t{1} << 20;
  const std::vector<uint8_t> bytes(kParcel, 0x2d);
  const uint32_t most = static_cast<uint32_t>(SharedMemoryDriverQueueCapBytes() / kParcel) + 16;
  uint32_t taken = 0;
  Result result = kResultOk;
  for (; taken < most; ++taken) {
    result = api_.Put(portal_, bytes.data(), bytes.size(), nullptr, 0, 0, nullptr);
    if (result != kResultOk)
      break;
  }
  ASSERT_EQ(result, kResultResourceExhausted) << "taken: " << taken;
  EXPECT_GT(SharedMemoryDriverBytesQueued(end), SharedMemoryDriverMaxQueuedBytes());
  EXPECT_LE(SharedMemoryDriverBytesQueued(end), SharedMemoryDriverQueueCapBytes() + kParcel);
  const size_t committed = ProcessCommittedBytes();
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(api_.Put(portal_, bytes.data(), bytes.size(), nullptr, 0, 0, nullptr),
              kResultResourceExhausted)
        << i;
  }
  EXPECT_LE(ProcessCommittedBytes(), committed + 8 * kParcel) << "refused parcels cost memory";
  EXPECT_LT(ProcessCommittedBytes(), size_t{1} << 30);

  SharedMemoryDriverSetClockForTesting(end,
                                       start + kPeerStallTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(api_.Put(portal_, bytes.data(), bytes.size(), nullptr, 0, 0, nullptr),
            kResultResourceExhausted)
      << "within the stall time the link stays";
  SharedMemoryDriverSetClockForTesting(end, start + kPeerStallTimeout);
  EXPECT_TRUE(WaitUntilPeerClosed(portal_)) << "the link outlived the stall time";
  EXPECT_EQ(SharedMemoryDriverBytesQueued(end), 0u) << "the queue was kept";
  SuspendChild(children_[0], false);
}

// A child that has not run since it started never completes the handshake: parcels put for it
// wait for the link up to the cap; past it puts are refused with ResourceExhausted, the portal
// stays, and the process commits nothing more for them (well under 1 GiB in all). Once the child
// runs, every parcel the puts took reaches it intact, and puts go again.
TEST_F(PexaTwoProcessTest, ASuspendedChildCostsAtMostTheCapOfParcelsPutBeforeTheLink) {
  StartChild(/*suspended=*/true);
  ASSERT_FALSE(HasFatalFailure());
  const Child& child = children_.back();
  constexpr size_t kParcel = size_t{1} << 20;
  // The request parcel is small: it and the burst fill the cap to one parcel short.
  const uint32_t taken = static_cast<uint32_t>(Router::kMaxUnlinkedBytes / kParcel) - 1;
  const std::string request = BurstRequest(taken, kParcel);
  ASSERT_EQ(api_.Put(child.portal, request.data(), request.size(), nullptr, 0, 0, nullptr),
            kResultOk);
  std::vector<uint8_t> bytes(kParcel);
  for (uint32_t i = 0; i < taken; ++i) {
    FillBurstParcel(bytes.data(), bytes.size(), i);
    ASSERT_EQ(api_.Put(child.portal, bytes.data(), bytes.size(), nullptr, 0, 0, nullptr), kResultOk)
        << "parcel " << i;
  }
  const size_t committed = ProcessCommittedBytes();
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(api_.Put(child.portal, bytes.data(), bytes.size(), nullptr, 0, 0, nullptr),
              kResultResourceExhausted)
        << i;
  }
  EXPECT_LE(ProcessCommittedBytes(), committed + 8 * kParcel) << "refused parcels cost memory";
  EXPECT_LT(ProcessCommittedBytes(), size_t{1} << 30);
  PortalStatus status = {sizeof(PortalStatus)};
  ASSERT_EQ(api_.QueryPortalStatus(child.portal, 0, nullptr, &status), kResultOk);
  EXPECT_EQ(status.flags & 1, 0u) << "the portal is not closed";

  ASSERT_NE(::ResumeThread(child.process.hThread), static_cast<DWORD>(-1));
  const ReceivedParcel answer = NextParcel(api_, child.portal, 120000);
  ASSERT_EQ(answer.result, kResultOk);
  EXPECT_EQ(std::string(answer.data.begin(), answer.data.end()), request + " intact");
  // With the queue gone to the child, puts go again.
  EXPECT_EQ(Ask(child, "name?").size(), 32u);
}

// A child that has not run since it started, connected with several initial portals: what the
// broker puts on all of them before the link is up shares one cap, filled in turns to the full
// and refused past it on every portal, at no cost in memory; the portal stays. Once the child
// runs, what waited goes into the link's queue and more puts follow, put again while refused:
// the broker commits well under 1 GiB throughout, and every parcel taken reaches its own portal
// intact and in order.
TEST_F(PexaTwoProcessTest, PortalsWaitingForASuspendedChildShareOneCapAndEveryParcelTakenArrives) {
  constexpr size_t kFilled = 4;
  StartChild(/*suspended=*/true, kFilled + 1);
  ASSERT_FALSE(HasFatalFailure());
  const Child& child = children_.back();
  ASSERT_EQ(child.more_portals.size(), kFilled);
  constexpr size_t kParcel = size_t{1} << 20;
  std::vector<uint8_t> bytes(kParcel);
  std::vector<uint32_t> taken(kFilled, 0);
  const uint32_t most_turns = static_cast<uint32_t>(Router::kMaxUnlinkedBytes / kParcel) + 2;
  for (uint32_t turn = 0; turn < most_turns; ++turn) {
    bool any = false;
    for (size_t k = 0; k < kFilled; ++k) {
      FillBurstParcel(bytes.data(), bytes.size(), taken[k]);
      const Result result =
          api_.Put(child.more_portals[k], bytes.data(), bytes.size(), nullptr, 0, 0, nullptr);
      if (result == kResultOk) {
        ++taken[k];
        any = true;
      } else {
        ASSERT_EQ(result, kResultResourceExhausted) << "portal " << k << " turn " << turn;
      }
    }
    if (!any)
      break;
  }
  uint64_t total = 0;
  for (uint32_t n : taken)
    total += n * kParcel;
  EXPECT_LE(total, Router::kMaxUnlinkedBytes) << "the portals took a cap each";
  EXPECT_GE(total, Router::kMaxUnlinkedBytes - kParcel) << "the cap was not filled";
  const size_t committed = ProcessCommittedBytes();
  RecordProperty("committed_before_the_link", std::to_string(committed));
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(api_.Put(child.more_portals[i % kFilled], bytes.data(), bytes.size(), nullptr, 0, 0,
                       nullptr),
              kResultResourceExhausted)
        << i;
  }
  EXPECT_LE(ProcessCommittedBytes(), committed + 8 * kParcel) << "refused parcels cost memory";
  EXPECT_LT(ProcessCommittedBytes(), size_t{1} << 30);
  PortalStatus status = {sizeof(PortalStatus)};
  ASSERT_EQ(api_.QueryPortalStatus(child.more_portals[0], 0, nullptr, &status), kResultOk);
  EXPECT_EQ(status.flags & 1, 0u) << "the portal is not closed";

  ASSERT_NE(::ResumeThread(child.process.hThread), static_cast<DWORD>(-1));
  size_t refused = 0, most_committed = 0;
  constexpr uint32_t kMore = 64;
  for (uint32_t i = 0; i < kMore; ++i) {
    for (size_t k = 0; k < kFilled; ++k) {
      FillBurstParcel(bytes.data(), bytes.size(), taken[k]);
      ASSERT_EQ(PutRetrying(child.more_portals[k], bytes, &refused, &most_committed), kResultOk)
          << "portal " << k << " parcel " << taken[k];
      ++taken[k];
    }
  }
  const std::vector<uint8_t> end(kEndOfParcels, kEndOfParcels + std::strlen(kEndOfParcels));
  for (size_t k = 0; k < kFilled; ++k)
    ASSERT_EQ(PutRetrying(child.more_portals[k], end, &refused, &most_committed), kResultOk) << k;
  for (size_t k = 0; k < kFilled; ++k) {
    const ReceivedParcel answer = NextParcel(api_, child.more_portals[k], kAnswerMs);
    ASSERT_EQ(answer.result, kResultOk) << k;
    EXPECT_EQ(std::string(answer.data.begin(), answer.data.end()),
              std::to_string(taken[k]) + " intact")
        << "portal " << k;
  }
  RecordProperty("most_committed_after", std::to_string(most_committed));
  EXPECT_LT(most_committed, size_t{1} << 30);
  EXPECT_EQ(Ask(child, "name?").size(), 32u) << "the link is up";
}

// Three nodes: a portal pair opened here has one end moved to the first child, which reads it at
// a steady 20 MiB/s, and the other to a second child, which puts 1,000 parcels of 1 MiB on it as
// fast as they are taken, putting again those refused at the cap. The burst first routes through
// the proxies left here (until the children are introduced and the route bypasses them), the
// queues toward the reader over their bound for far longer than the stall time: every put is
// taken in the end, every parcel arrives intact and in order, and both links stay.
TEST_F(PexaTwoProcessTest, ABurstThroughAProxyHereReachesAChildReadingTwentyMiBASecond) {
  StartChild();
  ASSERT_FALSE(HasFatalFailure());
  const Child& sender = children_[1];
  uint64_t p = 0;
  std::string request;
  ASSERT_NO_FATAL_FAILURE(MoveSlowReaderToFirstChild(&p, &request));
  const std::string send =
      kSendPrefix + std::to_string(kSlowCount) + ":" + std::to_string(kSlowParcel);
  KeepMovedRouter("the sender's", p);
  ASSERT_EQ(api_.Put(sender.portal, send.data(), send.size(), &p, 1, 0, nullptr), kResultOk);
  const ReceivedParcel sent = NextParcel(api_, sender.portal, kAnswerMs);
  ASSERT_EQ(sent.result, kResultOk);
  const std::string sent_text(sent.data.begin(), sent.data.end());
  EXPECT_EQ(sent_text.rfind("sent " + std::to_string(kSlowCount) + ",", 0), 0u) << sent_text;
  RecordProperty("sender", sent_text);
  const ReceivedParcel answer = NextParcel(api_, portal_, kAnswerMs);
  ASSERT_EQ(answer.result, kResultOk);
  // A reader that ends early describes its router; the sender's answer (its router after the
  // last put) and the broker's proxies show where the parcels it waits for went.
  EXPECT_EQ(std::string(answer.data.begin(), answer.data.end()), request + " intact")
      << "sender: " << sent_text << "; " << BrokerSide();
  EXPECT_EQ(Ask(children_[0], "name?").size(), 32u) << "the reader's link is up";
  EXPECT_EQ(Ask(sender, "name?").size(), 32u) << "the sender's link is up";
}

// Two children introduced by the broker: it makes a transport pair for them and sends each
// its end and the link's primary buffer, across three processes.
TEST_F(PexaTwoProcessTest, TwoChildrenAreIntroducedThroughTheBroker) {
  StartChild();
  ASSERT_FALSE(HasFatalFailure());
  const std::string first = Ask(children_[0], "name?");
  const std::string second = Ask(children_[1], "name?");
  ASSERT_EQ(first.size(), 32u);
  ASSERT_EQ(second.size(), 32u);
  ASSERT_NE(first, second);
  EXPECT_EQ(Ask(children_[0], "link:" + second), "linked");
  EXPECT_EQ(Ask(children_[1], "has:" + first), "yes");
  // Unknown to the broker: refused, not left waiting.
  EXPECT_EQ(Ask(children_[0], "link:" + std::string(32, '7')), "refused");
}

}  // namespace
}  // namespace pexa

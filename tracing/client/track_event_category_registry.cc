/*
 * Holds the compiled-in list of trace categories and one atomic state byte per category, in which
 * bit n means instance n has the category enabled. Rows are built at compile time by `Row`, which
 * unpacks the member lengths of comma-separated group names. The registry object is
 * constant-initialised over the table and the state array. Sites map a name to an index once
 * (`GetCategoryIndex`, or `ResolveCategoryState` for the byte itself), and instances then turn
 * their bit on and off by index. `FromDynamicName` builds a category from a name chosen at run
 * time, following the same group and "slow" rules.
 */
#include "tracing/client/track_event_category_registry.h"

#include <errno.h>
#include <string.h>

#include <iterator>

#include "tracing/base/logging.h"
#include "tracing/client/track_event.h"

namespace lumetra {
namespace {

// Because `Row` is constexpr, the whole table is built at compile time. Up to three tags may be
// given, and unused ones stay null.
constexpr Category Row(const char* name, const char* description = nullptr,
                       const char* tag0 = nullptr, const char* tag1 = nullptr,
                       const char* tag2 = nullptr) {
  Category category;
  category.name = name;
  category.description = description;
  category.tags[0] = tag0;
  category.tags[1] = tag1;
  category.tags[2] = tag2;
  // Four byte-sized lengths arrive packed into 32 bits, low byte first. For example, 0x00000504
  // unpacks to member_lengths {4, 5, 0, 0}.
  const uint32_t lengths = Category::ComputeMemberLengths(name);
  for (int k = 0; k < 4; ++k)
    category.member_lengths[k] = static_cast<uint8_t>(lengths >> (8 * k));
  return category;
}

// The product's category list. The first rows are those of CategoryIndex; groups follow all
// single rows.
constexpr Category kCategories[] = {
    Row("__metadata"),
    Row("toplevel", nullptr, "scheduling", "toplevel"),
    Row("toplevel.flow", nullptr, "scheduling", "toplevel"),
    Row("scheduler", nullptr, "scheduling"),
    Row("scheduler.flow", "Flow events of tasks between threads and sequences."),
    Row("sequence_manager", nullptr, "scheduling"),
    Row("wakeup.flow", nullptr, "scheduling"),
    Row("log"),
    Row("base.power", "Power state of the machine: suspend and battery status.", "toplevel"),
    Row("config.scheduler.record_task_post_time",
        "Records the time at which each task was posted."),
    Row("base", nullptr, "toplevel"),
    Row("disabled-by-default-base", nullptr, "slow"),
    Row("disabled-by-default-cpu_profiler", nullptr, "slow"),
    Row("scheduler.long_tasks"),
    Row("disabled-by-default-lifecycles", nullptr, "slow"),
    Row("disabled-by-default-sequence_manager", nullptr, "slow"),
    Row("disabled-by-default-sequence_manager.debug", nullptr, "debug"),
    Row("disabled-by-default-sequence_manager.verbose_snapshots", nullptr, "slow"),
    Row("disabled-by-default-toplevel.ipc", nullptr, "slow"),
    Row("disabled-by-default-devtools.timeline", nullptr, "slow"),
    Row("accessibility"),
    Row("animation"),
    Row("audio", "Audio capture and output streams.", "audio"),
    Row("benchmark"),
    Row("blob"),
    Row("bookmarks"),
    Row("browser", nullptr, "navigation", "toplevel"),
    Row("cache"),
    Row("camera", nullptr, "audio", "video"),
    Row("cert"),
    Row("clipboard"),
    Row("compositor", "Frame composition.", "rendering"),
    Row("cookies"),
    Row("crash", "Crash reporting."),
    Row("dns"),
    Row("download"),
    Row("drm"),
    Row("extensions"),
    Row("file_system"),
    Row("fonts"),
    Row("gpu", "Work of the graphics process.", "rendering", "input"),
    Row("history", nullptr, "navigation"),
    Row("images"),
    Row("input", "Input events and their latency.", "input", "ipc", "sensitive"),
    Row("installer", "Installer and setup runs."),
    Row("ipc", "Messages between processes.", "ipc"),
    Row("javascript"),
    Row("keyboard", nullptr, "input"),
    Row("layout", nullptr, "rendering"),
    Row("loading", "Resource loading of pages.", "navigation"),
    Row("media", "Media playback pipelines.", "audio", "video"),
    Row("memory", "Memory use and reclaim."),
    Row("metrics"),
    Row("navigation", "Navigations between documents.", "navigation"),
    Row("net", "Network requests and sockets.", "navigation"),
    Row("notifications"),
    Row("omnibox"),
    Row("paint", nullptr, "rendering"),
    Row("passwords"),
    Row("permissions"),
    Row("policy"),
    Row("prefs"),
    Row("printing", "Print preview and printing."),
    Row("profile"),
    Row("raster", nullptr, "rendering"),
    Row("renderer", nullptr, "rendering", "navigation", "javascript"),
    Row("sandbox", "Sandboxed process set-up."),
    Row("search"),
    Row("service_worker", nullptr, "ipc"),
    Row("sessions"),
    Row("shortcuts"),
    Row("startup", "The browser's start-up."),
    Row("storage", "Storage of site data."),
    Row("sync", "Synchronisation of user data."),
    Row("tabs"),
    Row("threads", "Thread creation and naming."),
    Row("updater", "The update client's checks and installs."),
    Row("video", nullptr, "audio", "video"),
    Row("views", nullptr, "input"),
    Row("worker", nullptr, "ipc"),
    Row("accessibility.debug"),
    Row("animation.debug"),
    Row("audio.debug", nullptr, "audio"),
    Row("benchmark.debug"),
    Row("blob.debug"),
    Row("bookmarks.debug"),
    Row("browser.debug"),
    Row("cache.debug"),
    Row("camera.debug"),
    Row("cert.debug"),
    Row("clipboard.debug"),
    Row("compositor.debug"),
    Row("cookies.debug"),
    Row("crash.debug"),
    Row("dns.debug"),
    Row("download.debug"),
    Row("drm.debug"),
    Row("extensions.debug"),
    Row("file_system.debug"),
    Row("fonts.debug"),
    Row("gpu.debug", nullptr, "debug"),
    Row("history.debug"),
    Row("images.debug"),
    Row("input.debug"),
    Row("installer.debug"),
    Row("ipc.debug", nullptr, "debug"),
    Row("javascript.debug"),
    Row("keyboard.debug"),
    Row("layout.debug"),
    Row("loading.debug"),
    Row("media.debug", nullptr, "audio", "video"),
    Row("memory.debug", nullptr, "debug"),
    Row("metrics.debug"),
    Row("navigation.debug"),
    Row("net.debug", nullptr, "debug"),
    Row("notifications.debug"),
    Row("omnibox.debug"),
    Row("paint.debug"),
    Row("passwords.debug"),
    Row("permissions.debug"),
    Row("policy.debug"),
    Row("prefs.debug"),
    Row("printing.debug"),
    Row("profile.debug"),
    Row("raster.debug"),
    Row("renderer.debug"),
    Row("sandbox.debug"),
    Row("search.debug"),
    Row("service_worker.debug"),
    Row("sessions.debug"),
    Row("shortcuts.debug"),
    Row("startup.debug"),
    Row("storage.debug"),
    Row("sync.debug"),
    Row("tabs.debug"),
    Row("threads.debug"),
    Row("updater.debug"),
    Row("video.debug"),
    Row("views.debug", nullptr, "debug"),
    Row("worker.debug"),
    Row("accessibility.details"),
    Row("animation.details"),
    Row("audio.details", nullptr, "audio"),
    Row("benchmark.details"),
    Row("blob.details"),
    Row("bookmarks.details"),
    Row("browser.details"),
    Row("cache.details"),
    Row("camera.details", nullptr, "audio"),
    Row("cert.details"),
    Row("clipboard.details"),
    Row("compositor.details"),
    Row("cookies.details"),
    Row("crash.details"),
    Row("dns.details"),
    Row("download.details"),
    Row("drm.details"),
    Row("extensions.details"),
    Row("file_system.details"),
    Row("fonts.details"),
    Row("gpu.details"),
    Row("history.details"),
    Row("images.details"),
    Row("input.details"),
    Row("installer.details"),
    Row("ipc.details"),
    Row("javascript.details"),
    Row("keyboard.details"),
    Row("layout.details"),
    Row("loading.details"),
    Row("media.details", nullptr, "audio", "video"),
    Row("memory.details"),
    Row("metrics.details"),
    Row("navigation.details"),
    Row("net.details"),
    Row("notifications.details"),
    Row("omnibox.details"),
    Row("paint.details"),
    Row("passwords.details"),
    Row("permissions.details"),
    Row("policy.details"),
    Row("prefs.details"),
    Row("printing.details", nullptr, "slow"),
    Row("profile.details"),
    Row("raster.details"),
    Row("renderer.details"),
    Row("sandbox.details"),
    Row("search.details"),
    Row("service_worker.details"),
    Row("sessions.details"),
    Row("shortcuts.details"),
    Row("startup.details"),
    Row("disabled-by-default-storage.details", nullptr, "slow"),
    Row("disabled-by-default-sync.details", nullptr, "slow"),
    Row("disabled-by-default-tabs.details", nullptr, "slow"),
    Row("disabled-by-default-threads.details", nullptr, "slow"),
    Row("disabled-by-default-updater.details", nullptr, "slow"),
    Row("disabled-by-default-video.details", nullptr, "slow"),
    Row("disabled-by-default-views.details", nullptr, "slow"),
    Row("disabled-by-default-worker.details", nullptr, "slow"),
    Row("disabled-by-default-accessibility.frames", nullptr, "slow"),
    Row("disabled-by-default-animation.frames", nullptr, "slow"),
    Row("disabled-by-default-audio.frames", nullptr, "slow"),
    Row("disabled-by-default-benchmark.frames", nullptr, "slow"),
    Row("disabled-by-default-blob.frames", nullptr, "slow"),
    Row("disabled-by-default-bookmarks.frames", nullptr, "slow"),
    Row("disabled-by-default-browser.frames", nullptr, "slow"),
    Row("disabled-by-default-cache.frames", nullptr, "slow"),
    Row("disabled-by-default-camera.frames", nullptr, "slow"),
    Row("disabled-by-default-cert.frames", nullptr, "slow"),
    Row("disabled-by-default-clipboard.frames", nullptr, "slow"),
    Row("disabled-by-default-compositor.frames", nullptr, "slow"),
    Row("disabled-by-default-cookies.frames", nullptr, "slow"),
    Row("disabled-by-default-crash.frames", nullptr, "slow"),
    Row("disabled-by-default-dns.frames", nullptr, "slow"),
    Row("disabled-by-default-download.frames", nullptr, "slow"),
    Row("disabled-by-default-drm.frames", nullptr, "slow"),
    Row("disabled-by-default-extensions.frames", nullptr, "slow"),
    Row("disabled-by-default-file_system.frames", nullptr, "slow"),
    Row("disabled-by-default-fonts.frames", nullptr, "slow"),
    Row("disabled-by-default-gpu.frames", nullptr, "slow"),
    Row("disabled-by-default-history.frames", nullptr, "slow"),
    Row("disabled-by-default-images.frames", nullptr, "slow"),
    Row("disabled-by-default-input.frames", nullptr, "slow"),
    Row("disabled-by-default-installer.frames", nullptr, "slow"),
    Row("disabled-by-default-ipc.frames", nullptr, "slow"),
    Row("disabled-by-default-javascript.frames", nullptr, "slow"),
    Row("disabled-by-default-keyboard.frames", nullptr, "slow"),
    Row("disabled-by-default-layout.frames", nullptr, "slow"),
    Row("disabled-by-default-loading.frames", nullptr, "slow"),
    Row("disabled-by-default-media.frames", nullptr, "slow"),
    Row("disabled-by-default-memory.frames", nullptr, "slow"),
    Row("disabled-by-default-metrics.frames", nullptr, "slow"),
    Row("disabled-by-default-navigation.frames", nullptr, "slow"),
    Row("disabled-by-default-net.frames", nullptr, "slow"),
    Row("disabled-by-default-notifications.frames", nullptr, "slow"),
    Row("disabled-by-default-omnibox.frames", nullptr, "slow"),
    Row("disabled-by-default-paint.frames", nullptr, "slow"),
    Row("disabled-by-default-passwords.frames", nullptr, "slow"),
    Row("disabled-by-default-permissions.frames", nullptr, "slow"),
    Row("disabled-by-default-policy.frames", nullptr, "slow"),
    Row("disabled-by-default-prefs.frames", nullptr, "slow"),
    Row("disabled-by-default-printing.frames", nullptr, "slow"),
    Row("disabled-by-default-profile.frames", nullptr, "slow"),
    Row("disabled-by-default-raster.frames", nullptr, "slow"),
    Row("disabled-by-default-renderer.frames", nullptr, "slow"),
    Row("disabled-by-default-sandbox.frames", nullptr, "slow"),
    Row("disabled-by-default-search.frames", nullptr, "slow"),
    Row("disabled-by-default-service_worker.frames", nullptr, "slow"),
    Row("disabled-by-default-sessions.frames", nullptr, "slow"),
    Row("disabled-by-default-shortcuts.frames", nullptr, "slow"),
    Row("disabled-by-default-startup.frames", nullptr, "slow"),
    Row("disabled-by-default-storage.frames", nullptr, "slow"),
    Row("disabled-by-default-sync.frames", nullptr, "slow"),
    Row("disabled-by-default-tabs.frames", nullptr, "slow"),
    Row("disabled-by-default-threads.frames", nullptr, "slow"),
    Row("disabled-by-default-updater.frames", nullptr, "slow"),
    Row("disabled-by-default-video.frames", nullptr, "slow"),
    Row("disabled-by-default-views.frames", nullptr, "slow"),
    Row("disabled-by-default-worker.frames", nullptr, "slow"),
    Row("disabled-by-default-accessibility.memory", nullptr, "slow"),
    Row("disabled-by-default-animation.memory", nullptr, "slow"),
    Row("disabled-by-default-audio.memory", nullptr, "slow"),
    Row("disabled-by-default-benchmark.memory", nullptr, "slow"),
    Row("disabled-by-default-blob.memory", nullptr, "slow"),
    Row("disabled-by-default-bookmarks.memory", nullptr, "slow"),
    Row("disabled-by-default-browser.memory", nullptr, "slow"),
    Row("disabled-by-default-cache.memory", nullptr, "debug"),
    Row("disabled-by-default-camera.memory", nullptr, "debug"),
    Row("disabled-by-default-cert.memory", nullptr, "debug"),
    Row("disabled-by-default-clipboard.memory", nullptr, "debug"),
    Row("disabled-by-default-compositor.memory", nullptr, "debug"),
    Row("disabled-by-default-cookies.memory", nullptr, "debug"),
    Row("disabled-by-default-crash.memory", nullptr, "debug"),
    Row("disabled-by-default-dns.memory", nullptr, "debug"),
    Row("disabled-by-default-download.memory", nullptr, "debug"),
    Row("disabled-by-default-drm.memory", nullptr, "debug"),
    Row("disabled-by-default-extensions.memory", nullptr, "debug"),
    Row("disabled-by-default-file_system.memory", nullptr, "debug"),
    Row("disabled-by-default-fonts.memory", nullptr, "debug"),
    Row("disabled-by-default-gpu.memory", nullptr, "debug"),
    Row("disabled-by-default-history.memory", nullptr, "debug"),
    Row("disabled-by-default-images.memory", nullptr, "debug"),
    Row("disabled-by-default-input.memory", nullptr, "debug"),
    Row("disabled-by-default-renderer.scheduling.task_queue_details", nullptr, "debug"),
    Row("base,toplevel"),
    Row("wakeup.flow,toplevel.flow"),
    Row("disabled-by-default-toplevel.ipc,ipc"),
    Row("disabled-by-default-lifecycles,base"),
    Row("disabled-by-default-cpu_profiler,toplevel,scheduler"),
    Row("input.latency,accessibility,animation,audio"),
    Row("benchmark,blob"),
    Row("bookmarks,browser,cache"),
    Row("camera,cert,clipboard,compositor"),
    Row("cookies,crash"),
    Row("gpu.service,dns,download"),
    Row("drm,extensions,file_system,fonts"),
    Row("gpu,history"),
    Row("images,input,installer"),
    Row("ipc,javascript,keyboard,layout"),
    Row("net.dns,loading"),
    Row("media,memory,metrics"),
    Row("navigation,net,notifications,omnibox"),
    Row("paint,passwords"),
    Row("permissions,policy,prefs"),
    Row("loading.frames,printing,profile,raster"),
    Row("renderer,sandbox"),
    Row("search,service_worker,sessions"),
    Row("shortcuts,startup,storage,sync"),
    Row("tabs,threads"),
    Row("media.pipeline,updater,video"),
    Row("views,worker,accessibility.debug,animation.debug"),
    Row("audio.debug,benchmark.debug"),
    Row("blob.debug,bookmarks.debug,browser.debug"),
    Row("cache.debug,camera.debug,cert.debug,clipboard.debug"),
    Row("renderer.host,compositor.debug"),
    Row("cookies.debug,crash.debug,dns.debug"),
    Row("download.debug,drm.debug,extensions.debug,file_system.debug"),
    Row("fonts.debug,gpu.debug"),
    Row("history.debug,images.debug,input.debug"),
    Row("views.frame,installer.debug,ipc.debug,javascript.debug"),
    Row("keyboard.debug,layout.debug"),
    Row("loading.debug,media.debug,memory.debug"),
    Row("metrics.debug,navigation.debug,net.debug,notifications.debug"),
    Row("omnibox.debug,paint.debug"),
    Row("passwords.debug,permissions.debug,policy.debug"),
    Row("prefs.debug,printing.debug,profile.debug,raster.debug"),
    Row("renderer.debug,sandbox.debug"),
    Row("search.debug,service_worker.debug,sessions.debug"),
    Row("shortcuts.debug,startup.debug,storage.debug,sync.debug"),
    Row("tabs.debug,threads.debug"),
    Row("updater.debug,video.debug,views.debug"),
    Row("worker.debug,accessibility.details,animation.details,audio.details"),
    Row("benchmark.details,blob.details"),
    Row("bookmarks.details,browser.details,cache.details"),
    Row("camera.details,cert.details,clipboard.details,compositor.details"),
    Row("cookies.details,crash.details"),
    Row("dns.details,download.details,drm.details"),
    Row("extensions.details,file_system.details,fonts.details,gpu.details"),
    Row("history.details,images.details"),
    Row("input.details,installer.details,ipc.details"),
    Row("javascript.details,keyboard.details,layout.details,loading.details"),
    Row("media.details,memory.details"),
    Row("metrics.details,navigation.details,net.details"),
    Row("notifications.details,omnibox.details,paint.details,passwords.details"),
    Row("permissions.details,policy.details"),
    Row("prefs.details,printing.details,profile.details"),
    Row("raster.details,renderer.details,sandbox.details,search.details"),
    Row("service_worker.details,sessions.details"),
    Row("shortcuts.details,startup.details,accessibility"),
    Row("animation,audio,benchmark,blob"),
    Row("bookmarks,browser"),
    Row("cache,camera,cert"),
    Row("clipboard,compositor,cookies,crash"),
    Row("dns,download"),
    Row("drm,extensions,file_system"),
    Row("fonts,gpu,history,images"),
    Row("input,installer"),
    Row("ipc,javascript,keyboard"),
    Row("layout,loading,media,memory"),
    Row("metrics,navigation"),
    Row("net,notifications,omnibox"),
    Row("paint,passwords,permissions,policy"),
    Row("prefs,printing"),
    Row("profile,raster,renderer"),
    Row("sandbox,search,service_worker,sessions"),
    Row("shortcuts,startup"),
    Row("storage,sync,tabs"),
    Row("threads,updater,video,views"),
    Row("worker,accessibility.debug"),
    Row("animation.debug,audio.debug,benchmark.debug"),
    Row("blob.debug,bookmarks.debug,browser.debug,cache.debug"),
    Row("camera.debug,cert.debug"),
    Row("clipboard.debug,compositor.debug,cookies.debug"),
    Row("crash.debug,dns.debug,download.debug,drm.debug"),
    Row("extensions.debug,file_system.debug"),
    Row("fonts.debug,gpu.debug,history.debug"),
    Row("images.debug,input.debug,installer.debug,ipc.debug"),
    Row("javascript.debug,keyboard.debug"),
    Row("layout.debug,loading.debug,media.debug"),
    Row("memory.debug,metrics.debug,navigation.debug,net.debug"),
    Row("notifications.debug,omnibox.debug"),
    Row("paint.debug,passwords.debug,permissions.debug"),
};
// Used as the size of the state array, so every row has exactly one state byte.
constexpr size_t kCategoryCount = std::size(kCategories);
// The row count is pinned, so adding or removing a row means updating this assertion. Inserting a
// row among the leading rows shifts the indexes that follow it.
static_assert(kCategoryCount == 383, "the category table has 383 rows");

// The array has static storage, so every byte starts at 0 (no instance enabled). One byte holds at
// most eight instances.
std::atomic<uint8_t> g_category_states[kCategoryCount];

// `sizeof` counts the terminator, hence the `- 1` in the prefix comparison.
constexpr const char kDisabledByDefaultPrefix[] = "disabled-by-default-";

}  // namespace

Category Category::FromDynamicName(const char* name) {
  Category category;
  // The lengths are unpacked exactly as in `Row`, so run-time categories match the layout of the
  // table rows.
  const uint32_t lengths = ComputeMemberLengths(name);
  for (int k = 0; k < 4; ++k)
    category.member_lengths[k] = static_cast<uint8_t>(lengths >> (8 * k));
  if (category.IsGroup()) {
    // Count the members: a name with a non-empty fifth member is not a usable group.
    int members = 1;
    const char* fifth = nullptr;
    // Commas are counted from 1. When the count reaches 5, the fourth comma has been passed and
    // `fifth` points just after it. For example, "a,b,c,d,e" leaves `fifth` at "e".
    for (const char* p = name; *p; ++p) {
      if (*p == ',' && ++members == 5)
        fifth = p + 1;
    }
    // An empty fifth member keeps the name: "a,b,c,d," ends at the terminator and "a,b,c,d,,e"
    // hits a comma. Only a real fifth name, as in "a,b,c,d,e", nulls the name.
    const bool fifth_member = fifth && *fifth && *fifth != ',';
    // A group returns here, so the "disabled-by-default-" test below applies only to single names.
    category.name = fifth_member ? nullptr : name;
    return category;
  }
  category.name = name;
  // A single name with the prefix gets the "slow" tag, matching the table rows. Other single names
  // have no tags.
  if (strncmp(name, kDisabledByDefaultPrefix, sizeof(kDisabledByDefaultPrefix) - 1) == 0)
    category.tags[0] = "slow";
  return category;
}

namespace internal {
// Constant initialisation means the registry is ready before any dynamic static initializer runs,
// so trace sites in other static constructors can use it.
constinit TrackEventCategoryRegistry g_track_event_category_registry(kCategories, kCategoryCount,
                                                                     g_category_states);
}  // namespace internal

const Category& TrackEventCategoryRegistry::GetCategory(size_t index) const {
  // An index past the table traps at once instead of reading beyond `categories_`.
  if (index >= category_count_)
    __builtin_trap();
  return categories_[index];
}

int64_t TrackEventCategoryRegistry::GetCategoryIndex(const char* name, bool dynamic) const {
  // Dynamic names are not searched for, and -2 is returned at once.
  if (dynamic)
    return -2;
  // A linear `strcmp` over all rows, where the first match wins. Each call scans up to every row,
  // so callers keep the index rather than resolving the name per event.
  for (size_t i = 0; i < category_count_; ++i) {
    if (strcmp(categories_[i].name, name) == 0)
      return static_cast<int64_t>(i);
  }
  // The category list is compiled in: naming a missing category is a programming error.
  TracingFatal("lumetra\\include\\lumetra\\tracing\\track_event_category_registry", 284,
               "%s (errno: %d, %s)",
               "LUMETRA_CHECK(false && \"A track event used an unknown category. Please add it "
               "to \" \"LUMETRA_DEFINE_CATEGORIES().\")",
               errno, strerror(errno));
}

void TrackEventCategoryRegistry::EnableCategoryForInstance(size_t index, uint32_t instance) const {
  // Only the low three bits of `instance` select the bit. For example, instance 3 sets 0x08, and
  // instance 11 sets 0x08 as well.
  GetCategoryState(index).fetch_or(static_cast<uint8_t>(1u << (instance & 7)));
}

void TrackEventCategoryRegistry::DisableCategoryForInstance(size_t index, uint32_t instance) const {
  // Only this instance's bit is cleared. For example, state 0x0A with instance 1 disabled becomes
  // 0x08.
  GetCategoryState(index).fetch_and(static_cast<uint8_t>(~(1u << (instance & 7))));
}

std::atomic<uint8_t>* ResolveCategoryState(const char* name) {
  TrackEventCategoryRegistry& registry = TrackEventCategoryRegistry::Get();
  // With `dynamic` false the lookup either returns a valid index or is fatal. The returned pointer
  // addresses a static array entry, so it stays valid for the life of the process.
  return &registry.GetCategoryState(static_cast<size_t>(registry.GetCategoryIndex(name, false)));
}

}  // namespace lumetra

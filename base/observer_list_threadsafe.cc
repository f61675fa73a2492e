/*
 * Keeps one slot per thread for the notification being delivered, which the list saves, sets and
 * restores around each delivery.
 */
#include "base/observer_list_threadsafe.h"

namespace base {
namespace {

thread_local const observer_list_internal::NotificationDataBase* g_current_notification = nullptr;

}  // namespace

const observer_list_internal::NotificationDataBase** ObserverListThreadSafeCurrentNotification() {
  return &g_current_notification;
}

}  // namespace base

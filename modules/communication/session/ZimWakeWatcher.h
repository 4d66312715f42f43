// ZimWakeWatcher: tells the push session when its connection has most likely died under it,
// so that it reconnects at once instead of waiting for the dead connection to be noticed:
//   - the machine woke from sleep: logind's PrepareForSleep(false) on the system bus;
//   - the network came back: the kernel announces a new default route (route
//     notifications of IPv4 and IPv6 on a netlink socket). A burst of route changes is
//     reported once, kZimNetworkSettleMs after its first default route.
//
//   ZimWakeWatcher watcher([weak](ZimWakeReason reason) {
//     if (auto manager = weak.lock()) { manager->QueueSystemWake(reason); }
//   });
//   watcher.Start();
//
// Thread: Start and Stop on one thread; the callback runs on the watcher's own thread and
// must only hand the news over (ZimUserManager::QueueSystemWake does). A machine without a
// system bus or without netlink loses only that source; Start fails when it has neither.
//
// Ownership: the watcher owns its thread, its descriptors and its bus connection; Stop (or
// the destructor) ends the thread before it returns.

#pragma once

#include <cstddef>
#include <functional>
#include <thread>

#include "ZimUserManager.h"

struct sd_bus;

namespace kesm {

inline constexpr int kZimNetworkSettleMs = 500;

class ZimWakeWatcher {
 public:
  using Callback = std::function<void(ZimWakeReason)>;

  explicit ZimWakeWatcher(Callback callback);
  ~ZimWakeWatcher();

  ZimWakeWatcher(const ZimWakeWatcher&) = delete;
  ZimWakeWatcher& operator=(const ZimWakeWatcher&) = delete;

  // Starts watching; false when no source could be opened (nothing then runs).
  bool Start();
  void Stop();

  bool WatchesSleep() const { return sleepWatched_; }
  bool WatchesNetwork() const { return networkWatched_; }

  // Whether the route notification in |data| (one datagram of netlink messages from the
  // kernel, aligned for nlmsghdr) adds a default route of the main table. Nothing outside
  // the |size| bytes is read, whatever the lengths inside claim.
  static bool AddsDefaultRoute(const void* data, size_t size);

  // Watcher thread: hands |reason| to the callback.
  void Report(ZimWakeReason reason);

 private:
  void Run(int netlinkFd, sd_bus* bus);

  Callback callback_;
  std::thread thread_;
  int stopFd_ = -1;
  bool sleepWatched_ = false;
  bool networkWatched_ = false;
};

}  // namespace kesm

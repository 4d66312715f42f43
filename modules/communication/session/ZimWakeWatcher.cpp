#include "ZimWakeWatcher.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include "KesLogger.h"

namespace kesm {

namespace {

uint64_t monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

int openRouteSocket() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    return -1;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
  int sleeping = 0;
  if (sd_bus_message_read(message, "b", &sleeping) >= 0 && sleeping == 0) {
    static_cast<ZimWakeWatcher*>(userdata)->Report(ZimWakeReason::kResume);
  }
  return 0;
}

sd_bus* openSleepWatch(ZimWakeWatcher* watcher) {
  sd_bus* bus = nullptr;
  int result = sd_bus_open_system(&bus);
  if (result >= 0) {
    result = sd_bus_match_signal(bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", "PrepareForSleep",
                                 onPrepareForSleep, watcher);
  }
  if (result < 0) {
    KES_LOG(kes::KesLogLevelWarn)
        .message.Format(kes::KesStringEncodingUTF8, "No Sleep Watch on the System Bus: %s",
                        std::strerror(-result));
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace

ZimWakeWatcher::ZimWakeWatcher(Callback callback) : callback_(std::move(callback)) {}

ZimWakeWatcher::~ZimWakeWatcher() {
  Stop();
}

bool ZimWakeWatcher::Start() {
  if (thread_.joinable()) {
    return true;
  }
  const int netlinkFd = openRouteSocket();
  if (netlinkFd < 0) {
    KES_LOG(kes::KesLogLevelWarn)
        .message.Format(u"No Route Notifications, Error: %d", static_cast<int>(errno));
  }
  sd_bus* bus = openSleepWatch(this);
  networkWatched_ = netlinkFd >= 0;
  sleepWatched_ = bus != nullptr;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if ((!networkWatched_ && !sleepWatched_) || stopFd_ < 0) {
    if (netlinkFd >= 0) {
      ::close(netlinkFd);
    }
    sd_bus_flush_close_unref(bus);
    if (stopFd_ >= 0) {
      ::close(stopFd_);
      stopFd_ = -1;
    }
    networkWatched_ = sleepWatched_ = false;
    return false;
  }
  KES_LOG(kes::KesLogLevelInfo)
      .message.Format(u"Wake Watch Started, Sleep: %d, Network: %d", sleepWatched_ ? 1 : 0,
                      networkWatched_ ? 1 : 0);
  thread_ = std::thread([this, netlinkFd, bus] { Run(netlinkFd, bus); });
  return true;
}

void ZimWakeWatcher::Stop() {
  if (!thread_.joinable()) {
    return;
  }
  const uint64_t one = 1;
  if (::write(stopFd_, &one, sizeof one) != sizeof one) {
    KES_LOG(kes::KesLogLevelError).message = u"Wake Watch Stop Not Signalled";
  }
  thread_.join();
  ::close(stopFd_);
  stopFd_ = -1;
}

void ZimWakeWatcher::Report(ZimWakeReason reason) {
  if (callback_) {
    callback_(reason);
  }
}

void ZimWakeWatcher::Run(int netlinkFd, sd_bus* bus) {
  // When a burst of route changes began; 0 while none is being collected.
  uint64_t routeBurstStart = 0;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    pollfd fds[3] = {{stopFd_, POLLIN, 0}, {netlinkFd, POLLIN, 0}, {-1, 0, 0}};
    int timeoutMs = -1;
    if (bus != nullptr) {
      fds[2].fd = sd_bus_get_fd(bus);
      fds[2].events = static_cast<short>(sd_bus_get_events(bus));
      uint64_t busDeadlineUs = UINT64_MAX;
      if (sd_bus_get_timeout(bus, &busDeadlineUs) >= 0 && busDeadlineUs != UINT64_MAX) {
        const uint64_t nowMs = monotonicMs();
        const uint64_t dueMs = busDeadlineUs / 1000u;
        timeoutMs = dueMs > nowMs ? static_cast<int>(dueMs - nowMs) : 0;
      }
    }
    if (routeBurstStart != 0) {
      const uint64_t dueMs = routeBurstStart + kZimNetworkSettleMs;
      const uint64_t nowMs = monotonicMs();
      const int settleMs = dueMs > nowMs ? static_cast<int>(dueMs - nowMs) : 0;
      timeoutMs = timeoutMs < 0 ? settleMs : std::min(timeoutMs, settleMs);
    }
    if (::poll(fds, 3, timeoutMs) < 0 && errno != EINTR) {
      KES_LOG(kes::KesLogLevelError)
          .message.Format(u"Wake Watch Poll Error: %d", static_cast<int>(errno));
      break;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      for (;;) {
        sockaddr_nl sender{};
        socklen_t senderSize = sizeof sender;
        const ssize_t got = ::recvfrom(netlinkFd, buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr*>(&sender), &senderSize);
        if (got <= 0) {
          break;
        }
        // Only the kernel's own notifications count.
        if (sender.nl_pid == 0 && AddsDefaultRoute(buffer, static_cast<size_t>(got)) &&
            routeBurstStart == 0) {
          routeBurstStart = monotonicMs();
        }
      }
    }
    if (routeBurstStart != 0 && monotonicMs() >= routeBurstStart + kZimNetworkSettleMs) {
      routeBurstStart = 0;
      Report(ZimWakeReason::kNetworkReturn);
    }
    if (bus != nullptr) {
      int processed;
      while ((processed = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (processed < 0) {
        KES_LOG(kes::KesLogLevelWarn)
            .message.Format(kes::KesStringEncodingUTF8, "System Bus Lost, Sleep Watch Ends: %s",
                            std::strerror(-processed));
        bus = sd_bus_flush_close_unref(bus);
      }
    }
  }
  if (netlinkFd >= 0) {
    ::close(netlinkFd);
  }
  sd_bus_flush_close_unref(bus);
}

bool ZimWakeWatcher::AddsDefaultRoute(const void* data, size_t size) {
  auto* header = static_cast<const nlmsghdr*>(data);
  int left = size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
  for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
      continue;
    }
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) {
      continue;
    }
    // The table may be given as an attribute when its number does not fit the header.
    uint32_t table = route->rtm_table;
    int attributesLeft = static_cast<int>(RTM_PAYLOAD(header));
    for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, attributesLeft);
         attribute = RTA_NEXT(attribute, attributesLeft)) {
      if (attribute->rta_type == RTA_TABLE && RTA_PAYLOAD(attribute) >= sizeof(uint32_t)) {
        std::memcpy(&table, RTA_DATA(attribute), sizeof table);
      }
    }
    if (table == RT_TABLE_MAIN) {
      return true;
    }
  }
  return false;
}

}  // namespace kesm

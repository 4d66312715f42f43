// Which route notifications mean that the network came back, and the watcher's own thread.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include "ZimWakeWatcher.h"

namespace kesm::test {
namespace {

// The defaults describe the one case that counts: an added route with a zero-length destination (a
// default route) in the main table, of unicast type. Each test case changes one field.
struct Route {
  uint16_t type = RTM_NEWROUTE;
  uint8_t dstLen = 0;
  uint8_t table = RT_TABLE_MAIN;
  uint8_t routeType = RTN_UNICAST;
  std::optional<uint32_t> tableAttribute;
};

// One netlink message as the kernel sends it, appended to |out| at an aligned offset.
void appendRoute(std::vector<char>& out, const Route& route) {
  // RTA_SPACE pads the attribute to its alignment. For a 4-byte table number that is 4 + 4 = 8
  // bytes, so the message is 16 + 12 + 8 = 36 bytes instead of 28.
  const size_t attributes = route.tableAttribute ? RTA_SPACE(sizeof(uint32_t)) : 0;
  const size_t length = NLMSG_LENGTH(sizeof(rtmsg)) + attributes;
  const size_t start = out.size();
  // Resizing to the aligned length zero-fills the padding, so a second message starts at an
  // aligned offset. nlmsg_len keeps the unaligned length, as the kernel sends it.
  out.resize(start + NLMSG_ALIGN(length), 0);
  auto* header = reinterpret_cast<nlmsghdr*>(out.data() + start);
  header->nlmsg_len = static_cast<uint32_t>(length);
  header->nlmsg_type = route.type;
  auto* message = static_cast<rtmsg*>(NLMSG_DATA(header));
  message->rtm_family = AF_INET;
  message->rtm_dst_len = route.dstLen;
  message->rtm_table = route.table;
  message->rtm_type = route.routeType;
  if (route.tableAttribute) {
    // RTM_RTA points just past the aligned rtmsg, where a reader looks for the first attribute.
    auto* attribute = RTM_RTA(message);
    attribute->rta_type = RTA_TABLE;
    attribute->rta_len = RTA_LENGTH(sizeof(uint32_t));
    std::memcpy(RTA_DATA(attribute), &*route.tableAttribute, sizeof(uint32_t));
  }
}

TEST(ZimWakeWatcherTest, OnlyANewDefaultRouteOfTheMainTableCounts) {
  struct Case {
    const char* name;
    std::vector<Route> routes;
    bool adds;
  };
  // RT_TABLE_COMPAT in the header with an RTA_TABLE of 254 (the main table) counts. A main header
  // with an attribute of 100 does not, so the attribute decides over the header field. The last
  // case requires every message of a datagram to be read, not only the first.
  const Case cases[] = {
      {"default route added", {Route{}}, true},
      {"route to a network", {Route{.dstLen = 24}}, false},
      {"default route removed", {Route{.type = RTM_DELROUTE}}, false},
      {"local table", {Route{.table = RT_TABLE_LOCAL}}, false},
      {"unreachable default", {Route{.routeType = RTN_UNREACHABLE}}, false},
      {"main table as attribute", {Route{.table = RT_TABLE_COMPAT, .tableAttribute = 254}}, true},
      {"other table as attribute", {Route{.tableAttribute = 100}}, false},
      {"second of a datagram", {Route{.dstLen = 32}, Route{}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> datagram;
    for (const Route& route : c.routes) {
      appendRoute(datagram, route);
    }
    EXPECT_EQ(ZimWakeWatcher::AddsDefaultRoute(datagram.data(), datagram.size()), c.adds);
  }
}

// NLMSG_LENGTH(4) is 20 bytes, fewer than the 28 a header plus rtmsg needs.
TEST(ZimWakeWatcherTest, CutOrLyingLengthsAreNotRead) {
  std::vector<char> datagram;
  appendRoute(datagram, Route{});
  // Cut inside the route message.
  EXPECT_FALSE(ZimWakeWatcher::AddsDefaultRoute(datagram.data(), NLMSG_LENGTH(4)));
  // A header that claims more than arrived.
  reinterpret_cast<nlmsghdr*>(datagram.data())->nlmsg_len = 4096;
  // The buffer is 28 bytes while the header claims 4096, so the claimed length must not be
  // followed.
  EXPECT_FALSE(ZimWakeWatcher::AddsDefaultRoute(datagram.data(), datagram.size()));
  // A header too short for a route message.
  reinterpret_cast<nlmsghdr*>(datagram.data())->nlmsg_len = NLMSG_LENGTH(4);
  // All 28 bytes are present, but the header's own length of 20 is too short for an rtmsg.
  EXPECT_FALSE(ZimWakeWatcher::AddsDefaultRoute(datagram.data(), datagram.size()));
}

// A private message bus in the role of the system bus, on which the test may own logind's
// name.
class PrivateBus {
 public:
  PrivateBus() {
    // With --fork the daemon prints its address line, then its pid line, and leaves. If either
    // read fails, Running stays false.
    FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (out == nullptr) {
      return;
    }
    char line[512];
    if (std::fgets(line, sizeof line, out) != nullptr) {
      address_ = line;
      // Strips the trailing newline so the address can be passed to sd-bus as it stands.
      address_.erase(address_.find_last_not_of("\n") + 1);
    }
    if (std::fgets(line, sizeof line, out) != nullptr) {
      pid_ = std::atoi(line);
    }
    ::pclose(out);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
    }
  }
  bool Running() const { return pid_ > 0 && !address_.empty(); }
  const std::string& Address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

// The watcher opens the system bus from DBUS_SYSTEM_BUS_ADDRESS, so the variable is pointed at the
// private bus before Start and restored at the end.
TEST(ZimWakeWatcherTest, ResumeFromSleepIsReportedOnce) {
  PrivateBus bus;
  ASSERT_TRUE(bus.Running());
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string savedAddress = saved != nullptr ? saved : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);

  std::atomic<int> resumes{0};
  std::atomic<int> others{0};
  ZimWakeWatcher watcher(
      [&](ZimWakeReason reason) { ++(reason == ZimWakeReason::kResume ? resumes : others); });
  ASSERT_TRUE(watcher.Start());
  EXPECT_TRUE(watcher.WatchesSleep());

  // logind's side: going to sleep (true), then waking (false).
  sd_bus* login = nullptr;
  ASSERT_GE(sd_bus_new(&login), 0);
  ASSERT_GE(sd_bus_set_address(login, bus.Address().c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(login, 1), 0);
  ASSERT_GE(sd_bus_start(login), 0);
  ASSERT_GE(sd_bus_request_name(login, "org.freedesktop.login1", 0), 0);
  // True announces sleep and false announces waking, so the two signals must yield exactly one
  // resume report.
  for (const int sleeping : {1, 0}) {
    ASSERT_GE(sd_bus_emit_signal(login, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 "PrepareForSleep", "b", sleeping),
              0);
  }
  // Flushing sends both signals before the wait begins.
  sd_bus_flush(login);
  // Waits at most 500 × 10 ms = 5 s for the first resume.
  for (int i = 0; i < 500 && resumes.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stop ends the watcher thread, so no callback can change the counters after this point.
  watcher.Stop();
  sd_bus_flush_close_unref(login);
  EXPECT_EQ(resumes.load(), 1);
  EXPECT_EQ(others.load(), 0);
  if (saved != nullptr) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", savedAddress.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

// Start fails on a machine with neither source, and then only Stop is exercised. Otherwise a
// second Start and a repeated Stop are checked.
TEST(ZimWakeWatcherTest, StopsItsThreadWithoutReporting) {
  std::atomic<int> reports{0};
  {
    ZimWakeWatcher watcher([&](ZimWakeReason) { ++reports; });
    if (watcher.Start()) {
      EXPECT_TRUE(watcher.WatchesNetwork() || watcher.WatchesSleep());
      EXPECT_TRUE(watcher.Start());
    }
    watcher.Stop();
    watcher.Stop();
  }
  // The destructor has run by here, so its teardown must not have reported anything either.
  EXPECT_EQ(reports.load(), 0);
}

}  // namespace
}  // namespace kesm::test

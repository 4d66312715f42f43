// The push client against the development service simulator (quillon-devserver, run as
// a program of its own so that the soak below counts only the client's descriptors and
// threads): direct and tunnelled through its authenticating proxy, and a soak of
// connect / request / close cycles.

#ifdef ZIM_DEVSERVER_PATH

#include <cstdio>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ZimClient.h"
#include "ZimClientTestSupport.h"
#include "ZimProtocol.h"

extern char** environ;

namespace kes::test {
namespace {

// quillon-devserver on free loopback ports, with its proxy asking for "user:secret".
class Simulator {
 public:
  Simulator() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const char* argv[] = {ZIM_DEVSERVER_PATH, "--http",  "127.0.0.1:0", "--push",
                          "127.0.0.1:0",      "--proxy", "127.0.0.1:0", "--proxy-auth",
                          "user:secret",      "--quiet", nullptr};
    if (posix_spawn(&pid_, ZIM_DEVSERVER_PATH, &actions, nullptr, const_cast<char**>(argv),
                    environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // "listening http=127.0.0.1:P push=127.0.0.1:P proxy=127.0.0.1:P"
    std::string line;
    char ch;
    while (line.find('\n') == std::string::npos && ::read(out[0], &ch, 1) == 1) {
      line += ch;
    }
    ::close(out[0]);
    pushPort_ = portAfter(line, "push=");
    proxyPort_ = portAfter(line, "proxy=");
  }
  ~Simulator() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }

  bool Running() const { return pid_ > 0 && pushPort_ > 0 && proxyPort_ > 0; }
  int PushPort() const { return pushPort_; }
  int ProxyPort() const { return proxyPort_; }

 private:
  static int portAfter(const std::string& line, const std::string& name) {
    const size_t at = line.find(name);
    if (at == std::string::npos) {
      return 0;
    }
    const size_t colon = line.find(':', at);
    return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
  }

  pid_t pid_ = -1;
  int pushPort_ = 0;
  int proxyPort_ = 0;
};

class ZimClientSimulatorTest : public ZimClientFixture {
 protected:
  void SetUp() override {
    ZimClientFixture::SetUp();
    ASSERT_TRUE(simulator_.Running());
  }

  // Connects through |client| to the simulator's push access point and exchanges a
  // keep-alive; returns the response type, 0 when the connect failed, -1 when the request
  // failed.
  int KeepAliveThrough(const std::shared_ptr<ZimClient>& client) {
    const int port = simulator_.PushPort();
    auto done = startTask(Owner(), [client, port](KesTask& task) {
      if (!client->ConnectAsync(task, u"127.0.0.1", port)) {
        return 0;
      }
      std::shared_ptr<ZimResponse> response;
      if (client->RequestAsync(task, client->NewRequest(kZimTypeKeepAlive), response) != 0) {
        return -1;
      }
      return static_cast<int>(response->Type());
    });
    return resultOf(done);
  }

  Simulator simulator_;
};

// Without a sign-on the access point refuses the keep-alive with 0x81, which is still the
// response to the request's key.
constexpr int kRefused = 0x81;

TEST_F(ZimClientSimulatorTest, KeepAliveDirectAndThroughTheAuthenticatingProxy) {
  EXPECT_EQ(KeepAliveThrough(NewClient()), kRefused);
  const KesString proxy = KesString::FormatString(u"127.0.0.1:%d", simulator_.ProxyPort());
  EXPECT_EQ(KeepAliveThrough(NewClient(proxy, u"user", u"secret")), kRefused);
  EXPECT_EQ(KeepAliveThrough(NewClient(proxy, u"user", u"wrong")), 0);
  EXPECT_EQ(KeepAliveThrough(NewClient(proxy)), 0);
  const std::string log = LogText();
  EXPECT_NE(log.find("[ Receive ] ZimResponse 0x81 < _1 >"), std::string::npos);
  EXPECT_NE(log.find("Proxy Refused the Tunnel: HTTP/1.1 407"), std::string::npos);
}

size_t entriesIn(const char* folder) {
  size_t count = 0;
  if (DIR* dir = opendir(folder)) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') {
        ++count;
      }
    }
    closedir(dir);
  }
  return count;
}

size_t residentBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
      resident = 0;
    }
    std::fclose(statm);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// 1,000 connect / keep-alive / close cycles leave no descriptor, thread or memory behind.
TEST_F(ZimClientSimulatorTest, SoakOfConnectRequestCloseCyclesLeavesNothingBehind) {
  const int port = simulator_.PushPort();
  auto cycles = [&](int count) {
    auto done = startTask(Owner(), [port, count](KesTask& task) {
      int good = 0;
      for (int i = 0; i < count; ++i) {
        auto client = ZimClient::Create();
        std::shared_ptr<ZimResponse> response;
        if (client->ConnectAsync(task, u"127.0.0.1", port) &&
            client->RequestAsync(task, client->NewRequest(kZimTypeKeepAlive), response) == 0 &&
            response->Type() == kRefused) {
          ++good;
        }
        client->CloseSocket();
      }
      return good;
    });
    return resultOf(done, 300000);
  };
  // Warm-up: first-use allocations of the allocator, the log and the task manager.
  ASSERT_EQ(cycles(50), 50);
  settle(Owner());
  const size_t fdsBefore = entriesIn("/proc/self/fd");
  const size_t threadsBefore = entriesIn("/proc/self/task");
  const size_t rssBefore = residentBytes();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(cycles(1000), 1000);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  settle(Owner());
  const size_t fdsAfter = entriesIn("/proc/self/fd");
  const size_t threadsAfter = entriesIn("/proc/self/task");
  const size_t rssAfter = residentBytes();
  std::printf(
      "soak: 1000 cycles in %.2f s; descriptors %zu -> %zu, threads %zu -> %zu, "
      "resident %zu KiB -> %zu KiB\n",
      seconds, fdsBefore, fdsAfter, threadsBefore, threadsAfter, rssBefore / 1024, rssAfter / 1024);
  EXPECT_EQ(fdsAfter, fdsBefore);
  EXPECT_EQ(threadsAfter, threadsBefore);
  // A leak of one client, message or thread stack per cycle would show as megabytes.
  EXPECT_LT(rssAfter, rssBefore + 2 * 1024 * 1024);
}

}  // namespace
}  // namespace kes::test

#endif  // ZIM_DEVSERVER_PATH

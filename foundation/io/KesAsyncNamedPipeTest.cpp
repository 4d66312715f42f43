/*
 * Exercises KesAsyncNamedPipe end to end with gtest. The fixture points XDG_RUNTIME_DIR at a
 * temporary folder, so every socket lands in its quillon subfolder, and runs server and client
 * tasks on two Worker threads through startTask, each returning a future. Helpers start echo
 * servers, clients, round trips, connected pairs and hang-up waits. The tests cover round trips,
 * the hand-back to the task's thread, search paths, instance limits, busy clients under frozen
 * ticks, closing, hang-up draining, socket modes, stale and held sockets, logging, size and text
 * limits, and a second process started by fork and exec.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KesAsyncNamedPipe.h"
#include "KesKnownFolders.h"
#include "KesLogger.h"
#include "KesTaskManager.h"
#include "KesTaskTestSupport.h"
#include "KesTestSupport.h"
#include "KesTickSource.h"

namespace kes {
namespace {

using test::startTask;
using test::Worker;

// Time-out for clients that are meant to connect; long enough never to run out in a passing test.
constexpr uint32_t kLongWaitMs = 10000;
// Set only in the environment of the child that TwoProcessesTalk starts; it carries the parent's
// runtime folder.
constexpr char kChildVariable[] = "KES_PIPE_TEST_CHILD_FOLDER";

// Waits at most 30 seconds and records a failure if the future is not ready by then, before taking
// its value.
template <class R>
R get(std::future<R>& future) {
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

// Builds a texts message with |method|, appending each string in order, empty strings included.
KesSharedMessage textsMessage(uint8_t method, const std::vector<std::u16string>& texts) {
  KesSharedMessage message(method, SharedMessageTypeTexts);
  for (const std::u16string& text : texts) {
    message.AppendText(text.c_str());
  }
  return message;
}

// The socket path that a server in this process binds for |name|, as UTF-8 for the POSIX calls.
std::string pathOf(const char16_t* name) {
  return (KesAsyncNamedPipe::ServerPath(name)).ToUtf8();
}

// A raw client socket that speaks to a server without the pipe class.
int rawConnect(const std::string& path) {
  // A record-preserving socket type, so each send below arrives as one message; -1 is returned
  // when nothing listens at |path|.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Voluntary context switches so far of this process's threads named |name| (the kernel
// keeps 15 bytes of a name): one per wake-up.
uint64_t wakeUpsOf(const std::string& name) {
  // Walks every thread of this process, keeps those whose comm equals |name|, and adds the number
  // after "voluntary_ctxt_switches:". substr(24) skips exactly that 24-character prefix.
  uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string threadName;
    std::getline(comm, threadName);
    if (threadName != name) {
      continue;
    }
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        total += std::stoull(line.substr(24));
      }
    }
  }
  return total;
}

// Each test gets a fresh runtime folder and two worker threads. The destructor returns the tick
// source to system time for the tests that freeze it.
class AsyncNamedPipeTest : public ::testing::Test {
 protected:
  AsyncNamedPipeTest() : runtime_("XDG_RUNTIME_DIR", folder_.path()) {
    KesTaskManager::GlobalInitManager();
  }
  ~AsyncNamedPipeTest() override { tickSource::useSystemTicks(); }

  // A server task that answers every request with its method plus one and the same
  // texts, until the client goes away; the result is the number of requests served.
  // Returns once the server's socket exists, so that a client may find it.
  std::future<int> startEchoServer(const std::shared_ptr<KesAsyncNamedPipe>& pipe,
                                   const char16_t* name) {
    // The echo loop ends when a receive fails, that is when the client closes. -1 keeps a failed
    // connect apart from 0 requests served.
    auto served = startTask<int>(server_.key(), [pipe, name](KesTask& task) {
      if (!pipe->ConnectAsServer(task, name, 0)) {
        return -1;
      }
      int served = 0;
      KesSharedMessage request;
      while (pipe->ReceiveSharedMessage(task, request)) {
        KesSharedMessage reply(request);
        reply.SetMethod(static_cast<uint8_t>(request.GetMethod() + 1));
        pipe->SendSharedMessage(reply);
        ++served;
      }
      pipe->CloseConnection();
      return served;
    });
    // Returning earlier would let a client started right afterwards find no server and fail.
    waitForServer(name);
    return served;
  }

  static void waitForServer(const char16_t* name) {
    const std::string path = pathOf(name);
    EXPECT_TRUE(test::waitUntil([&] { return access(path.c_str(), F_OK) == 0; }));
  }

  std::future<int> startClient(const std::shared_ptr<KesAsyncNamedPipe>& pipe,
                               const char16_t* name,
                               uint32_t timeoutMs) {
    return startTask<int>(client_.key(), [pipe, name, timeoutMs](KesTask& task) {
      return static_cast<int>(pipe->ConnectAsClient(task, name, timeoutMs));
    });
  }

  // Sends |request| on a connected client and returns the reply (method 0 on failure).
  KesSharedMessage roundTrip(const std::shared_ptr<KesAsyncNamedPipe>& pipe,
                             const KesSharedMessage& request) {
    // Runs on the client worker because ReceiveSharedMessage needs a task on a managed thread. A
    // failed send or receive yields a default message, whose method is 0.
    auto reply = startTask<KesSharedMessage>(client_.key(), [pipe, request](KesTask& task) {
      KesSharedMessage answer;
      if (!pipe->SendSharedMessage(request) || !pipe->ReceiveSharedMessage(task, answer)) {
        return KesSharedMessage();
      }
      return answer;
    });
    return get(reply);
  }

  // A server and a client connected over |name|; the server sends from any thread.
  void Connect(const std::shared_ptr<KesAsyncNamedPipe>& server,
               const std::shared_ptr<KesAsyncNamedPipe>& client,
               const char16_t* name) {
    // The server's accept starts first and the socket is awaited before the client starts, so the
    // client finds it; both sides must then report success.
    auto accepted = startTask<int>(server_.key(), [server, name](KesTask& task) {
      return server->ConnectAsServer(task, name, 0);
    });
    waitForServer(name);
    auto connected = startClient(client, name, kLongWaitMs);
    ASSERT_EQ(get(connected), KesAsyncNamedPipe::ClientResultConnected);
    ASSERT_EQ(get(accepted), 1);
  }

  std::future<uint64_t> startHangUpWait(const std::shared_ptr<KesAsyncNamedPipe>& client,
                                        uint32_t drainMs) {
    // Runs the wait as a client task; the future holds the number of messages it dropped.
    return startTask<uint64_t>(client_.key(), [client, drainMs](KesTask& task) {
      return client->WaitForHangUp(task, drainMs);
    });
  }

  // Declared before runtime_, which is initialized from its path by member order.
  test::TempFolder folder_;
  test::ScopedEnv runtime_;
  // Separate threads for server and client tasks, so a server task that blocks never holds up the
  // client.
  Worker server_;
  Worker client_;
};

TEST_F(AsyncNamedPipeTest, MessagesTravelBothWaysAndLargeOnesArriveWhole) {
  auto server = std::make_shared<KesAsyncNamedPipe>();
  auto client = std::make_shared<KesAsyncNamedPipe>();
  int serverNumber = 0;
  int clientNumber = 0;
  // Ids are "Pipe-" plus the shared counter, so two pipes made one after the other differ by one.
  ASSERT_EQ(server->GetPipeId().Left(5), u"Pipe-");
  ASSERT_TRUE(server->GetPipeId().Mid(5).ScanInt32(serverNumber));
  ASSERT_TRUE(client->GetPipeId().Mid(5).ScanInt32(clientNumber));
  EXPECT_EQ(clientNumber, serverNumber + 1);
  // No connect has run yet, so there is no receive thread.
  EXPECT_EQ(server->GetReceiveThreadKey(), 0);
  auto served = startEchoServer(server, u"Echo");
  auto connected = startClient(client, u"Echo", kLongWaitMs);
  ASSERT_EQ(get(connected), KesAsyncNamedPipe::ClientResultConnected);
  EXPECT_GE(client->GetReceiveThreadKey(), 20002);
  // Both ends run in this process, so the peer credentials name it.
  EXPECT_EQ(client->GetPeerProcessId(), getpid());

  KesSharedMessage plain(1, SharedMessageTypePlain);
  plain.SetWParam(77);
  plain.SetLParam(-5);
  KesSharedMessage reply = roundTrip(client, plain);
  // The echo server answers with the method plus one (1 becomes 2), and the parameters come back
  // as they were sent.
  EXPECT_EQ(reply.GetMethod(), 2);
  EXPECT_EQ(reply.GetWParam(), 77u);
  EXPECT_EQ(reply.GetLParam(), -5);

  // Well beyond one read piece of a pipe (128 bytes), with several texts.
  const std::u16string big(290, u'x');
  reply = roundTrip(client, textsMessage(97, {big, u"", u"tail"}));
  EXPECT_EQ(reply.GetMethod(), 98);
  // The texts return in order, the empty one included, so the count is 3.
  ASSERT_EQ(reply.CountOfTexts(), 3);
  EXPECT_EQ(reply.GetText(0).Str(), big);
  EXPECT_EQ(reply.GetText(2), u"tail");

  client->CloseConnection();
  // Two round trips, so the server reports 2 once the client's close ends its receive loop.
  EXPECT_EQ(get(served), 2);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->GetReceiveThreadKey(), 0);
}

TEST_F(AsyncNamedPipeTest, TaskComesBackToItsThreadAndTheThreadStaysFree) {
  auto server = std::make_shared<KesAsyncNamedPipe>();
  const int serverKey = server_.key();
  auto result = startTask<int>(serverKey, [server, serverKey](KesTask& task) {
    const int connected = server->ConnectAsServer(task, u"Free", 0);
    // Yields 1 only when the connect succeeded and the task is back on the server worker rather
    // than on the receive thread.
    return connected == 1 && KesTaskManager::CurrentThreadKey() == serverKey ? 1 : 0;
  });
  waitForServer(u"Free");
  // While the task waits for a client, its thread runs other work.
  EXPECT_EQ(test::runOn(serverKey, [] { return KesTaskManager::CurrentThreadKey(); }), serverKey);
  auto client = std::make_shared<KesAsyncNamedPipe>();
  auto connected = startClient(client, u"Free", kLongWaitMs);
  EXPECT_EQ(get(connected), KesAsyncNamedPipe::ClientResultConnected);
  EXPECT_EQ(get(result), 1);
  // The server learns who the client is.
  EXPECT_EQ(server->GetPeerProcessId(), getpid());
  EXPECT_EQ(server->GetPeerUserId(), getuid());
}

// A client looks in its own folder, then in the machine-wide one, which a profile may move
// so that a service running on the machine is never taken for its own.
TEST_F(AsyncNamedPipeTest, ClientsLookInTheirFolderThenTheMachineWideOne) {
  // The client's own folder lies under XDG_RUNTIME_DIR, which is the temporary folder here.
  const std::string own = folder_.path() + "/quillon/KesAsyncNamedPipe_Echo";
  // Three settings of QUILLON_SYSTEM_PIPE_FOLDER (unset, absolute, relative); only the absolute
  // one replaces /run/quillon.
  const struct {
    std::optional<std::string> system;
    std::string expected;
  } cases[] = {
      {std::nullopt, "/run/quillon/KesAsyncNamedPipe_Echo"},
      {folder_.path() + "/system", folder_.path() + "/system/KesAsyncNamedPipe_Echo"},
      {"relative/ignored", "/run/quillon/KesAsyncNamedPipe_Echo"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv system("QUILLON_SYSTEM_PIPE_FOLDER", c.system);
    const std::vector<KesString> paths = KesAsyncNamedPipe::ClientPaths(u"Echo");
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].ToUtf8(), own);
    EXPECT_EQ(paths[1].ToUtf8(), c.expected);
  }
}

TEST_F(AsyncNamedPipeTest, ClientWithoutServerFailsAndStopsItsThread) {
  auto client = std::make_shared<KesAsyncNamedPipe>();
  // A time-out of 0 with no socket: the connect fails at once, and the Close it performs resets
  // the receive key.
  auto connected = startClient(client, u"Nobody", 0);
  EXPECT_EQ(get(connected), KesAsyncNamedPipe::ClientResultFailed);
  EXPECT_EQ(client->GetReceiveThreadKey(), 0);
  EXPECT_FALSE(client->IsConnected());
}

// The sixth client queues before the instance that takes it exists, which is how a
// server that replaces each finished instance meets a waiting client.
TEST_F(AsyncNamedPipeTest, FiveInstancesServeFiveClientsAndTheSixthGetsInWhenOneCloses) {
  constexpr int kInstances = 5;
  std::vector<std::shared_ptr<KesAsyncNamedPipe>> servers;
  std::vector<std::future<int>> served;
  // Five instances of one name, each with its own pipe object and echo task.
  for (int i = 0; i < kInstances; ++i) {
    servers.push_back(std::make_shared<KesAsyncNamedPipe>());
    served.push_back(startEchoServer(servers.back(), u"Five"));
  }
  std::vector<std::shared_ptr<KesAsyncNamedPipe>> clients;
  for (int i = 0; i < kInstances; ++i) {
    clients.push_back(std::make_shared<KesAsyncNamedPipe>());
    auto connected = startClient(clients.back(), u"Five", kLongWaitMs);
    ASSERT_EQ(get(connected), KesAsyncNamedPipe::ClientResultConnected) << i;
  }
  for (int i = 0; i < kInstances; ++i) {
    // Each client is served by one of the instances: 10 comes back as 11.
    EXPECT_EQ(roundTrip(clients[i], KesSharedMessage(10, SharedMessageTypePlain)).GetMethod(), 11);
  }

  // Every instance is taken: a client that will not wait is busy.
  auto impatient = std::make_shared<KesAsyncNamedPipe>();
  // With a time-out of 0 and all five instances taken, the result is busy, and the failed connect
  // still stops its thread.
  auto busy = startClient(impatient, u"Five", 0);
  EXPECT_EQ(get(busy), KesAsyncNamedPipe::ClientResultBusy);
  EXPECT_EQ(impatient->GetReceiveThreadKey(), 0);

  // A patient one waits; time stands still, so only a free instance can end its wait.
  tickSource::useManualTicks(1000);
  auto sixth = std::make_shared<KesAsyncNamedPipe>();
  auto waiting = startClient(sixth, u"Five", 5000);
  // Which instance accepted client 2 is not known, so the loop below looks for the task that
  // ended.
  clients[2]->CloseConnection();
  // Whichever instance served that client ends; no other does.
  size_t ended = served.size();
  ASSERT_TRUE(test::waitUntil([&] {
    for (size_t i = 0; i < served.size(); ++i) {
      if (served[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        ended = i;
        return true;
      }
    }
    return false;
  }));
  // That instance served exactly one request before its client left.
  EXPECT_EQ(served[ended].get(), 1);
  auto replacement = std::make_shared<KesAsyncNamedPipe>();
  // The new instance takes the client that was already waiting.
  auto servedSixth = startEchoServer(replacement, u"Five");
  ASSERT_EQ(get(waiting), KesAsyncNamedPipe::ClientResultConnected);
  EXPECT_EQ(roundTrip(sixth, KesSharedMessage(20, SharedMessageTypePlain)).GetMethod(), 21);

  sixth->CloseConnection();
  EXPECT_EQ(get(servedSixth), 1);
  // Closing every client ends the remaining echo loops, each of which served one request.
  for (size_t i = 0; i < served.size(); ++i) {
    clients[i]->CloseConnection();
  }
  for (size_t i = 0; i < served.size(); ++i) {
    if (i != ended) {
      EXPECT_EQ(get(served[i]), 1);
    }
  }
  // With the last instance gone, so is the socket.
  EXPECT_NE(access(pathOf(u"Five").c_str(), F_OK), 0);
}

TEST_F(AsyncNamedPipeTest, BusyClientGivesUpWhenItsTimeOutPasses) {
  auto server = std::make_shared<KesAsyncNamedPipe>();
  auto served = startEchoServer(server, u"Slow");
  auto first = std::make_shared<KesAsyncNamedPipe>();
  auto connected = startClient(first, u"Slow", kLongWaitMs);
  ASSERT_EQ(get(connected), KesAsyncNamedPipe::ClientResultConnected);

  // Ticks are frozen at 5000, so the client's deadline is 5000 + 1000 = 6000.
  tickSource::useManualTicks(5000);
  auto second = std::make_shared<KesAsyncNamedPipe>();
  auto busy = startClient(second, u"Slow", 1000);
  // Long past the grace a waiting instance gets: the time-out alone keeps it waiting.
  EXPECT_EQ(busy.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
  // Moving to 6001 passes the 6000 deadline, so the next check reports busy.
  tickSource::advanceTicks(1001);
  EXPECT_EQ(get(busy), KesAsyncNamedPipe::ClientResultBusy);

  first->CloseConnection();
  // The first client never sent anything, so the server served 0.
  EXPECT_EQ(get(served), 0);
}

TEST_F(AsyncNamedPipeTest, ReceiveFailsWhenTheOtherEndCloses) {
  auto server = std::make_shared<KesAsyncNamedPipe>();
  auto accepted = startTask<int>(server_.key(), [server](KesTask& task) {
    return server->ConnectAsServer(task, u"Closing", 0);
  });
  waitForServer(u"Closing");
  auto client = std::make_shared<KesAsyncNamedPipe>();
  auto connected = startClient(client, u"Closing", kLongWaitMs);
  ASSERT_EQ(get(connected), KesAsyncNamedPipe::ClientResultConnected);
  ASSERT_EQ(get(accepted), 1);

  auto received = startTask<int>(client_.key(), [client](KesTask& task) {
    KesSharedMessage message(5, SharedMessageTypePlain);
    const int result = client->ReceiveSharedMessage(task, message);
    // A failed receive leaves the message as it was.
    return result == 0 && message.GetMethod() == 5 ? 1 : 0;
  });
  // Closing the server end makes the client's pending receive fail.
  server->CloseConnection();
  EXPECT_EQ(get(received), 1);
  // Sending over a connection whose peer is gone returns 0.
  EXPECT_EQ(client->SendSharedMessage(KesSharedMessage()), 0);
  client->CloseConnection();
  // Nothing is open any more: neither call does anything.
  EXPECT_EQ(server->SendSharedMessage(KesSharedMessage()), 0);
  server->CloseConnection();
}

TEST_F(AsyncNamedPipeTest, HangUpWaitSleepsThroughMessagesAndEndsWhenTheOtherEndCloses) {
  auto server = std::make_shared<KesAsyncNamedPipe>();
  auto client = std::make_shared<KesAsyncNamedPipe>();
  Connect(server, client, u"HangUp");
  // kKesInfinite gives an unlimited slice, so queued messages are dropped only after the hang-up.
  auto waiting = startHangUpWait(client, kKesInfinite);
  // Let the wait begin on the receive thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The receive thread name cut to 15 bytes, which matches both pipes' receive threads.
  const uint64_t before = wakeUpsOf("KesAsyncNamedPi");
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(server->SendSharedMessage(KesSharedMessage(144, SharedMessageTypePlain)), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Twenty messages arrived; neither receive thread woke for them (a stray wake-up of the
  // system aside).
  EXPECT_LT(wakeUpsOf("KesAsyncNamedPi") - before, 5u);
  server->CloseConnection();
  // The messages queued when the other end left are dropped too.
  EXPECT_EQ(get(waiting), 20u);
  client->CloseConnection();
}

TEST_F(AsyncNamedPipeTest, HangUpWaitDropsQueuedMessagesSoThatTheSenderNeverFindsTheQueueFull) {
  auto server = std::make_shared<KesAsyncNamedPipe>();
  auto client = std::make_shared<KesAsyncNamedPipe>();
  Connect(server, client, u"Drained");
  // With drainMs 1 the queue is emptied about every millisecond.
  auto waiting = startHangUpWait(client, 1);
  // Far more messages than the queue holds (the send buffer asked for, about 2 MiB, takes
  // under 3000 of these), in bursts that do fit it, each given time to be dropped.
  constexpr int kBursts = 100;
  // 5000 messages in all, beyond what the queue holds, yet every TrySend must succeed.
  constexpr int kBurst = 50;
  int sent = 0;
  for (int burst = 0; burst < kBursts; ++burst) {
    for (int i = 0; i < kBurst; ++i) {
      sent += server->TrySendSharedMessage(KesSharedMessage(144, SharedMessageTypePlain)) ==
              KesAsyncNamedPipe::SendResultSent;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(sent, kBursts * kBurst);
  server->CloseConnection();
  // The wait dropped every message that was sent, none lost and none counted twice.
  EXPECT_EQ(get(waiting), static_cast<uint64_t>(sent));
  client->CloseConnection();
}

TEST_F(AsyncNamedPipeTest, CloseOnTheOwnersThreadEndsAHangUpWait) {
  auto server = std::make_shared<KesAsyncNamedPipe>();
  auto client = std::make_shared<KesAsyncNamedPipe>();
  Connect(server, client, u"Closed");
  auto waiting = startHangUpWait(client, kKesInfinite);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Closed from the client worker, the thread whose task is waiting, which is allowed while the
  // wait runs.
  test::runOn(client_.key(), [client] { client->CloseConnection(); });
  // Woken before any message arrived, so nothing was dropped.
  EXPECT_EQ(get(waiting), 0u);
  EXPECT_EQ(client->GetReceiveThreadKey(), 0);
  server->CloseConnection();
}

TEST_F(AsyncNamedPipeTest, CloseEndsAServerWaitAndStopsTheReceiveThread) {
  auto server = std::make_shared<KesAsyncNamedPipe>();
  auto accepted = startTask<int>(server_.key(), [server](KesTask& task) {
    return server->ConnectAsServer(task, u"Never", 0);
  });
  waitForServer(u"Never");
  // The socket file appears a moment before the connection records its receive thread.
  int receiveKey = 0;
  test::waitUntil([&] { return (receiveKey = server->GetReceiveThreadKey()) != 0; });
  EXPECT_GE(receiveKey, 20002);
  test::runOn(server_.key(), [server] { server->CloseConnection(); });
  EXPECT_EQ(get(accepted), 0);
  EXPECT_EQ(server->GetReceiveThreadKey(), 0);
  // A runnable queued to the stopped thread's key is deleted without running, which shows that the
  // thread is gone.
  test::Probe probe;
  KesTaskManager::QueueRunnable(receiveKey, new test::ProbeRunnable(&probe));
  EXPECT_EQ(probe.runs.load(), 0);
  EXPECT_EQ(probe.deletions.load(), 1);
  // The only instance is gone, so the socket file is gone as well.
  EXPECT_NE(access(pathOf(u"Never").c_str(), F_OK), 0);
}

// Pairs an allowEveryone value with the socket and folder modes expected for it; |name| becomes
// the test's suffix.
struct ModeCase {
  const char* name;
  int allowEveryone;
  unsigned socketMode;
  unsigned folderMode;
};

class AsyncNamedPipeModeTest : public AsyncNamedPipeTest,
                               public ::testing::WithParamInterface<ModeCase> {};

TEST_P(AsyncNamedPipeModeTest, SocketAndFolderModes) {
  const ModeCase& c = GetParam();
  auto server = std::make_shared<KesAsyncNamedPipe>();
  const int everyone = c.allowEveryone;
  auto accepted = startTask<int>(server_.key(), [server, everyone](KesTask& task) {
    return server->ConnectAsServer(task, u"Modes", everyone);
  });
  waitForServer(u"Modes");
  const std::string path = pathOf(u"Modes");
  // The socket is visible from its bind on; its mode is set right after.
  EXPECT_TRUE(test::waitUntil([&] { return test::modeOf(path) == c.socketMode; }, 2000))
      << std::oct << test::modeOf(path);
  // The quillon folder gets the mode that matches the server's setting.
  EXPECT_EQ(test::modeOf(folder_ / "quillon"), c.folderMode);
  EXPECT_EQ(path, folder_ / "quillon/KesAsyncNamedPipe_Modes");
  test::runOn(server_.key(), [server] { server->CloseConnection(); });
  // The close ended the wait without a client, so the connect returns 0.
  EXPECT_EQ(get(accepted), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         AsyncNamedPipeModeTest,
                         ::testing::Values(ModeCase{"Private", 0, 0600, 0700},
                                           ModeCase{"Everyone", 1, 0666, 0755}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           return info.param.name;
                         });

TEST_F(AsyncNamedPipeTest, StaleSocketFileIsReplacedButALiveServerIsNeverTaken) {
  const std::string path = pathOf(u"Stale");
  // The folder must exist before a socket can be bound inside it.
  ASSERT_TRUE(folderUtil::createFolderPath(test::wide(folder_ / "quillon"), 0700));
  // A dead server's socket file: bound, then closed without removing it.
  {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  // A second name keeps the stale inode taken, so that the new socket's differs.
  ASSERT_EQ(link(path.c_str(), (path + ".old").c_str()), 0);
  struct stat stale {};
  ASSERT_EQ(stat(path.c_str(), &stale), 0);
  auto server = std::make_shared<KesAsyncNamedPipe>();
  auto served = startEchoServer(server, u"Stale");
  // The server replaced the stale file with its own socket, which shows as a new inode.
  EXPECT_TRUE(test::waitUntil([&] {
    struct stat now {};
    return stat(path.c_str(), &now) == 0 && now.st_ino != stale.st_ino;
  }));
  auto client = std::make_shared<KesAsyncNamedPipe>();
  auto connected = startClient(client, u"Stale", kLongWaitMs);
  ASSERT_EQ(get(connected), KesAsyncNamedPipe::ClientResultConnected);
  client->CloseConnection();
  // The client closed without sending anything, so 0 were served.
  EXPECT_EQ(get(served), 0);

  // Another live server holds the name (its lock): ours must not start.
  const int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  // A plain file at the socket path; it must survive the refused start unchanged.
  test::writeBytes(path, "theirs");
  auto refused = startTask<int>(server_.key(), [](KesTask& task) {
    KesAsyncNamedPipe pipe;
    return pipe.ConnectAsServer(task, u"Stale", 0);
  });
  // The exclusive flock on the .lock file is enough to make the start fail.
  EXPECT_EQ(get(refused), 0);
  EXPECT_EQ(test::readBytes(path), "theirs");
  close(lock);
}

TEST_F(AsyncNamedPipeTest, FailedCreationIsLoggedAndTheInstanceLimitHolds) {
  test::TempFolder logs;
  // Logs go to a temporary folder that is read back below.
  startLogging(test::wide(logs.path()).GetString(), u"PT");
  std::vector<std::shared_ptr<KesAsyncNamedPipe>> servers;
  std::vector<std::future<int>> waits;
  // Takes all kMaxInstances (32) instances of the name with waiting servers.
  for (int i = 0; i < KesAsyncNamedPipe::kMaxInstances; ++i) {
    servers.push_back(std::make_shared<KesAsyncNamedPipe>());
    auto server = servers.back();
    waits.push_back(startTask<int>(server_.key(), [server](KesTask& task) {
      return server->ConnectAsServer(task, u"Limit", 0);
    }));
  }
  // A 33rd instance cannot be created, so its connect returns 0 and writes the log entry.
  auto extra = startTask<int>(server_.key(), [](KesTask& task) {
    KesAsyncNamedPipe pipe;
    return pipe.ConnectAsServer(task, u"Limit", 0);
  });
  EXPECT_EQ(get(extra), 0);
  // Each close runs on the server worker, the thread whose tasks are waiting.
  for (auto& server : servers) {
    test::runOn(server_.key(), [server] { server->CloseConnection(); });
  }
  for (auto& wait : waits) {
    EXPECT_EQ(get(wait), 0);
  }
  stopLogging();

  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(logs.path())) {
    text += test::readBytes(entry.path().string());
  }
  // The entry names the operation whatever our line is.
  const std::regex line(
      "-> \\[ kes::KesAsyncNamedPipe::ConnectAsServer @ [1-9][0-9]* \\]\r\nCreateNamedPipe "
      "Error: 16, Name: " +
      pathOf(u"Limit") + "\r\n");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
}

TEST_F(AsyncNamedPipeTest, ShortMessagesArriveEmptyAndOversizedOnesCloseTheConnection) {
  auto server = std::make_shared<KesAsyncNamedPipe>();
  auto outcomes = startTask<std::vector<int>>(server_.key(), [server](KesTask& task) {
    std::vector<int> results;
    if (!server->ConnectAsServer(task, u"Raw", 0)) {
      return results;
    }
    for (;;) {
      KesSharedMessage message(9, SharedMessageTypeTexts);
      message.AppendText(u"before");
      const int received = server->ReceiveSharedMessage(task, message);
      results.push_back(received);
      if (!received) {
        break;
      }
      results.push_back(message.GetMethod() + message.CountOfTexts());
    }
    return results;
  });
  waitForServer(u"Raw");
  // A raw client, so the test can send bytes that the pipe class would never send.
  const int fd = rawConnect(pathOf(u"Raw"));
  ASSERT_GE(fd, 0);
  unsigned char greeting[4];
  // The connection first delivers a single byte, which is read and not examined.
  ASSERT_EQ(recv(fd, greeting, sizeof greeting, 0), 1);

  // Shorter than a header: an all-zero plain message.
  ASSERT_EQ(send(fd, "abc", 3, MSG_NOSIGNAL), 3);
  // One byte above the limit: the server refuses it and ends the connection.
  const int want = static_cast<int>(KesAsyncNamedPipe::kMaxMessageBytes + 4096);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof want) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
  }
  const std::string huge(KesAsyncNamedPipe::kMaxMessageBytes + 1, 'h');
  const ssize_t sent = send(fd, huge.data(), huge.size(), MSG_NOSIGNAL);
  // If the system still refuses, the server is closed so its task ends, and the test is skipped.
  if (sent < 0) {
    close(fd);
    test::runOn(server_.key(), [server] { server->CloseConnection(); });
    get(outcomes);
    GTEST_SKIP() << "the system does not allow sending " << huge.size() << " bytes at once";
  }
  // 1 and then 0 for the short message (method 0 with no texts, replacing method 9 and its text),
  // then 0 for the oversized one.
  EXPECT_EQ(get(outcomes), (std::vector<int>{1, 0, 0}));
  // recv returning 0 shows that the server shut the connection down.
  EXPECT_EQ(recv(fd, greeting, sizeof greeting, 0), 0);
  close(fd);
  server->CloseConnection();
}

TEST_F(AsyncNamedPipeTest, TrySendNeverWaitsAndTooManyTextsEndTheConnection) {
  auto server = std::make_shared<KesAsyncNamedPipe>();
  // Allows at most two texts per received message.
  server->SetMaxTexts(2);
  auto outcomes = startTask<std::vector<int>>(server_.key(), [server](KesTask& task) {
    std::vector<int> results;
    if (!server->ConnectAsServer(task, u"Full", 0)) {
      return results;
    }
    // The client reads nothing: the queue fills, and then a send says so at once.
    const KesSharedMessage message(7, SharedMessageTypePlain);
    int sent = 0;
    KesAsyncNamedPipe::SendResult result = KesAsyncNamedPipe::SendResultSent;
    // Bounded at a million, so a queue that never fills still ends the loop, and the check below
    // then fails.
    while (sent < 1000000 &&
           (result = server->TrySendSharedMessage(message)) == KesAsyncNamedPipe::SendResultSent) {
      ++sent;
    }
    results.push_back(result);
    // 1 when the queue filled after at least one message had gone out.
    results.push_back(sent > 0 && sent < 1000000);
    KesSharedMessage received;
    results.push_back(server->ReceiveSharedMessage(task, received));
    results.push_back(received.CountOfTexts());
    results.push_back(server->ReceiveSharedMessage(task, received));
    return results;
  });
  waitForServer(u"Full");
  const int fd = rawConnect(pathOf(u"Full"));
  ASSERT_GE(fd, 0);
  unsigned char greeting[16];
  ASSERT_EQ(recv(fd, greeting, sizeof greeting, 0), 1);
  // Two raw messages whose outcomes are listed below: the first is taken with two texts, the
  // second is refused.
  const unsigned char two[] = {1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 'b', 0};
  const unsigned char three[] = {1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 'b', 0, 0};
  ASSERT_EQ(send(fd, two, sizeof two, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof two));
  ASSERT_EQ(send(fd, three, sizeof three, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof three));
  // QueueFull from the full queue, a successful receive holding 2 texts, then 0 for the message
  // over the limit.
  EXPECT_EQ(get(outcomes), (std::vector<int>{KesAsyncNamedPipe::SendResultQueueFull, 1, 1, 2, 0}));
  // The refusal ended the connection: what was queued drains, then the end shows.
  ssize_t got = 0;
  // Reads away everything the server queued, at most a million reads, until recv reports the end.
  for (int i = 0; i < 1000000 && (got = recv(fd, greeting, sizeof greeting, 0)) > 0; ++i) {
  }
  EXPECT_EQ(got, 0);
  close(fd);
  server->CloseConnection();
}

// The far end of TwoProcessesTalk: runs only in the child that the test starts.
TEST(AsyncNamedPipeChildProcess, Client) {
  const char* folder = std::getenv(kChildVariable);
  if (folder == nullptr) {
    GTEST_SKIP() << "runs as the child of TwoProcessesTalk";
  }
  // Uses the parent's runtime folder, so the client finds the parent's socket.
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::string(folder));
  KesTaskManager::GlobalInitManager();
  Worker worker;
  auto pipe = std::make_shared<KesAsyncNamedPipe>();
  auto reply = startTask<KesSharedMessage>(worker.key(), [pipe](KesTask& task) {
    KesSharedMessage answer;
    if (pipe->ConnectAsClient(task, u"Processes", kLongWaitMs) !=
        KesAsyncNamedPipe::ClientResultConnected) {
      return answer;
    }
    KesSharedMessage hello(129, SharedMessageTypeTexts);
    // Sends its own pid, so the parent can check that the message came from the child it started.
    hello.SetWParam(static_cast<uint32_t>(getpid()));
    hello.AppendText(u"from the child");
    if (pipe->SendSharedMessage(hello)) {
      pipe->ReceiveSharedMessage(task, answer);
    }
    pipe->CloseConnection();
    return answer;
  });
  const KesSharedMessage answer = get(reply);
  EXPECT_EQ(answer.GetMethod(), 130);
  EXPECT_EQ(answer.GetText(0), u"from the parent");
}

TEST_F(AsyncNamedPipeTest, TwoProcessesTalk) {
  auto server = std::make_shared<KesAsyncNamedPipe>();
  auto request = startTask<KesSharedMessage>(server_.key(), [server](KesTask& task) {
    KesSharedMessage message;
    if (server->ConnectAsServer(task, u"Processes", 1) &&
        server->ReceiveSharedMessage(task, message)) {
      KesSharedMessage reply(130, SharedMessageTypeTexts);
      reply.AppendText(u"from the parent");
      server->SendSharedMessage(reply);
      KesSharedMessage end;
      // Waits for the child's next message or its close, so the server keeps its end open until
      // the child is done.
      server->ReceiveSharedMessage(task, end);
    }
    server->CloseConnection();
    return message;
  });
  waitForServer(u"Processes");

  // The child runs this program's client test; prepare everything before fork, as the
  // child may only exec.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args{self, "--gtest_filter=AsyncNamedPipeChildProcess.Client"};
  // The child variable comes first, followed by a copy of the whole current environment.
  std::vector<std::string> environment{std::string(kChildVariable) + "=" + folder_.path()};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    environment.emplace_back(*variable);
  }
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& variable : environment) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only open, dup2 and exec run in the child; stdout goes to /dev/null, and 127 is the exit
    // status if exec fails.
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  const KesSharedMessage message = get(request);
  int status = 0;
  // The child must exit with 0, which means its client test passed.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(message.GetMethod(), 129);
  // WParam carries the child's pid, which shows that the message really crossed between the
  // processes.
  EXPECT_EQ(message.GetWParam(), static_cast<uint32_t>(child));
  EXPECT_EQ(message.GetText(0), u"from the child");
}

}  // namespace
}  // namespace kes

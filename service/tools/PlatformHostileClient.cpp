// quilplatform-hostile: hostile local clients of the platform service's pipe, for trying
// the service by hand as any local program could.
//
//   quilplatform-hostile flood|fuzz [--seconds N] [--clients K] [--path SOCKET]
//
// flood: K threads repeat, in turn, the abuses the service must survive: requests whose
//        replies are never read, a silent connection, a megabyte of zero bytes, a request
//        with many long texts, a listener registered twice by this process, a connect and
//        close at once.
// fuzz:  K threads send random, truncated, empty and oversized messages on connections
//        they close after a random number of messages.
// Every second a well-behaved client asks for the update configuration on a connection of
// its own; the line printed at the end says how many of those were answered and the
// slowest answer. The socket is the service's "QuilPlatform" pipe in this user's pipe
// folder, or the one --path names.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "KesAsyncNamedPipe.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string socketPath;
std::atomic<bool> running{true};
std::atomic<long> connections{0};
std::atomic<long> messages{0};
std::atomic<long> closedByService{0};

int connectPipe() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  const int room = 1024 * 1024 + 4096;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  pollfd p{fd, POLLIN, 0};
  unsigned char greeting = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      poll(&p, 1, 2000) != 1 || recv(fd, &greeting, 1, 0) != 1) {
    close(fd);
    return -1;
  }
  ++connections;
  return fd;
}

bool sendBytes(int fd, const std::string& bytes) {
  ++messages;
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
         static_cast<ssize_t>(bytes.size());
}

std::string header(unsigned char type, unsigned char method, uint32_t wParam = 0) {
  std::string bytes(10, '\0');
  bytes[0] = static_cast<char>(type);
  bytes[1] = static_cast<char>(method);
  std::memcpy(&bytes[2], &wParam, 4);
  return bytes;
}

// Waits up to |ms| for the service to end the connection; drains what it sent.
bool waitClosed(int fd, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  char buffer[65536];
  while (Clock::now() < end && running) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN)) {
        ++closedByService;
        return true;
      }
    }
  }
  return false;
}

void flood(int index) {
  const std::string query = header(0, 1);
  std::string zeros = header(1, 7);
  zeros.append(1000000, '\0');
  std::string texts = header(1, 7);
  for (int i = 0; i < 20; ++i) {
    texts.append(1000, 'x');
    texts.push_back('\0');
  }
  for (long round = index; running; ++round) {
    const int fd = connectPipe();
    if (fd < 0) {
      usleep(10000);
      continue;
    }
    switch (round % 6) {
      case 0:  // replies never read
        for (int i = 0; i < 100000 && running && sendBytes(fd, query); ++i) {
        }
        waitClosed(fd, 2000);
        break;
      case 1:  // silent
        waitClosed(fd, 12000);
        break;
      case 2:
        sendBytes(fd, zeros);
        waitClosed(fd, 2000);
        break;
      case 3:
        sendBytes(fd, texts);
        waitClosed(fd, 200);
        break;
      case 4: {  // the same listener id twice
        const int second = connectPipe();
        sendBytes(fd, header(0, 129, static_cast<uint32_t>(getpid())));
        if (second >= 0) {
          sendBytes(second, header(0, 129, static_cast<uint32_t>(getpid())));
          waitClosed(fd, 500);
          close(second);
        }
        break;
      }
      default:
        break;
    }
    close(fd);
  }
}

void fuzz(int index) {
  std::mt19937 random(static_cast<unsigned>(index * 7919 + getpid()));
  std::vector<char> buffer(65536);
  while (running) {
    const int fd = connectPipe();
    if (fd < 0) {
      usleep(10000);
      continue;
    }
    const int count = static_cast<int>(random() % 20);
    for (int i = 0; i < count && running; ++i) {
      size_t size = random() % 64;
      switch (random() % 8) {
        case 0:
          size = 0;
          break;
        case 1:
          size = random() % 4096;
          break;
        case 2:
          size = random() % 100 == 0 ? 1024 * 1024 + 1 : 200000 + random() % 800000;
          break;
        default:
          break;
      }
      std::string bytes(size, '\0');
      for (char& c : bytes) {
        c = static_cast<char>(random() % 4 == 0 ? 0 : random());
      }
      if (size > 0) {
        bytes[0] = static_cast<char>(random() % 3 == 0 ? random() : random() % 2);
      }
      if (size > 1 && random() % 2 == 0) {
        const unsigned char methods[] = {0, 1, 3, 4, 7, 97, 129, 144, 255};
        bytes[1] = static_cast<char>(methods[random() % sizeof methods]);
      }
      if (!sendBytes(fd, bytes)) {
        break;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(random() % 3)) == 1 &&
          recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) == 0) {
        ++closedByService;
        break;
      }
    }
    close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr,
            "usage: quilplatform-hostile flood|fuzz [--seconds N] [--clients K] [--path P]\n");
    return 2;
  }
  const std::string mode = argv[1];
  int seconds = 60;
  int clients = 8;
  kes::KesString defaultPath = kes::KesAsyncNamedPipe::ServerPath(u"QuilPlatform");
  socketPath = defaultPath.UTF8String();
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--seconds") {
      seconds = atoi(argv[i + 1]);
    } else if (option == "--clients") {
      clients = atoi(argv[i + 1]);
    } else if (option == "--path") {
      socketPath = argv[i + 1];
    }
  }
  if (mode != "flood" && mode != "fuzz") {
    fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back(mode == "flood" ? flood : fuzz, i);
  }
  // The well-behaved client.
  long asked = 0;
  long answered = 0;
  long slowestMs = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const auto start = Clock::now();
    ++asked;
    const int fd = connectPipe();
    if (fd >= 0) {
      const std::string query = header(0, 1);
      pollfd p{fd, POLLIN, 0};
      char reply[65536];
      if (send(fd, query.data(), query.size(), MSG_NOSIGNAL) == 10 && poll(&p, 1, 5000) == 1 &&
          recv(fd, reply, sizeof reply, 0) >= 10 && reply[1] == 2) {
        ++answered;
        const long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        slowestMs = ms > slowestMs ? ms : slowestMs;
      }
      close(fd);
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(1));
  }
  running = false;
  for (std::thread& thread : threads) {
    thread.join();
  }
  printf(
      "%s: %d clients, %d s: %ld connections, %ld messages, %ld closed by the service; "
      "probe answered %ld of %ld, slowest %ld ms\n",
      mode.c_str(), clients, seconds, connections.load(), messages.load(), closedByService.load(),
      answered, asked, slowestMs);
  return answered == asked ? 0 : 1;
}

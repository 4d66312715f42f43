// ChildProcess: a program a test starts (a service, a simulator, a bus), with its standard
// output read line by line through a pipe. A child still running when the object goes is
// killed and reaped. Test code only.
//
//   kes::test::ChildProcess service({servicePath, "desktop"});
//   ASSERT_EQ(service.ReadLine(), "Running");
//   service.Signal(SIGTERM);
//   int status = -1;
//   ASSERT_TRUE(service.WaitExit(5000, &status));

#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kes::test {

class ChildProcess {
 public:
  // Starts |arguments| (the program's path first) with this process's environment.
  explicit ChildProcess(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      execve(argv[0], argv.data(), environ);
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) {
      close(out_);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of the child's output without its line end; what came of it when the
  // output ends or |timeoutMs| passes first.
  std::string ReadLine(int timeoutMs = 10000) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out_ >= 0 && std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        continue;
      }
      char c = 0;
      if (read(out_, &c, 1) != 1 || c == '\n') {
        break;
      }
      line += c;
    }
    return line;
  }

  // Waits up to |timeoutMs| (0: looks once) for the child to end and reaps it; false while
  // it still runs. |status| gets the wait status.
  bool WaitExit(int timeoutMs, int* status = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!exited_) {
      int s = 0;
      if (pid_ <= 0 || waitpid(pid_, &s, WNOHANG) == pid_) {
        exited_ = true;
        status_ = pid_ > 0 ? s : -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (status != nullptr) {
      *status = status_;
    }
    return true;
  }

  void Signal(int signal) {
    if (pid_ > 0 && !exited_) {
      kill(pid_, signal);
    }
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace kes::test

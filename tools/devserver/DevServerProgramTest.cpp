/*
 * Tests the server in two ways: by running the built program as a child process and talking to it
 * over loopback, and by calling the option, directory and count-merging functions directly. Child
 * forks and executes the program with its standard output and error on pipes. Tests start it with
 * port 0, read the first output line to learn the ports and send requests. They then signal the
 * child and check its exit code and the log on standard error. The abuse tests check two things:
 * slow header senders are closed while control keeps answering, and running out of descriptors
 * neither burns processor time nor stops the push access point for good.
 */
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DevControl.h"
#include "DevDirectory.h"
#include "DevServerOptions.h"
#include "DevSocket.h"

// The child runs with the test's own environment, passed to execve.
extern char** environ;

namespace devserver {
namespace {

// The program running as a child, its standard output and error read through pipes.
class Child {
 public:
  // |fileLimit|: the child's limit of open descriptors (0: inherited).
  explicit Child(std::vector<std::string> arguments, rlim_t fileLimit = 0) {
    arguments.insert(arguments.begin(), DEVSERVER_PATH);
    std::vector<char*> argv;
    for (std::string& a : arguments) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int out[2];
    int err[2];
    // Close-on-exec keeps the pipe descriptors out of the program; dup2 below gives it copies on 1
    // and 2 without that flag.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (fileLimit != 0) {
        const rlimit limit{fileLimit, fileLimit};
        // Set in the child only, between fork and exec, so the limit holds for the program and not
        // for the test.
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      execve(argv[0], argv.data(), environ);
      _exit(127);
    }
    // The parent keeps only the read ends, so reads see end of file once the child exits and its
    // copies close.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // Reads standard output up to the first line break (or the end).
  std::string FirstLine(int timeoutMs = 10000) {
    std::string line;
    char c = 0;
    while (true) {
      pollfd waiting{out_, POLLIN, 0};
      // Stops on timeout, end of file or the line break, so a child that dies early gives a
      // partial or empty line rather than hanging the test.
      if (poll(&waiting, 1, timeoutMs) <= 0 || read(out_, &c, 1) != 1 || c == '\n') {
        return line;
      }
      line += c;
    }
  }

  // Waits for the exit; returns the exit code, or -1 (killed by a signal or still
  // running after |timeoutMs|).
  int Wait(int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      // Wait for more output or a short while; the child's exit closes the pipes.
      pollfd waiting{err_, POLLIN, 0};
      // Reading standard error while waiting keeps a child that logs a lot from blocking on a full
      // pipe before it can exit.
      if (poll(&waiting, 1, 20) > 0) {
        Drain(err_, errText_);
      }
    }
    return -1;
  }

  std::string Out() {
    Drain(out_, outText_);
    return outText_;
  }
  std::string Err() {
    Drain(err_, errText_);
    return errText_;
  }
  pid_t Pid() const { return pid_; }

 private:
  // A zero poll timeout makes Drain take only what is already there; it returns at once when
  // nothing is waiting or the pipe has reached its end.
  static void Drain(int fd, std::string& into) {
    char buffer[4096];
    pollfd waiting{fd, POLLIN, 0};
    while (poll(&waiting, 1, 0) > 0) {
      const ssize_t got = read(fd, buffer, sizeof(buffer));
      if (got <= 0) {
        return;
      }
      into.append(buffer, static_cast<size_t>(got));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
  std::string outText_;
  std::string errText_;
};

TEST(DevServerProgramTest, HelpExplainsEveryOption) {
  Child child({"--help"});
  EXPECT_EQ(child.Wait(), 0);
  const std::string help = child.Out();
  for (const char* option : {"--http", "--push", "--proxy", "--proxy-auth", "--data", "--quiet",
                             "--help", "/_control/", "alice", "demo123"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
  // Every control action is listed, each followed by the next word break.
  for (const std::string& action : DevControl::ActionNames()) {
    const std::string listed = "/_control/" + action;
    const size_t at = help.find(listed + " ");
    EXPECT_TRUE(at != std::string::npos || help.find(listed + "?") != std::string::npos) << action;
  }
}

TEST(DevServerProgramTest, RefusesBadCommandLines) {
  // Each case must exit with 2 and a prefixed message. The cases are an unknown option, a missing
  // value, non-loopback hosts, a port above 65535, --proxy-auth without --proxy, and an unreadable
  // data file.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--http"},
      {"--http", "10.1.2.3:8080"},
      {"--push", "0.0.0.0:1"},
      {"--http", "127.0.0.1:70000"},
      {"--proxy-auth", "user:pw"},
      {"--data", "/nonexistent/quillon-devserver-data.json"},
  };
  for (const auto& arguments : cases) {
    Child child(arguments);
    EXPECT_EQ(child.Wait(), 2) << arguments[0];
    EXPECT_NE(child.Err().find("quillon-devserver: "), std::string::npos) << arguments[0];
  }
}

TEST(DevServerProgramTest, ServesUntilSignalledAndLogsEachRequest) {
  for (int signal : {SIGTERM, SIGINT}) {
    // Port 0 lets the program pick free ports, which it names on its first output line.
    Child child({"--http", "127.0.0.1:0", "--push", "127.0.0.1:0"});
    const std::string line = child.FirstLine();
    ASSERT_EQ(line.rfind("listening http=127.0.0.1:", 0), 0u) << line;
    const size_t colon = line.find(':');
    const int port = std::atoi(line.c_str() + colon + 1);
    httplib::Client client("127.0.0.1", port);
    auto answer = client.Get("/p/Authorize/CheckUpgrade?versionNumber=7");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    ASSERT_EQ(kill(child.Pid(), signal), 0);
    // Exit code 0 shows the signal went through sigwait and a clean stop. The default action would
    // have killed the child, and Wait would then return -1.
    EXPECT_EQ(child.Wait(), 0);
    const std::string log = child.Err();
    EXPECT_NE(log.find("GET /p/Authorize/CheckUpgrade?versionNumber=7 -> 200"), std::string::npos)
        << log;
    EXPECT_NE(log.find("stopped"), std::string::npos) << log;
  }
}

TEST(DevServerProgramTest, BusyPortIsAnError) {
  Child first({"--http", "127.0.0.1:0", "--push", "127.0.0.1:0"});
  const std::string line = first.FirstLine();
  const std::string http =
      line.substr(line.find("http=") + 5, line.find(' ', 10) - line.find("http=") - 5);
  Child second({"--http", http, "--push", "127.0.0.1:0"});
  // The second instance asks for the port the first already holds, so Start fails and main exits 1
  // with the "web server: " prefix.
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Err().find("web server"), std::string::npos);
}

TEST(DevServerProgramTest, ReadsAccountsFromADataFile) {
  const std::string path = ::testing::TempDir() + "/devserver-data.json";
  {
    std::ofstream file(path);
    // The file uses mixed-case accounts; the sign-in below uses lower case and still succeeds.
    file << R"({"enterprises": [{"account": "Acme", "users": [
                 {"account": "Zoe", "password": "pw", "fullName": "赵悦"}]}]})";
  }
  Child child({"--http", "127.0.0.1:0", "--push", "127.0.0.1:0", "--data", path, "--quiet"});
  const std::string line = child.FirstLine();
  ASSERT_EQ(line.rfind("listening", 0), 0u) << child.Err();
  const int port = std::atoi(line.c_str() + line.find(':') + 1);
  httplib::Client client("127.0.0.1", port);
  auto answer = client.Post("/P/Authorize/Login?_vn=1", httplib::Params{{"enterprise", "acme"},
                                                                        {"account", "zoe"},
                                                                        {"password", "pw"},
                                                                        {"versionNumber", "1"},
                                                                        {"deviceID", "D"}});
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->body.find("\"success\":true"), std::string::npos) << answer->body;
  EXPECT_NE(answer->body.find("赵悦"), std::string::npos);
  kill(child.Pid(), SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.Err(), "") << "--quiet writes no log lines";
}

TEST(DevServerOptionsTest, Endpoints) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:18080", "127.0.0.1", 18080},
      {"localhost:0", "127.0.0.1", 0},
      {"127.1.2.3:65535", "127.1.2.3", 65535},
      {"192.168.1.1:80", nullptr, 0},
      {"::1:80", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"example.com:80", nullptr, 0},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto endpoint = parseEndpoint(c.text, error);
    if (c.host == nullptr) {
      EXPECT_FALSE(endpoint) << c.text;
      EXPECT_FALSE(error.empty()) << c.text;
    } else {
      ASSERT_TRUE(endpoint) << c.text << ": " << error;
      EXPECT_EQ(endpoint->host, c.host);
      EXPECT_EQ(endpoint->port, c.port);
    }
  }
}

TEST(DevDirectoryTest, DemoHasAliceAndBobWithCounts) {
  const DevDirectory demo = demoDirectory();
  ASSERT_EQ(demo.enterprises.size(), 1u);
  EXPECT_EQ(demo.enterprises[0].account, "demo");
  ASSERT_EQ(demo.users.size(), 2u);
  for (const DevUser& user : demo.users) {
    EXPECT_EQ(user.password, "demo123");
    EXPECT_GT(static_cast<unsigned char>(user.fullName[0]), 0x7F) << "a Chinese full name";
    // Each demo user's counts must differ from default-constructed ones.
    EXPECT_NE(user.counts, DevCounts{});
    EXPECT_EQ(user.portrait.rfind("\xFF\xD8\xFF", 0), 0u) << "a JPEG";
  }
  EXPECT_NE(demo.users[0].profileImage, demo.users[1].profileImage);
}

TEST(DevDirectoryTest, RefusesMalformedDataFiles) {
  // Each text must be refused with a message. The cases cover wrong JSON shapes, empty accounts
  // and accounts that differ only in case, a user without a password, and a string employee ID.
  // They also cover an out-of-range count, a missing portrait file, a zero ticket lifetime and a
  // negative sign-in limit.
  const char* cases[] = {
      "not json",
      "[]",
      R"({"enterprises": {}})",
      R"({"enterprises": [{"name": "no account"}]})",
      R"({"enterprises": [{"account": ""}]})",
      R"({"enterprises": [{"account": "a"}, {"account": "A"}]})",
      R"({"enterprises": [{"account": "a", "users": [{"account": "u"}]}]})",
      R"({"enterprises": [{"account": "a", "users": [{"account": "u", "password": "p"},
                                                     {"account": "U", "password": "p"}]}]})",
      R"({"enterprises": [{"account": "a", "users": [{"account": "u", "password": "p",
                                                      "employeeID": "7"}]}]})",
      R"({"enterprises": [{"account": "a", "users": [{"account": "u", "password": "p",
                                                      "counts": {"planCount": 1e9}}]}]})",
      R"({"enterprises": [{"account": "a", "users": [{"account": "u", "password": "p",
                                                      "portraitFile": "/nonexistent.png"}]}]})",
      R"({"ticketLifetime": 0, "enterprises": []})",
      R"({"enterprises": [{"account": "a", "maxSignedIn": -1}]})",
  };
  for (const char* text : cases) {
    std::string error;
    EXPECT_FALSE(parseDirectory(text, ".", error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(DevDirectoryTest, MergesCountsInBothReminderForms) {
  DevCounts counts;
  counts.workCount = 4;
  std::string error;
  Json::Value update(Json::objectValue);
  update["planCount"] = 2;
  // The object form keys remindInfos by the reminder number written as a string ("26": 3); the
  // array form below gives each pair as value and value1.
  update["remindInfos"]["26"] = 3;
  ASSERT_TRUE(mergeCounts(update, counts, error)) << error;
  Json::Value array(Json::objectValue);
  Json::Value item(Json::objectValue);
  item["value"] = 4;
  item["value1"] = 1;
  array["remindInfos"].append(item);
  ASSERT_TRUE(mergeCounts(array, counts, error)) << error;
  EXPECT_EQ(counts.workCount, 4);
  EXPECT_EQ(counts.planCount, 2);
  // Both forms land in one map, {4: 1, 26: 3}, and workCount, absent from both updates, keeps its
  // 4.
  EXPECT_EQ(counts.remindInfos, (std::map<int, int>{{4, 1}, {26, 3}}));

  Json::Value bad(Json::objectValue);
  bad["planCount"] = 9;
  bad["remindInfos"]["x"] = 1;
  const DevCounts before = counts;
  // The valid planCount in the same update is not applied either, so a merge is all or nothing.
  EXPECT_FALSE(mergeCounts(bad, counts, error));
  EXPECT_EQ(counts, before) << "a refused merge changes nothing";
}

int portAfter(const std::string& line, const std::string& name) {
  const size_t at = line.find(name);
  return at == std::string::npos ? 0 : std::atoi(line.c_str() + line.find(':', at) + 1);
}

// Seconds of processor time |pid| has used.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) {
      ticks += std::stod(field);
    }
  }
  // The sum of utime and stime, in clock ticks, divided by the ticks per second.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Connections that send a request header a byte at a time are closed after the header
// time limit, and the control interface answers throughout.
TEST(DevServerAbuseTest, SlowHeadersAreCutOffWhileControlKeepsAnswering) {
  Child child({"--http", "127.0.0.1:0", "--push", "127.0.0.1:0"});
  const int port = portAfter(child.FirstLine(), "http=");
  ASSERT_GT(port, 0);
  std::vector<int> slow;
  // Forty connections each send only a request line and never finish the header.
  for (int i = 0; i < 40; ++i) {
    const int fd = connectTcp("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /_control/received HTTP/1.1\r\n", 33));
    slow.push_back(fd);
  }
  size_t open = slow.size();
  int controlAnswers = 0;
  httplib::Client control("127.0.0.1", port);
  control.set_read_timeout(3, 0);
  // Runs up to 12 one-second rounds and ends early once every slow connection is closed and
  // control has answered at least three times. Each round needs a control answer within the 3 s
  // read timeout.
  for (int second = 0; second < 12 && (open > 0 || controlAnswers < 3); ++second) {
    auto answer = control.Get("/_control/received");
    ASSERT_TRUE(answer) << "control did not answer at second " << second;
    EXPECT_EQ(answer->status, 200);
    ++controlAnswers;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int& fd : slow) {
      // One byte per second keeps each slow connection sending; a failed send means the server has
      // closed it.
      if (fd >= 0 && send(fd, "X", 1, MSG_NOSIGNAL) != 1) {
        close(fd);
        fd = -1;
        --open;
      }
      pollfd closed{fd, POLLIN, 0};
      char byte;
      // Readable with nothing to read means end of file, so the server closed the connection. fd
      // is checked again because the send branch above may already have set it to -1.
      if (fd >= 0 && poll(&closed, 1, 0) > 0 && recv(fd, &byte, 1, 0) <= 0) {
        close(fd);
        fd = -1;
        --open;
      }
    }
  }
  EXPECT_EQ(open, 0u) << "slow connections still open";
  for (int fd : slow) {
    if (fd >= 0) {
      close(fd);
    }
  }
  // Passwords sent where they do not belong stay out of the log.
  httplib::Client client("127.0.0.1", port);
  // A password in the query must appear in the log only masked.
  ASSERT_TRUE(client.Get("/P/Authorize/Login?_vn=1&password=hunter2&x=1"));
  kill(child.Pid(), SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
  const std::string log = child.Err();
  EXPECT_NE(log.find("sent no complete request within 5000 ms, closed"), std::string::npos);
  EXPECT_NE(log.find("password=***&x=1"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

// With its descriptors used up the push access point closes new connections instead of
// spinning on a listener it cannot accept from, and recovers when descriptors come back.
TEST(DevServerAbuseTest, RunningOutOfDescriptorsNeitherSpinsNorStops) {
  // The child gets 48 descriptors against 80 connection attempts, so the push listener runs out of
  // descriptors to accept with.
  Child child({"--http", "127.0.0.1:0", "--push", "127.0.0.1:0"}, 48);
  const int port = portAfter(child.FirstLine(), "push=");
  ASSERT_GT(port, 0);
  std::vector<int> peers;
  for (int i = 0; i < 80; ++i) {
    const int fd = connectTcp("127.0.0.1", port);
    if (fd >= 0) {
      peers.push_back(fd);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double before = cpuSeconds(child.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A spinning loop would use the whole second.
  EXPECT_LT(cpuSeconds(child.Pid()) - before, 0.5);
  for (int fd : peers) {
    close(fd);
  }
  // Descriptors are free again: a new connection is served.
  bool served = false;
  // Freed descriptors may not be usable at once, so the test makes up to 50 attempts 100 ms apart,
  // each waiting 1 s for an 8-byte answer.
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    const int fd = connectTcp("127.0.0.1", port);
    if (fd >= 0 && sendAll(fd, "\x53\x04\x1B\x34\x01\x01\x05\x00", 8)) {
      pollfd waiting{fd, POLLIN, 0};
      char answer[8];
      served = poll(&waiting, 1, 1000) > 0 && recv(fd, answer, sizeof(answer), 0) == 8;
    }
    if (fd >= 0) {
      close(fd);
    }
    if (!served) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_TRUE(served);
  kill(child.Pid(), SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
  const std::string log = child.Err();
  const size_t first = log.find("out of file descriptors");
  ASSERT_NE(first, std::string::npos) << log.substr(0, 2000);
  // A second match after the first would mean the condition was logged more than once.
  EXPECT_EQ(log.find("out of file descriptors", first + 1), std::string::npos) << "logged once";
}

}  // namespace
}  // namespace devserver

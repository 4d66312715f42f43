// What the configuration module's tests share: child processes read through their
// standard output, a scratch environment for the platform service (its folders, hives and
// pipe folder under one short /tmp folder, times divided by ten), and the client's log.
// Test code only.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KesChildProcess.h"
#include "KesLogger.h"
#include "KesTaskTestSupport.h"
#include "KesTestSupport.h"

namespace kesm::test {

namespace fs = std::filesystem;

inline std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The header line of the first log entry whose message holds |message| ("<- time Level
// ( thread ) -> [ function @ line ]"); empty when none does.
inline std::string entryHeader(const std::string& log, const std::string& message) {
  const size_t at = log.find(message);
  if (at == std::string::npos) {
    return {};
  }
  const size_t start = log.rfind("<- ", at);
  return start == std::string::npos ? std::string()
                                    : log.substr(start, log.find('\n', start) - start);
}

// The platform service, the simulator and the bus run as child processes.
using kes::test::ChildProcess;

// The environment the platform service and the client share in a test: a short scratch
// folder (the pipe's socket path must fit a Unix socket address) with the runtime, data,
// state and temporary folders, scratch registry hives, and times divided by ten. The
// variables are restored when the object goes.
class PlatformScratch {
 public:
  explicit PlatformScratch(const std::string& tag) {
    static int counter = 0;
    root_ =
        fs::path("/tmp") / (tag + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(root_);
    fs::create_directories(root_ / "run");
    chmod((root_ / "run").c_str(), 0700);
    const std::pair<const char*, std::optional<std::string>> variables[] = {
        {"XDG_RUNTIME_DIR", (root_ / "run").string()},
        {"QUILLON_SYSTEM_PIPE_FOLDER", (root_ / "system-run").string()},
        {"TMPDIR", root_.string()},
        {"XDG_DATA_HOME", (root_ / "data").string()},
        {"XDG_STATE_HOME", (root_ / "state").string()},
        {"QUILLON_USER_HIVE", (root_ / "user.db").string()},
        {"QUILLON_MACHINE_HIVE", (root_ / "machine.db").string()},
        {"QUILLON_PLATFORM_TIME_DIVISOR", "10"},
        {"QUILLON_NOTIFICATION_OUTPUT", (root_ / "notification.txt").string()},
        {"NOTIFY_SOCKET", std::nullopt},
        {"http_proxy", std::nullopt},
        {"HTTP_PROXY", std::nullopt},
    };
    for (const auto& [name, value] : variables) {
      environment_.push_back(std::make_unique<kes::test::ScopedEnv>(name, value));
    }
  }
  // The variables go back to what they were before the folder goes.
  ~PlatformScratch() {
    environment_.clear();
    fs::remove_all(root_);
  }
  PlatformScratch(const PlatformScratch&) = delete;
  PlatformScratch& operator=(const PlatformScratch&) = delete;

  const fs::path& Root() const { return root_; }
  // Everything the platform service has logged so far.
  std::string ServiceLog() const {
    std::string all;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator(root_ / "state" / "Quillon" / "PlatformLog", error)) {
      all += readAll(entry.path());
    }
    return all;
  }

 private:
  fs::path root_;
  std::vector<std::unique_ptr<kes::test::ScopedEnv>> environment_;
};

// The client's log, written to a folder of the test suite's own.
class ClientLog {
 public:
  void Start(const std::string& tag) {
    folder_ = fs::path("/tmp") / (tag + "-logs-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    kes::startLogging(kes::KesString::FromUtf8(folder_.string()), u"QN");
  }
  void Stop() {
    kes::stopLogging();
    fs::remove_all(folder_);
  }
  std::string Text() const {
    std::string all;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder_, error)) {
      all += readAll(entry.path());
    }
    return all;
  }
  // Where the log ends now; the text after such a mark is what came since.
  size_t Mark() const { return Text().size(); }
  std::string Since(size_t mark) const {
    const std::string all = Text();
    return mark < all.size() ? all.substr(mark) : std::string();
  }
  // Whether |text| shows up in the log after |mark| within ten seconds.
  bool WaitFor(const std::string& text, size_t mark = 0) const {
    return kes::test::waitUntil([&] { return Since(mark).find(text) != std::string::npos; }, 10000);
  }

 private:
  fs::path folder_;
};

}  // namespace kesm::test

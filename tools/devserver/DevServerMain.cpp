// quillon-devserver: the development stand-in for the collaboration service.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <pthread.h>

#include "DevLog.h"
#include "DevServer.h"
#include "KesDumpFolder.h"

// Exit codes are 2 for a bad command line or data file, 1 when an address cannot be bound, and 0
// after a stop signal.
int main(int argc, char** argv) {
  using namespace devserver;
  kes::debug::monitorCrashesInStateFolder(u"DS");
  std::string error;
  const std::optional<DevServerOptions> options =
      parseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    std::fprintf(stderr, "quillon-devserver: %s\n", error.c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(helpText().c_str(), stdout);
    return 0;
  }
  setLogQuiet(options->quiet);

  // Signals are taken by sigwait below; every thread started from here inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before the server starts any thread, so SIGINT and SIGTERM stay pending for sigwait
  // instead of being delivered to some thread.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A write to a peer that has already closed then fails with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<DevDirectory> directory;
  if (options->dataFile.empty()) {
    directory = demoDirectory();
  } else {
    directory = loadDirectory(options->dataFile, error);
    if (!directory) {
      std::fprintf(stderr, "quillon-devserver: --data %s: %s\n", options->dataFile.c_str(),
                   error.c_str());
      return 2;
    }
  }
  // Counted here because the directory is moved into the server on the next line.
  const size_t users = directory->users.size();
  const size_t enterprises = directory->enterprises.size();
  DevServer server(std::move(*directory), *options);
  if (!server.Start(error)) {
    std::fprintf(stderr, "quillon-devserver: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n", server.ListeningLine().c_str());
  // Standard output may be a pipe, where it is fully buffered; flushing lets a parent read the
  // ports at once.
  std::fflush(stdout);
  logLine("server", server.ListeningLine() + ", " + std::to_string(enterprises) +
                        " enterprise(s), " + std::to_string(users) + " user(s)" +
                        (options->dataFile.empty() ? " (demo)" : " from " + options->dataFile));

  int signal = 0;
  // The main thread blocks here until SIGINT or SIGTERM arrives, while the server keeps serving on
  // the threads it started.
  sigwait(&stopSignals, &signal);
  logLine("server", std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
  server.Stop();
  logLine("server", "stopped");
  return 0;
}

/*
 * Works out how to start a downloaded update package and starts it. packageKindOf reads the file's
 * first 72 bytes, or its name when it cannot be read, and elevatedPackageCommand turns that kind
 * into a pkexec command. startPackage spawns that command and watches it for up to
 * kElevationVerdictMs. If pkexec cannot be spawned, or exits 127 within that window, the package
 * goes to openerPackageCommand instead. Each child is spawned straight from an argument vector
 * with stdin on /dev/null, and is waited for either by the polling loop or by a detached thread.
 */
#include "PackageLauncher.h"

#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "KesFileUtil.h"
#include "KesLogger.h"
#include "KesTask.h"
#include "KesTickSource.h"

extern char** environ;

namespace kesm {
namespace {

// Log entries from this file are filed under these function and file names.
constexpr const char* kFunction = "PublisherConfiguration::DoStartPackage";
constexpr const char* kFile = "PublisherConfiguration";
// pkexec's exit status when no agent could ask the user; any other status counts as pkexec's own
// verdict.
constexpr int kPkexecNotAuthorized = 127;
constexpr uint32_t kVerdictPollMs = 50;

// Starts |argv| found on PATH; the child's pid, or -1.
pid_t spawn(const std::vector<std::string>& command) {
  // posix_spawnp takes mutable char pointers, so the arguments are copied, and the vector ends
  // with the null entry argv requires.
  std::vector<std::string> copy = command;
  std::vector<char*> argv;
  for (std::string& argument : copy) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads /dev/null, so an installer that prompts on stdin gets end of input instead of
  // this process's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t child = -1;
  // Searches PATH for argv[0] and reports failure through the return value, not errno; the child
  // inherits this process's environment.
  const int error = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    KES_LOG_AS(kes::KesLogLevelError, kFunction, kFile)
        .message.Format(kes::KesStringEncodingUTF8, "Start Package Command Error: %s, %d",
                        command[0].c_str(), error);
    return -1;
  }
  return child;
}

void reapLater(pid_t child) {
  // Waiting on a detached thread keeps a finished child from staying a zombie without blocking the
  // caller.
  std::thread([child] { waitpid(child, nullptr, 0); }).detach();
}

constexpr std::string_view kDebianExtension = ".deb";

bool endsWith(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool startOpener(const std::string& path) {
  const pid_t child = spawn(openerPackageCommand(path));
  if (child < 0) {
    return false;
  }
  reapLater(child);
  return true;
}

}  // namespace

PackageKind packageKindOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[72] = {};
  in.read(head, sizeof head);
  // A failed open also fails the read, and head stays all zeros.
  if (!in.is_open() || in.bad()) {
    // The system service keeps its packages where only root may read them; the elevated
    // installer can, so the name the service gave the package decides.
    return endsWith(path, kDebianExtension) ? PackageKind::DebianPackage : PackageKind::Other;
  }
  // gcount is the number of bytes actually read, so a file shorter than 72 bytes gives a shorter
  // string.
  const std::string bytes(head, static_cast<size_t>(in.gcount()));
  // A Debian package is an "ar" archive whose first member is "debian-binary".
  if (bytes.rfind("!<arch>\n", 0) == 0 && bytes.compare(8, 13, "debian-binary") == 0) {
    return PackageKind::DebianPackage;
  }
  // Both signatures are matched only at offset 0.
  if (bytes.rfind("\x7f"
                  "ELF",
                  0) == 0 ||
      bytes.rfind("#!", 0) == 0) {
    return PackageKind::Program;
  }
  return PackageKind::Other;
}

std::vector<std::string> elevatedPackageCommand(PackageKind kind, const std::string& path) {
  switch (kind) {
    case PackageKind::DebianPackage:
      return {"pkexec", "/usr/bin/dpkg", "-i", path};
    case PackageKind::Program:
      return {"pkexec", path};
    case PackageKind::Other:
      break;
  }
  return {};
}

std::vector<std::string> openerPackageCommand(const std::string& path) {
  return {"xdg-open", path};
}

bool startPackage(kes::KesTask& task, const kes::KesString& path) {
  const std::string native = kes::fileUtil::nativePath(path.GetString());
  const std::vector<std::string> elevated = elevatedPackageCommand(packageKindOf(native), native);
  // Other kinds skip elevation and go straight to the opener.
  if (elevated.empty()) {
    return startOpener(native);
  }
  const pid_t child = spawn(elevated);
  if (child < 0) {
    return startOpener(native);
  }
  // pkexec either asks the user through the session's agent (and runs on while the user
  // answers) or ends at once when there is nobody to ask.
  const uint64_t deadline = kes::tickSource::tickCount64() + kElevationVerdictMs;
  // With 1500 ms and 50 ms polls, pkexec gets about thirty checks; if it is still running at the
  // deadline, it is taken to be waiting on the user's answer.
  while (kes::tickSource::tickCount64() < deadline) {
    int status = 0;
    // A child reaped here needs no reapLater. Any exit other than 127, including 126 from a
    // dismissed prompt, counts as started.
    if (waitpid(child, &status, WNOHANG) == child) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == kPkexecNotAuthorized) {
        KES_LOG_AS(kes::KesLogLevelWarn, kFunction, kFile).message =
            u"Package Elevation Unavailable, Open With Desktop Installer";
        return startOpener(native);
      }
      return true;
    }
    task.AwaitTimeOut(kVerdictPollMs);
  }
  reapLater(child);
  return true;
}

}  // namespace kesm

// A desktop of the test's own for the browser navigation tests: private XDG config and data
// folders (no system ones), a default http handler written into a private mimeapps.list,
// stub programs ahead on PATH that record their arguments, and a log folder. Test code only.
//
//   test::PrivateDesktop desktop;
//   desktop.SetDefaultHandler("browser --new-tab %u");
//   ... navigate ...
//   EXPECT_THAT(desktop.Recorded("browser"), ElementsAre("--new-tab", url));
//   EXPECT_THAT(desktop.Log(), HasSubstr("Shell Executing"));
//
// UI or test thread; the environment changes last as long as the object.

#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "KesLogger.h"
#include "KesTestSupport.h"

namespace kes::test {

class PrivateDesktop {
 public:
  // Stubs named "browser" and "xdg-open" are installed; logging runs into the scratch folder
  // with the prefix "QN".
  PrivateDesktop() {
    for (const char* folder : {"config", "data/applications", "bin", "logs"}) {
      std::filesystem::create_directories(scratch_ / folder);
    }
    WriteStub("browser");
    WriteStub("xdg-open");
    startLogging(wide(scratch_ / "logs"), u"QN");
  }
  ~PrivateDesktop() { stopLogging(); }
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;

  // A program |name| on PATH that writes its arguments, each followed by a NUL, to the record
  // "<name>.args", which appears at once when complete.
  void WriteStub(const std::string& name) {
    const std::string path = scratch_ / ("bin/" + name);
    const std::string record = scratch_ / (name + ".args");
    writeBytes(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"" + record +
                         ".tmp\"\nmv \"" + record + ".tmp\" \"" + record + "\"\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // Makes "web.desktop" with |exec| the default http handler (after a missing entry, which
  // the lookup must pass over); an empty |exec| leaves no handler at all.
  void SetDefaultHandler(const std::string& exec) {
    std::filesystem::remove(scratch_ / "config/mimeapps.list");
    if (exec.empty()) {
      return;
    }
    writeBytes(scratch_ / "config/mimeapps.list",
               "[Added Associations]\nx-scheme-handler/http=other.desktop;\n"
               "[Default Applications]\nx-scheme-handler/http=missing.desktop;web.desktop;\n");
    writeBytes(scratch_ / "data/applications/web.desktop",
               "[Desktop Entry]\nType=Application\nName=Web\nExec=" + exec + "\n");
  }

  // The arguments the stub |name| recorded, waiting for them a bounded time; empty when it
  // did not run.
  std::vector<std::string> Recorded(const std::string& name) {
    const std::string path = scratch_ / (name + ".args");
    for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> args;
    const std::string bytes = readBytes(path);
    size_t at = 0;
    while (at < bytes.size()) {
      const size_t end = bytes.find('\0', at);
      args.push_back(bytes.substr(at, end - at));
      at = end + 1;
    }
    return args;
  }
  bool Ran(const std::string& name) const {
    return std::filesystem::exists(scratch_ / (name + ".args"));
  }
  // Forgets what the stubs recorded.
  void ClearRecords() {
    for (const auto& entry : std::filesystem::directory_iterator(scratch_.path())) {
      if (entry.path().extension() == ".args") {
        std::filesystem::remove(entry.path());
      }
    }
  }

  // The log written so far; logging starts again on a fresh file.
  std::string Log() {
    stopLogging();
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_ / "logs")) {
      text += readBytes(entry.path().string());
      std::filesystem::remove(entry.path());
    }
    startLogging(wide(scratch_ / "logs"), u"QN");
    return text;
  }

  std::string Path(const std::string& name) const { return scratch_ / name; }

 private:
  TempFolder scratch_;
  ScopedEnv config_{"XDG_CONFIG_HOME", scratch_ / "config"};
  ScopedEnv configDirs_{"XDG_CONFIG_DIRS", scratch_ / "none"};
  ScopedEnv data_{"XDG_DATA_HOME", scratch_ / "data"};
  ScopedEnv dataDirs_{"XDG_DATA_DIRS", scratch_ / "none"};
  ScopedEnv desktop_{"XDG_CURRENT_DESKTOP", std::nullopt};
  ScopedEnv path_{"PATH", scratch_ / "bin:" + std::string(std::getenv("PATH"))};
};

}  // namespace kes::test

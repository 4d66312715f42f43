// The sign-in as the user sees it: from pressing Enter on the filled sign-in form (the
// "登录" button) to the sign-in success event, with the real plug-in loaded by the framework
// host and the simulator on loopback; against one plain libcurl sign-in request plus one
// portrait request to the same simulator, measured in the same run. Prints the ratio of the
// medians (goal <= 1.5).
//
// It runs beside the plug-in test program's module list (the real libKesmSignIn.so and the
// stand-in peers), in a scratch home of its own. Usage: KesmSignInBench [rounds].

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <sys/stat.h>

#include "DevDirectory.h"
#include "DevLog.h"
#include "DevServer.h"
#include "KesCommandV3.h"
#include "KesEventV3.h"
#include "KesFrameworkV3.h"
#include "KesTaskManager.h"
#include "KesTaskRunnable.h"
#include "SignInApi.h"
#include "SignInDriver.h"
#include "TavModule.h"
#include "TavResources.h"

namespace {

using namespace kes;
using namespace kesm::driver;
using Clock = std::chrono::steady_clock;

int rounds = 15;
std::string webServer;
std::vector<double> pluginMs;
std::vector<double> curlMs;

// When the status last became signed in, and whether it is signed out again.
Clock::time_point signedInAt;
bool signedIn = false;

class StatusListener : public KesEventListenerV3<kesm::UIEventSignInStatusChangeArgs> {
 public:
  StatusListener() { SetEvent(kesm::kUIEventSignInStatusChange, u"UIEventSignInStatusChange", 1); }
  void OnEvent(KesArgumentV3<kesm::UIEventSignInStatusChangeArgs>* args) override {
    if (args->data.newStatus == kesm::SignInStatusSignedIn) {
      signedInAt = Clock::now();
      signedIn = true;
    } else if (args->data.newStatus == kesm::SignInStatusSignedOut) {
      signedIn = false;
    }
  }
};

size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// One plain sign-in request and one plain portrait request on one easy handle, which keeps
// its connection between requests and rounds as the program's HTTP pool does; milliseconds,
// or a negative number on failure.
double curlSignIn(CURL* curl) {
  const auto start = Clock::now();
  const std::string login = webServer + "/P/Authorize/Login?_vn=9";
  curl_easy_setopt(curl, CURLOPT_URL, login.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS,
                   "enterprise=demo&account=alice&password=demo123&versionNumber=1&deviceID="
                   "%7B5C1F0D2E-7A41-4B9B-9E7C-3D2A61F0B001%7D");
  if (curl_easy_perform(curl) != CURLE_OK) {
    return -1;
  }
  const std::string portrait = webServer + "/P/DF/Get/portrait_demo_alice_2.jpg";
  curl_easy_setopt(curl, CURLOPT_URL, portrait.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  if (curl_easy_perform(curl) != CURLE_OK) {
    return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool formReady() {
  return dialogWindow() != nullptr && qobject_cast<QLineEdit*>(keyTarget()) != nullptr;
}

void body(KesTask& task) {
  KesPublisherV3* signIn = globalFrameworkV3()->FindPublisher(u"KesmSignIn");
  if (signIn == nullptr) {
    std::printf("KesmSignIn not loaded\n");
    globalFrameworkV3()->QueueAppExit();
    return;
  }
  signIn->AddEventListenerObj(new StatusListener);
  Execute<KesEmptyCommandResultV3>(signIn, &task, KesCommandV3<kesm::UICommandLaunchSignIn>());
  // Two warm-up rounds, then the measured ones.
  for (int round = 0; round < rounds + 2; ++round) {
    if (!waitFor(task, formReady)) {
      std::printf("the sign-in form did not come up\n");
      break;
    }
    task.AwaitTimeOut(100);
    type("demo");
    key(Qt::Key_Tab);
    type("alice");
    key(Qt::Key_Tab);
    type("demo123");
    const auto pressed = Clock::now();
    key(Qt::Key_Return, "\r");
    if (!waitFor(task, [] { return signedIn; })) {
      std::printf("no sign-in\n");
      break;
    }
    if (round >= 2) {
      pluginMs.push_back(std::chrono::duration<double, std::milli>(signedInAt - pressed).count());
    }
    KesCommandV3<kesm::UICommandSignOut> signOut;
    signOut.data.exitApp = 0;
    Execute<KesEmptyCommandResultV3>(signIn, &task, signOut);
    if (!waitFor(task, [] { return !signedIn; })) {
      std::printf("no sign-out\n");
      break;
    }
  }

  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
  for (int round = 0; round < rounds + 2; ++round) {
    const double ms = curlSignIn(curl);
    if (round >= 2 && ms >= 0) {
      curlMs.push_back(ms);
    }
  }
  curl_easy_cleanup(curl);
  globalFrameworkV3()->QueueAppExit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    rounds = std::max(1, std::atoi(argv[1]));
  }
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("signin-bench-" + std::to_string(::getpid()));
  fs::create_directories(home / "tmp");
  ::chmod((home / "tmp").c_str(), 0700);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "tmp").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }

  devserver::setLogQuiet(true);
  devserver::DevServerOptions options;
  options.http.port = 0;
  options.push.port = 0;
  devserver::DevServer server(devserver::demoDirectory(), options);
  std::string error;
  if (!server.Start(error)) {
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    return 1;
  }
  webServer = "http://127.0.0.1:" + std::to_string(server.HttpPort());
  ::setenv("QUILLON_TEST_WEBSERVER", webServer.c_str(), 1);

  globalFrameworkV3()->InitKesFramework(u"QuillonBench", u"SignInBenchV1");
  tav::tavModuleInitialize(tavCurrentModule());
  KesTaskManager::QueueTaskRunnable(kKesThreadKeyUI, new KesTaskFunctionalRunnable(body));
  tav::tavModuleRun();
  tav::tavModuleTerminate();
  std::error_code ignored;
  fs::remove_all(home, ignored);

  const double ours = median(pluginMs);
  const double base = median(curlMs);
  std::printf("sign-in from Enter to signed in: median %.2f ms over %zu rounds\n", ours,
              pluginMs.size());
  std::printf("libcurl sign-in + portrait:      median %.2f ms over %zu rounds\n", base,
              curlMs.size());
  if (ours <= 0 || base <= 0) {
    std::printf("ratio %-50s (not measured)\n", "sign-in press to signed in vs libcurl");
    return 1;
  }
  const double ratio = ours / base;
  std::printf("ratio %-50s %7.2f (goal <= %.2f) %s\n", "sign-in press to signed in vs libcurl",
              ratio, 1.5, ratio <= 1.5 ? "met" : "MISSED");
  return 0;
}

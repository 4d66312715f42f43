// Badge latency of the communication plug-in: from a count change on the service simulator
// (its control call, which also sends the change notification) to the panel's badge shown
// with the new count and the panel's window repainted. The plug-in runs as the program runs
// it: loaded by the framework host beside this program, with the stand-in peers of its tests,
// the push session signed on and the reminder polling waiting.
//
// The baseline, measured in the same run against the same simulator: one push notification
// round trip by hand (the same control call, received on a raw push connection signed on as
// the same user) plus one reminder request made by hand with the session cookie. The ratio
// of the medians is the plug-in's overhead over that minimum work; the goal is at most 2.
// One redraw of the panel is printed as well, to tell drawing from the rest of the road.
//
// Usage: CommunicationBadgeBench [rounds]   (default 30)

#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CommunicationApi.h"
#include "CommunicationTestSupport.h"
#include "DevServerTestSupport.h"
#include "KesLogger.h"
#include "TavPictureBox.h"

namespace {

using Clock = std::chrono::steady_clock;
using devserver::testing::DevClient;
using devserver::testing::PushPeer;
using namespace kesm::test;

constexpr double kGoal = 2.0;
const std::string kRemindTarget = "/P/GlobalInfo/GetRemindGlobalInfo?feedID=0&_vn=9";

// Runs Qt's loop as the program's main loop does, blocking until events come (a 5 ms timer
// bounds each wait), until |done| or |ms| have passed.
bool runLoopUntil(const std::function<bool()>& done, int ms) {
  QTimer ticker;
  ticker.start(5);
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > deadline) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string repliesAt(int count) {
  return R"({"enterprise":"demo","account":"alice","event":"ChangeRemind","counts":{)"
         R"("replyCountToMe":)" +
         std::to_string(count) + "}}";
}

int postCounts(int port, int count) {
  httplib::Client control("127.0.0.1", port);
  auto result = control.Post("/_control/counts", repliesAt(count), "application/json");
  return result ? result->status : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("comm-badge-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "logs");
  kes::startLogging(KesString::FromUtf8((folder / "logs").string()), u"QN");
  devserver::setLogQuiet(true);
  startModuleHost(folder.string());

  devserver::DevServerOptions options;
  options.http.port = 0;
  options.push.port = 0;
  devserver::DevServer server(devserver::demoDirectory(), options);
  std::string error;
  if (!server.Start(error)) {
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    return 1;
  }
  const int port = server.HttpPort();
  const std::string webServer = "http://127.0.0.1:" + std::to_string(port);
  send(u"KesmConfiguration", PeerSetWebServer{KesString::FromUtf8(webServer)});

  // Baseline: the same control call received on a raw push connection, then one reminder
  // request with the session cookie of a sign-in made by hand.
  std::vector<double> baseline;
  {
    DevClient web(port);
    const Json::Value signIn = web.SignIn("demo", "alice", "demo123");
    const Json::Value& value = signIn["value"];
    PushPeer peer("127.0.0.1", server.PushPort());
    if (peer.SignOn(std::to_string(value["employeeID"].asInt()) + ":alice@demo",
                    value["ticketID"].asString(), value["ticket"].asString()) != 0x80) {
      std::fprintf(stderr, "baseline push sign-on refused\n");
      return 1;
    }
    for (int round = 0; round < rounds; ++round) {
      const auto start = Clock::now();
      if (postCounts(port, 100 + round) != 200 || peer.Next() == nullptr ||
          web.Get(kRemindTarget)->status != 200) {
        std::fprintf(stderr, "baseline round %d failed\n", round);
        return 1;
      }
      baseline.push_back(msSince(start));
    }
  }  // the raw connection closes: from now on only the plug-in's receives the changes

  // Ours: the plug-in signed on and polling; each change must reach the badge.
  kesm::UICommandQueryStatusResult status;
  if (!signInThroughPool(webServer, status, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  kes::KesCommandV3<kesm::UICommandLaunchMain> launch;
  publisher(u"KesmCommunication")->ObjExecute(nullptr, &launch, nullptr);
  tav::TavDialog* panel = currentPanel();
  if (panel == nullptr) {
    std::fprintf(stderr, "no panel\n");
    return 1;
  }
  pumpFor(500);  // the show animation, on the real clock
  auto* reply = dynamic_cast<tav::TavPictureBox*>(badgeIn(panel, u"PushPanel", u"replyRedIcon"));
  // The push channel is up once a notification reaches a connection of alice's.
  if (!pumpUntil(
          [&] {
            httplib::Client control("127.0.0.1", port);
            auto result = control.Post("/_control/counts", repliesAt(1), "application/json");
            return result && result->body.find("\"notified\":1") != std::string::npos;
          },
          10000)) {
    std::fprintf(stderr, "the push channel did not sign on\n");
    return 1;
  }
  pumpFor(300);
  std::vector<double> ours;
  for (int round = 0; round < rounds; ++round) {
    const int count = 10 + round % 80;  // two digits, a different text each round
    const qint64 shownBefore = panel->ShownPicture().cacheKey();
    const std::string expected = std::to_string(count);
    const auto start = Clock::now();
    if (postCounts(port, count) != 200) {
      std::fprintf(stderr, "round %d: control call failed\n", round);
      return 1;
    }
    if (!runLoopUntil(
            [&] {
              return reply->GetWidgetText().ToUtf8() == expected &&
                     panel->ShownPicture().cacheKey() != shownBefore;
            },
            5000)) {
      std::fprintf(stderr, "round %d: the badge never showed %s\n", round, expected.c_str());
      return 1;
    }
    ours.push_back(msSince(start));
  }

  // The reminder request alone through the program's HTTP worker and pool (as the polling
  // sends it, from a task on thread 1), to tell the worker's share from the rest.
  std::vector<double> workerRequests;
  const KesString remindUrl = KesString::FromUtf8(webServer + kRemindTarget);
  for (int round = 0; round < rounds; ++round) {
    auto done = std::make_shared<bool>(false);
    const auto start = Clock::now();
    kes::KesTaskManager::QueueTaskRunnable(
        1, new kes::KesTaskFunctionalRunnable([remindUrl, done](kes::KesTask& task) {
          kes::KesAsyncHttpWorker worker;
          worker.SetFullUrl(remindUrl);
          worker.SetUsePoolCookie(1);
          worker.SetUseAutoProxy(1);
          kes::KesHttpResult result;
          worker.RequestAsync(task, result);
          *done = true;
        }));
    if (!runLoopUntil([done] { return *done; }, 5000)) {
      std::fprintf(stderr, "worker request %d did not finish\n", round);
      return 1;
    }
    workerRequests.push_back(msSince(start));
  }
  std::printf("reminder request through the HTTP worker (median)  %8.3f ms\n",
              median(workerRequests));
  std::vector<double> renders;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    (void)panel->RenderPicture();
    renders.push_back(msSince(start));
  }
  std::printf("one redraw of the panel (median of %d)            %8.3f ms\n", rounds,
              median(renders));
  const double a = median(ours);
  const double b = median(baseline);
  std::printf("badge latency (median of %d)                       %8.3f ms\n", rounds, a);
  std::printf("push round trip + reminder request (median of %d)  %8.3f ms\n", rounds, b);
  const double ratio = a / b;
  std::printf("ratio %-50s %7.2f (goal <= %.2f) %s\n", "badge latency / hand-made round trips",
              ratio, kGoal, ratio <= kGoal ? "met" : "MISSED");

  kes::KesCommandV3<kesm::test::PeerEmitStatusChange> signOut(
      PeerEmitStatusChange{kesm::SignInStatusSignedIn, kesm::SignInStatusSignedOut});
  publisher(u"KesmSignIn")->ObjExecute(nullptr, &signOut, nullptr);
  pumpFor(500);
  server.Stop();
  kes::stopLogging();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}

// The communication plug-in as the program runs it: the framework host loads it and the two
// stand-in peers from the test's "FrameworkV3.xml"; the development service simulator serves
// the sign-in, the reminder counts, the single-sign-on pages and the push access point on
// loopback; the browser is a stub on a private desktop. The test thread is thread 1 and runs
// Qt's loop; the clock is manual, so the 25 s poll never comes by itself.

#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QKeyEvent>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CommunicationApi.h"
#include "CommunicationTestSupport.h"
#include "DevServerTestSupport.h"
#include "KesAsyncHttpWorker.h"
#include "KesCommandV3.h"
#include "KesDesktopTestSupport.h"
#include "KesFrameworkV3.h"
#include "KesRegUtil.h"
#include "KesTaskManager.h"
#include "KesTickSource.h"
#include "TavButton.h"
#include "TavCheckBox.h"
#include "TavContainer.h"
#include "TavDialog.h"
#include "TavDialogWindow.h"
#include "TavModule.h"
#include "TavPictureBox.h"
#include "TavPictureCheck.h"
#include "TavPopupMenuWindow.h"
#include "TestPeerApi.h"

namespace kesm::test {
namespace {

using devserver::testing::DevServerFixture;
using kes::KesString;
using ::testing::ElementsAre;

constexpr int kPanelWidth = 342;
constexpr int kPanelHeight = 93;
const std::string kRemindPath = "/P/GlobalInfo/GetRemindGlobalInfo";

// The framework host and the toolkit, once per process (each test runs in its own).
class ModuleProcess : public ::testing::Environment {
 public:
  void SetUp() override {
    desktop = std::make_unique<kes::test::PrivateDesktop>();
    desktop->SetDefaultHandler("browser %u");
    kes::tickSource::useManualTicks(1000000);
    startModuleHost(desktop->Path(""));
  }

  static inline std::unique_ptr<kes::test::PrivateDesktop> desktop;
};

const auto* const kProcess = ::testing::AddGlobalTestEnvironment(new ModuleProcess);

class CommunicationModuleTest : public DevServerFixture {
 protected:
  void SetUp() override {
    DevServerFixture::SetUp();
    webServer_ = "http://127.0.0.1:" + std::to_string(server_->HttpPort());
    ASSERT_NE(publisher(u"KesmCommunication"), nullptr);
    send(u"KesmConfiguration", PeerSetWebServer{KesString::FromUtf8(webServer_)});
  }

  void TearDown() override {
    if (HasFailure()) {
      const std::string log = ModuleProcess::desktop->Log();
      std::printf("%s\n", log.substr(log.size() > 8000 ? log.size() - 8000 : 0).c_str());
    }
    // Leaving the signed-in state closes any panel and signs the push channel off.
    if (signedIn_) {
      send(u"KesmSignIn", PeerEmitStatusChange{SignInStatusSignedIn, SignInStatusSignedOut});
      finishAnimations();
      EXPECT_TRUE(pumpUntil([] { return currentPanel() == nullptr; }, 5000));
    }
  }

  // Signs alice in through the program's HTTP pool, so that the polling sends the session
  // cookie, and gives the stand-in the session the answer carries.
  void SignIn() {
    std::string error;
    ASSERT_TRUE(signInThroughPool(webServer_, status_, error)) << error;

    signedIn_ = true;
  }

  // What the service answers next time it is asked: counts of alice.
  void SetCounts(const std::string& countsJson, bool notify = false) {
    Json::Value answer;
    ASSERT_EQ(
        Control("counts",
                R"({"enterprise":"demo","account":"alice","event":")" +
                    std::string(notify ? "ChangeRemind" : "") + R"(","counts":)" + countsJson + "}",
                &answer),
        200);
    notified_ = answer["notified"].asInt();
  }

  int RemindRequests() {
    int count = 0;
    const Json::Value received = Received();
    for (const Json::Value& entry : received["requests"]) {
      count += entry["path"].asString() == kRemindPath;
    }
    return count;
  }

  int PushCount(const char* direction, int type) {
    int count = 0;
    const Json::Value received = Received();
    for (const Json::Value& entry : received["push"]) {
      count += entry["direction"].asString() == direction && entry["type"].asInt() == type;
    }
    return count;
  }

  // Launches the panel as the sign-in module does and waits for the first counts.
  tav::TavDialog* Launch() {
    kes::KesCommandV3<UICommandLaunchMain> launch;
    publisher(u"KesmCommunication")->ObjExecute(nullptr, &launch, nullptr);
    tav::TavDialog* panel = currentPanel();
    EXPECT_NE(panel, nullptr);
    finishAnimations();
    return panel;
  }

  // Waits until the push channel of alice is signed on: a notification then reaches it.
  bool WaitForPushChannel(const std::string& countsJson) {
    return pumpUntil(
        [&] {
          SetCounts(countsJson, true);
          return notified_ > 0;
        },
        10000);
  }

  std::string webServer_;
  UICommandQueryStatusResult status_;
  bool signedIn_ = false;
  int notified_ = 0;
};

const std::string kZeros =
    R"({"newMessages":0,"replyCountToMe":0,"feedCountAtMe":0,"approveCount":0,)"
    R"("remindInfos":{"26":0,"4":0}})";

TEST_F(CommunicationModuleTest, ACountChangeOnTheServerReachesTheBadgeWithinASecond) {
  SignIn();
  SetCounts(kZeros);
  tav::TavDialog* panel = Launch();
  ASSERT_NE(panel, nullptr);
  tav::TavWidget* reply = badgeIn(panel, u"PushPanel", u"replyRedIcon");
  ASSERT_NE(reply, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return RemindRequests() >= 1; }));
  pumpFor(100);
  EXPECT_FALSE(reply->IsVisible());
  ASSERT_TRUE(WaitForPushChannel(kZeros));
  pumpFor(200);

  const int requestsBefore = RemindRequests();
  const auto start = std::chrono::steady_clock::now();
  SetCounts(R"({"newMessages":0,"replyCountToMe":7,"feedCountAtMe":0,"approveCount":0,)"
            R"("remindInfos":{"26":0,"4":0}})",
            true);
  ASSERT_EQ(notified_, 1);
  ASSERT_TRUE(pumpUntil([&] { return reply->IsVisible() != 0; }, 5000));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_LT(took.count(), 1000);
  EXPECT_EQ(reply->GetWidgetText().ToUtf8(), "7");
  // The clock stood still: the notification, not the 25 s wait, brought the poll.
  EXPECT_EQ(RemindRequests(), requestsBefore + 1);
}

TEST_F(CommunicationModuleTest, BadgesShowTheSumOfTheirKeysInThreeForms) {
  SignIn();
  SetCounts(kZeros);
  tav::TavDialog* panel = Launch();
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return RemindRequests() >= 1; }));
  pumpFor(100);

  const std::string kNegative =
      R"({"success":true,"isAuthorized":true,"message":"","value":{"remindInfos":)"
      R"([{"value":4,"value1":1},{"value":3,"value1":-5}]}})";
  struct Case {
    std::string counts;  // the counts the service sets, or a whole answer
    const char16_t* container;
    const char16_t* badge;
    std::string text;  // "" hidden
    int picture;
    int shown;
    const char16_t* button;   // the button the badge counts for
    std::string description;  // what assistive technology hears of its count
  };
  // "atRedIcon" sums type 26 and feedCountAtMe; the drop panel shows them apart.
  const Case cases[] = {
      {R"({"feedCountAtMe":3,"remindInfos":{"26":4}})", u"PushPanel", u"atRedIcon", "7", 1, 1,
       u"at", "7"},
      {R"({"feedCountAtMe":3,"remindInfos":{"26":4}})", u"DropPanelAt", u"red1", "4", 1, 1,
       u"DropPanelAtButton1", "4"},
      {R"({"feedCountAtMe":3,"remindInfos":{"26":4}})", u"DropPanelAt", u"red2", "3", 1, 1,
       u"DropPanelAtButton2", "3"},
      {R"({"approveCount":40,"workCount":2})", u"PushPanel", u"todoRedIcon", "42", 0, 1, u"todo",
       "42"},
      {R"({"approveCount":40,"workCount":2})", u"DropPanelTodo", u"red2", "40", 0, 1,
       u"DropPanelTodoB2", "40"},
      {R"({"approveCount":40,"workCount":2})", u"DropPanelTodo", u"red3", "2", 1, 1,
       u"DropPanelTodoB3", "2"},
      {R"({"newMessages":150})", u"PushPanel", u"chatRedIcon", "N", 1, 1, u"chat", "150"},
      {R"({"newMessages":100})", u"PushPanel", u"chatRedIcon", "N", 1, 1, u"chat", "100"},
      {R"({"newMessages":99})", u"PushPanel", u"chatRedIcon", "99", 0, 1, u"chat", "99"},
      {R"({"newMessages":0})", u"PushPanel", u"chatRedIcon", "", 0, 0, u"chat", "0"},
      // A whole answer as the service may send it: a negative count takes from the sum.
      {kNegative, u"PushPanel", u"receptRedIcon", "", 0, 0, u"recept", "0"},
      {kNegative, u"DropPanelRecept", u"red1", "1", 1, 1, u"DropPanelReceptB1", "1"},
  };
  for (const Case& c : cases) {
    if (c.counts == kNegative) {
      ASSERT_EQ(Control("answer",
                        R"({"path":")" + kRemindPath + R"(","count":1,"body":)" + c.counts + "}"),
                200);
    } else {
      SetCounts(c.counts);
    }
    const int before = RemindRequests();
    // The poll waits on its wake-up as the push session ends it.
    kes::KesTaskManager::YieldTask(u"KesmCommunication", u"NextGetRemindGlobalInfo");
    ASSERT_TRUE(pumpUntil([&] { return RemindRequests() > before; })) << c.counts;
    pumpFor(150);
    auto* badge = dynamic_cast<tav::TavPictureBox*>(badgeIn(panel, c.container, c.badge));
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->IsVisible(), c.shown) << c.counts;
    EXPECT_EQ(badge->GetWidgetText().ToUtf8(), c.text) << c.counts;
    if (c.shown) {
      EXPECT_EQ(badge->CurrentPictureIndex(), c.picture) << c.counts;
    }
    tav::TavWidget* button = badgeIn(panel, c.container, c.button);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->GetAccessibleDescription().ToUtf8(), c.description) << c.counts;
  }
  // A poll that brings the counts already shown draws nothing.
  SetCounts(R"({"newMessages":5})");
  qint64 drawn = 0;
  for (int poll = 0; poll < 2; ++poll) {
    drawn = panel->ShownPicture().cacheKey();
    const int before = RemindRequests();
    kes::KesTaskManager::YieldTask(u"KesmCommunication", u"NextGetRemindGlobalInfo");
    ASSERT_TRUE(pumpUntil([&] { return RemindRequests() > before; }));
    pumpFor(150);
  }
  EXPECT_EQ(panel->ShownPicture().cacheKey(), drawn);
  // The badge row's picture buttons are named by what they count.
  const std::pair<const char16_t*, const char*> names[] = {
      {u"chat", "短消息"},      {u"reply", "回复"}, {u"at", "＠我的"},
      {u"focusOn", "我关注的"}, {u"todo", "待办"},  {u"recept", "我收到的"},
  };
  for (const auto& [button, name] : names) {
    tav::TavWidget* widget = badgeIn(panel, u"PushPanel", button);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->GetAccessibleName().ToUtf8(), name);
  }
}

TEST_F(CommunicationModuleTest, ReplyOpensTheSingleSignOnAddressInTheBrowser) {
  SignIn();
  SetCounts(kZeros);
  tav::TavDialog* panel = Launch();
  ASSERT_NE(panel, nullptr);
  ModuleProcess::desktop->ClearRecords();
  click(panel, panel->FindWidget(u"reply", 1));
  const std::string expected =
      webServer_ +
      "/Sso/RedirectUrl?ea=demo&ei=1001&sou=3&rurl=3&dev=" + KesString(kPeerDeviceId).ToUtf8() +
      "&tid=" + status_.ticketID.ToUtf8() + "&ticket=" + status_.ticket.ToUtf8();
  EXPECT_THAT(ModuleProcess::desktop->Recorded("browser"), ElementsAre(expected));
  // The service accepts the address: the ticket in it is the user's.
  httplib::Client web("127.0.0.1", server_->HttpPort());
  const auto page = web.Get(expected.substr(webServer_.size()));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << page->body;
}

TEST_F(CommunicationModuleTest, TicketsWithCharactersOfAddressesAreEscapedInTheAddress) {
  ASSERT_EQ(Control("tickets", R"({"specialCharacters":true})"), 200);
  SignIn();
  ASSERT_NE(status_.ticket.ToUtf8().find_first_of("+/=&%#;"), std::string::npos);
  tav::TavDialog* panel = Launch();
  ASSERT_NE(panel, nullptr);
  ModuleProcess::desktop->ClearRecords();
  click(panel, panel->FindWidget(u"todo", 1));
  click(panel, panel->FindWidget(u"DropPanelTodoB4", 1));
  const std::vector<std::string> args = ModuleProcess::desktop->Recorded("browser");
  ASSERT_EQ(args.size(), 1u);
  EXPECT_NE(args[0].find("&rurl=64&"), std::string::npos) << args[0];
  httplib::Client web("127.0.0.1", server_->HttpPort());
  const auto page = web.Get(args[0].substr(webServer_.size()));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << args[0];
}

TEST_F(CommunicationModuleTest, OpeningAtThenTodoKeepsTheHeightAndShowsOneDropPanel) {
  SignIn();
  tav::TavDialog* panel = Launch();
  ASSERT_NE(panel, nullptr);
  const auto height = [&] { return panel->GetScreenRect().Height(); };
  const auto shown = [&](const char16_t* name) { return panel->FindWidget(name, 1)->IsVisible(); };
  ASSERT_EQ(height(), kPanelHeight);
  ASSERT_EQ(panel->GetScreenRect().Width(), kPanelWidth);

  click(panel, panel->FindWidget(u"at", 1));
  EXPECT_EQ(height(), kPanelHeight + 37);
  EXPECT_TRUE(shown(u"DropPanelAt"));
  click(panel, panel->FindWidget(u"todo", 1));
  EXPECT_EQ(height(), kPanelHeight + 37);
  EXPECT_FALSE(shown(u"DropPanelAt"));
  EXPECT_TRUE(shown(u"DropPanelTodo"));
  EXPECT_FALSE(static_cast<tav::TavButton*>(panel->FindWidget(u"at", 1))->IsSwitchedOn());
  click(panel, panel->FindWidget(u"todo", 1));
  EXPECT_EQ(height(), kPanelHeight);
  EXPECT_FALSE(shown(u"DropPanelTodo"));
}

TEST_F(CommunicationModuleTest, CloseChoiceOneIsStoredAndThenHidesWithoutAsking) {
  SignIn();
  tav::TavDialog* panel = Launch();
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(panel->WindowHandle()->isVisible());
  bool asked = false;
  // The dialog runs modally; the answer comes from thread 1's queue, which the modal run
  // serves: "do not ask again", then OK with the preselected choice 1 (hide).
  kes::KesTaskManager::QueueRunnable(
      1, new kes::KesFunctionalRunnable([&asked] {
        pumpUntil([] { return findDialogWith(u"remember"); }, 10000, Deletions::kWait);
        finishAnimations(Deletions::kWait);
        tav::TavDialog* choice = findDialogWith(u"remember");
        ASSERT_NE(choice, nullptr);
        asked = true;
        tav::tavSavePicture(choice->RenderPicture(),
                            QStringLiteral(COMM_OUTPUT_DIR "/close-choice.png"));
        click(choice, choice->FindWidget(u"remember", 1));
        click(choice, choice->FindWidget(u"button2", 1));
        finishAnimations(Deletions::kWait);
      }));
  click(panel, panel->FindWidget(u"XButton", 1));
  EXPECT_TRUE(asked);
  EXPECT_FALSE(panel->WindowHandle()->isVisible());
  uint32_t stored = 0;
  EXPECT_EQ(
      kes::globalFrameworkV3()->ReadRegValue(u"alice@demo", u"MainDialogXButtonChoice", stored), 1);
  EXPECT_EQ(stored, 1u);

  // Shown again (the tray's left click), the close button hides it without asking.
  kes::KesCommandV3<UICommandShowUpMainDialog> showUp;
  publisher(u"KesmCommunication")->ObjExecute(nullptr, &showUp, nullptr);
  EXPECT_TRUE(panel->WindowHandle()->isVisible());
  click(panel, panel->FindWidget(u"XButton", 1));
  EXPECT_EQ(findDialogWith(u"remember"), nullptr);
  EXPECT_FALSE(panel->WindowHandle()->isVisible());
  EXPECT_EQ(currentPanel(), panel);
}

TEST_F(CommunicationModuleTest, SignOutClosesThePanelAndStopsPollingAndTheSession) {
  SignIn();
  SetCounts(kZeros);
  ASSERT_NE(Launch(), nullptr);
  ASSERT_TRUE(WaitForPushChannel(kZeros));
  ASSERT_TRUE(pumpUntil([&] { return RemindRequests() >= 2; }));

  send(u"KesmSignIn", PeerEmitStatusChange{SignInStatusSignedIn, SignInStatusSigningOut});
  signedIn_ = false;
  finishAnimations();
  EXPECT_TRUE(pumpUntil([] { return currentPanel() == nullptr; }, 5000));
  EXPECT_TRUE(pumpUntil([&] { return PushCount("in", 0x33) == 1; }, 5000));
  const int requests = RemindRequests();
  // Past two poll intervals: no poll follows, and the service reaches nobody.
  for (int i = 0; i < 4; ++i) {
    kes::tickSource::advanceTicks(15000);
    pumpFor(50);
  }
  EXPECT_EQ(RemindRequests(), requests);
  SetCounts(kZeros, true);
  EXPECT_EQ(notified_, 0);
}

// The picture of a menu window.
QImage pictureOfMenuWindow(QWidget* window) {
  return static_cast<tav::TavPopupMenuWindow*>(window)->Picture();
}

// The panel's menu, opened from "triangle" and used with the keyboard.
QWidget* openMenu(tav::TavDialog* panel) {
  click(panel, panel->FindWidget(u"triangle", 1));
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (isToolkitWindow(widget, "TavPopupMenuWindow") && widget->isVisible()) {
      return widget;
    }
  }
  return nullptr;
}

void chooseItem(QWidget* menu, int downs) {
  for (int i = 0; i < downs; ++i) {
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    QCoreApplication::sendEvent(menu, &down);
  }
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(menu, &enter);
  pumpFor(20);
}

TEST_F(CommunicationModuleTest, MenuTogglesAlwaysOnTopAndSwitchesTheAccount) {
  SignIn();
  tav::TavDialog* panel = Launch();
  ASSERT_NE(panel, nullptr);
  const tav::TavRect rect = panel->GetScreenRect();
  QWidget* menu = openMenu(panel);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->geometry().topLeft(), QPoint(rect.left + 10, rect.top + 34));
  EXPECT_EQ(menu->geometry().width(), 118);
  // Beside the other pictures, for a person to look at.
  tav::tavSavePicture(pictureOfMenuWindow(menu), QStringLiteral(COMM_OUTPUT_DIR "/menu.png"));
  chooseItem(menu, 1);
  uint32_t topMost = 1;
  EXPECT_EQ(kes::globalFrameworkV3()->ReadRegValue(u"alice@demo", u"MainDialogTopMost", topMost),
            1);
  EXPECT_EQ(topMost, 0u);
  EXPECT_FALSE(panel->WindowHandle()->windowFlags() & Qt::WindowStaysOnTopHint);

  menu = openMenu(panel);
  ASSERT_NE(menu, nullptr);
  chooseItem(menu, 2);
  EXPECT_TRUE(pumpUntil([] { return signInJournal().signOuts == 1; }));
  EXPECT_EQ(signInJournal().lastSignOutExitApp, 0);
  signedIn_ = false;
  finishAnimations();
  EXPECT_TRUE(pumpUntil([] { return currentPanel() == nullptr; }, 5000));

  // A new sign-in opens a new panel, at the place the last one had.
  SignIn();
  tav::TavDialog* again = Launch();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetScreenRect().left, rect.left);
  EXPECT_EQ(again->GetScreenRect().top, rect.top);
}

TEST_F(CommunicationModuleTest, MenuExitClosesThePanelAtOnceAndSignsOutToExit) {
  SignIn();
  tav::TavDialog* panel = Launch();
  ASSERT_NE(panel, nullptr);
  QWidget* menu = openMenu(panel);
  ASSERT_NE(menu, nullptr);
  chooseItem(menu, 3);
  // No close animation: the panel is gone at once.
  EXPECT_EQ(currentPanel(), nullptr);
  EXPECT_TRUE(pumpUntil([] { return signInJournal().signOuts == 1; }));
  EXPECT_EQ(signInJournal().lastSignOutExitApp, 1);
  signedIn_ = false;
  pumpFor(50);
}

TEST_F(CommunicationModuleTest, ThePanelComesBackWhereTheUserLeftIt) {
  SignIn();
  tav::TavDialog* panel = Launch();
  ASSERT_NE(panel, nullptr);
  panel->MoveTavDialog(tav::TavPoint{40, 300}, 0);
  send(u"KesmSignIn", PeerEmitStatusChange{SignInStatusSignedIn, SignInStatusSignedOut});
  finishAnimations();
  ASSERT_TRUE(pumpUntil([] { return currentPanel() == nullptr; }, 5000));
  SignIn();
  tav::TavDialog* again = Launch();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetScreenRect().left, 40);
  EXPECT_EQ(again->GetScreenRect().top, 300);
}

TEST_F(CommunicationModuleTest, AReloadedPortraitReplacesTheDefaultOne) {
  SignIn();
  tav::TavDialog* panel = Launch();
  ASSERT_NE(panel, nullptr);
  auto* portrait = dynamic_cast<tav::TavPictureBox*>(panel->FindWidget(u"portrait", 1));
  ASSERT_NE(portrait, nullptr);
  const int before = portrait->CountOfPictures();

  QImage image(50, 50, QImage::Format_ARGB32);
  image.fill(QColor(200, 40, 40));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(image.save(&buffer, "PNG"));
  PeerSetPortrait set;
  set.portrait.size = 50;
  set.portrait.image = kes::KesBuffer(png.constData(), static_cast<unsigned>(png.size()));
  set.announce = 1;
  send(u"KesmSignIn", set);
  ASSERT_TRUE(pumpUntil([&] { return portrait->CountOfPictures() == before + 1; }, 5000));
  EXPECT_EQ(portrait->CurrentPictureIndex(), before);
  const QImage picture = panel->RenderPicture();
  EXPECT_EQ(picture.pixelColor(40, 40), QColor(200, 40, 40));
}

TEST_F(CommunicationModuleTest, ARenewedTicketIsProvedAtTheNextSignOn) {
  SignIn();
  SetCounts(kZeros);
  ASSERT_NE(Launch(), nullptr);
  ASSERT_TRUE(WaitForPushChannel(kZeros));
  PeerEmitTicketChange change;
  change.ticket.ticketID = u"FEEDFACE00000001";
  change.ticket.ticket = u"renewed-ticket";
  send(u"KesmSignIn", change);
  pumpFor(50);
  // The server drops the connection: the session reconnects at once with the new ticket.
  ASSERT_EQ(Control("push/drop", "{}"), 200);
  // The second sign-on step names the ticket it proves.
  const auto provedWithNewTicket = [this] {
    const Json::Value received = Received();
    for (const Json::Value& entry : received["push"]) {
      if (entry["direction"].asString() == "in" && entry["type"].asInt() == 0x32 &&
          entry["bodies"][1].asString() == "FEEDFACE00000001") {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(pumpUntil(provedWithNewTicket, 5000));
}

// Every badge at |count|: each badge's first key carries it, the others are 0.
std::string everyBadgeAt(int count) {
  const std::string n = std::to_string(count);
  return R"({"newMessages":)" + n + R"(,"replyCountToMe":)" + n + R"(,"feedCountAtMe":)" + n +
         R"(,"replyCountFollowedByMe":)" + n + R"(,"feedCountFollowedByMe":0,"planCount":)" + n +
         R"(,"workCount":0,"approveCount":0,"remindInfos":{"26":0,"4":)" + n + R"(,"3":0}})";
}

void checkPicture(tav::TavDialog* panel, const std::string& name) {
  const QImage picture = panel->RenderPicture();
  // Text is anti-aliased by the machine's fonts: small differences in glyph edges pass.
  const tav::TavPictureDiff diff = tav::tavCheckPicture(
      picture, QStringLiteral(COMM_REFERENCE_DIR "/") + QString::fromStdString(name) + ".png",
      tav::TavPictureTolerance{64, 200}, QStringLiteral(COMM_OUTPUT_DIR));
  EXPECT_TRUE(diff.matches) << name << ": " << diff.message.toStdString();
  tav::tavSavePicture(picture,
                      QStringLiteral(COMM_OUTPUT_DIR "/") + QString::fromStdString(name) + ".png");
}

TEST_F(CommunicationModuleTest, PanelPicturesWithBadgesAndEachDropPanel) {
  SignIn();
  SetCounts(everyBadgeAt(0));
  tav::TavDialog* panel = Launch();
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return RemindRequests() >= 1; }));
  pumpFor(100);
  for (int count : {0, 7, 42, 150}) {
    SetCounts(everyBadgeAt(count));
    const int before = RemindRequests();
    kes::KesTaskManager::YieldTask(u"KesmCommunication", u"NextGetRemindGlobalInfo");
    ASSERT_TRUE(pumpUntil([&] { return RemindRequests() > before; }));
    pumpFor(150);
    ASSERT_EQ(panel->GetScreenRect().Height(), kPanelHeight);
    checkPicture(panel, "panel-badges-" + std::to_string(count));
  }
  for (const char16_t* button : {u"at", u"focusOn", u"todo", u"recept"}) {
    click(panel, panel->FindWidget(button, 1));
    ASSERT_EQ(panel->GetScreenRect().Height(), kPanelHeight + 37);
    checkPicture(panel, "panel-drop-" + KesString(button).ToUtf8());
  }
}

// The exit of the program, driven as the program's main loop does, with the manual clock
// moved on by another thread.
int runExitLoop() {
  std::atomic<bool> finished{false};
  std::thread clock([&finished] {
    for (int step = 0; step < 200 && !finished; ++step) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      kes::tickSource::advanceTicks(50);
    }
  });
  const uint64_t start = kes::tickSource::tickCount64();
  tav::tavModuleRun();
  finished = true;
  clock.join();
  return static_cast<int>(kes::tickSource::tickCount64() - start);
}

TEST_F(CommunicationModuleTest, CloseChoiceTwoExitsOnceThePushChannelSignedOff) {
  SignIn();
  SetCounts(kZeros);
  ASSERT_TRUE(
      kes::globalFrameworkV3()->WriteRegValue(u"alice@demo", u"MainDialogXButtonChoice", 2u));
  tav::TavDialog* panel = Launch();
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(WaitForPushChannel(kZeros));
  // The close animation ends with the panel gone and the exit requested; the exit waits
  // for the push channel, which signs off at once.
  click(panel, panel->FindWidget(u"XButton", 1));
  const int took = runExitLoop();
  signedIn_ = false;
  EXPECT_EQ(currentPanel(), nullptr);
  EXPECT_EQ(PushCount("in", 0x33), 1);
  EXPECT_LT(took, 3000);
}

}  // namespace
}  // namespace kesm::test

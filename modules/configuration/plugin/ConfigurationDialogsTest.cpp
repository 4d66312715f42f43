// The module's dialogs in this process on Qt's offscreen platform, with the program's
// images: what they look like (reference pictures in testing/reference; look at them after
// an update with TAV_UPDATE_REFERENCES=1), how their buttons and keys end the modal run, and
// the about dialog's link and second request.

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AboutDialog.h"
#include "KesDesktopTestSupport.h"
#include "KesTaskManager.h"
#include "TavDialog.h"
#include "TavModule.h"
#include "TavPictureCheck.h"
#include "TavWidget.h"
#include "UpdatePromptDialog.h"

// The program's images as a tav module. The environment initialises tav with it, so the dialogs
// render with the program's pictures.
extern "C" tav::TavModuleHandle kesmTestProgramArt();

namespace kesm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Prepares the process once for every test: the Qt platform, the task manager, the UI message-pump
// thread and tav.
class DialogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The last argument 0 keeps a QT_QPA_PLATFORM that is already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    kes::KesTaskManager::GlobalInitManager();
    kes::KesTaskManager::StartOnMessagePumpThread(kes::kKesThreadKeyUI, "KesUI");
    tav::tavModuleInitialize(kesmTestProgramArt());
  }
};
// Registered at static initialisation, so the environment's SetUp runs before the first test.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DialogEnvironment());

// Runs |step| on the UI thread once |dialog| is shown and takes input (its opening
// animation done), from within whatever modal run is active then.
void WhenReady(std::function<tav::TavDialog*()> dialog, std::function<void(QWidget*)> step) {
  // Polls every 20 ms. It reads the dialog through |dialog| on each tick, because the dialog may
  // not exist yet when WhenReady is called.
  auto* timer = new QTimer();
  QObject::connect(timer, &QTimer::timeout, [timer, dialog, step] {
    tav::TavDialog* target = dialog();
    QWidget* window = target != nullptr ? target->WindowHandle() : nullptr;
    if (window == nullptr || !window->isVisible() || target->RunningAnimation() != nullptr ||
        target->IsWindowInputBlocked()) {
      return;
    }
    // Stopped before |step| runs, so the step happens only once even if it spins a nested event
    // loop in which the timer could fire again.
    timer->stop();
    timer->deleteLater();
    step(window);
  });
  timer->start(20);
}

void Click(QWidget* window, QPointF at) {
  for (auto [type, buttons] :
       {std::pair{QEvent::MouseMove, Qt::MouseButtons(Qt::NoButton)},
        std::pair{QEvent::MouseButtonPress, Qt::MouseButtons(Qt::LeftButton)},
        std::pair{QEvent::MouseButtonRelease, Qt::MouseButtons(Qt::NoButton)}}) {
    // The move carries no button. The press and the release carry the left button as the event's
    // cause, with the held buttons set to left only during the press.
    QMouseEvent event(type, at, window->mapToGlobal(at),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(window, &event);
  }
}

void Press(QWidget* window, int key) {
  QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &down);
  QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &up);
}

// When the widget is missing, records a failure and returns the point (0, 0), so the test goes on.
// A rect of left 10 and right 110 gives an x of 60.
QPointF centreOf(tav::TavDialog* dialog, const char16_t* widget) {
  tav::TavWidget* found = dialog->FindWidget(widget, 1);
  if (found == nullptr) {
    ADD_FAILURE() << "no widget " << kes::KesString(widget).ToUtf8();
    return {};
  }
  const tav::TavRect r = found->GetWidgetRect();
  return QPointF((r.left + r.right) / 2.0, (r.top + r.bottom) / 2.0);
}

const tav::TavPictureTolerance kTextTolerance{.maxChannelDelta = 48, .maxDifferingPixels = 400};

void expectPicture(tav::TavDialog* dialog, const std::string& name) {
  // Compares the dialog's rendering with the reference picture |name| under kTextTolerance,
  // passing the output folder for the check's files.
  const tav::TavPictureDiff diff = tav::tavCheckPicture(
      dialog->RenderPicture(), QString::fromStdString(CONFIGURATION_REFERENCE_DIR "/" + name),
      kTextTolerance, QString(CONFIGURATION_OUTPUT_DIR));
  EXPECT_TRUE(diff.matches) << name << ": " << diff.message.toStdString();
}

std::string widgetText(tav::TavDialog* dialog, const char16_t* name) {
  tav::TavWidget* widget = dialog->FindWidget(name, 1);
  return widget != nullptr ? widget->GetWidgetText().ToUtf8() : "<none>";
}

TEST(ConfigurationDialogsTest, MessageDialogsShowTheirTextsAndButtons) {
  struct Case {
    const char* picture;
    UpdatePrompt prompt;
    const char* button2;  // null: no second button
  };
  const Case cases[] = {
      {"message-error-01.png", platformErrorPrompt(1), nullptr},
      {"message-error-02.png", platformErrorPrompt(2), nullptr},
      {"message-error-03.png", platformErrorPrompt(3), nullptr},
      {"message-mandatory.png", mandatoryUpdatePrompt(u"1.0.0.9"), "立即升级"},
      {"message-once.png", optionalUpdateOncePrompt(u"1.0.0.9"), "立即升级"},
      {"message-always.png", optionalUpdateAlwaysPrompt(u"1.0.0.9"), "立即升级"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    // No slot: the dialog is created for inspection only and is never shown modally.
    tav::TavDialog* dialog = UpdatePromptDialogView::CreateDialog(c.prompt);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(widgetText(dialog, u"DialogTitle"), c.prompt.dialogTitle.ToUtf8());
    EXPECT_EQ(widgetText(dialog, u"exclaimText"), c.prompt.exclaimText.ToUtf8());
    EXPECT_EQ(widgetText(dialog, u"moreText"),
              c.prompt.moreText.IsEmpty() ? "<none>" : c.prompt.moreText.ToUtf8());
    EXPECT_EQ(widgetText(dialog, u"button1"), c.prompt.button1Text.ToUtf8());
    EXPECT_EQ(widgetText(dialog, u"button2"), c.button2 != nullptr ? c.button2 : "<none>");
    const tav::TavRect screen = dialog->GetScreenRect();
    EXPECT_EQ(screen.Width(), 360);
    EXPECT_EQ(screen.Height(), 250);
    expectPicture(dialog, c.picture);
    // The dialog is destroyed, then the module gets one round of its pending work before the next
    // case.
    dialog->DestroyTavDialog(0);
    tav::tavModuleWorkOnce();
  }
}

TEST(ConfigurationDialogsTest, TextsFromTheServerStayText) {
  // A version text that would end the string and run code, were it pasted into the script.
  const kes::KesString version = u"1.0'); _modalResult = 2; x = ('\"]] --";
  tav::TavDialog* dialog = UpdatePromptDialogView::CreateDialog(mandatoryUpdatePrompt(version));
  ASSERT_NE(dialog, nullptr);
  // The version appears verbatim, quotes and brackets included, inside the exclaim text.
  EXPECT_EQ(widgetText(dialog, u"exclaimText"),
            "Quillon已准备好升级到新版本（" + version.ToUtf8() + "）");
  dialog->DestroyTavDialog(0);
  tav::tavModuleWorkOnce();
}

TEST(ConfigurationDialogsTest, ButtonsKeysAndCloseEndTheModalRun) {
  struct Case {
    const char* what;
    UpdatePrompt prompt;
    std::function<void(tav::TavDialog*, QWidget*)> act;
    int expected;
  };
  // Builds an action that clicks the centre of the named widget.
  auto click = [](const char16_t* name) {
    return
        [name](tav::TavDialog* dialog, QWidget* window) { Click(window, centreOf(dialog, name)); };
  };
  auto key = [](int code) {
    return [code](tav::TavDialog*, QWidget* window) { Press(window, code); };
  };
  const Case cases[] = {
      {"button1", mandatoryUpdatePrompt(u"2.0"), click(u"button1"), kUpdatePromptButton1},
      {"button2", optionalUpdateOncePrompt(u"2.0"), click(u"button2"), kUpdatePromptButton2},
      {"escape is button1", optionalUpdateAlwaysPrompt(u"2.0"), key(Qt::Key_Escape),
       kUpdatePromptButton1},
      {"enter is the last button", mandatoryUpdatePrompt(u"2.0"), key(Qt::Key_Return),
       kUpdatePromptButton2},
      {"enter with one button", platformErrorPrompt(1), key(Qt::Key_Return), kUpdatePromptButton1},
      {"the disabled close button", platformErrorPrompt(1), click(u"XButton"), -1},
      {"the window's close", optionalUpdateOncePrompt(u"2.0"),
       [](tav::TavDialog*, QWidget* window) { window->close(); }, kUpdatePromptClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto view = std::make_shared<UpdatePromptDialogView>();
    auto act = c.act;
    // A negative expectation marks a case in which the action must not end the run.
    const bool stays = c.expected < 0;
    // The step runs from inside the modal run of RunModal below, once the dialog is ready.
    WhenReady([view] { return view->OpenDialog(); },
              [view, act, stays](QWidget* window) {
                tav::TavDialog* dialog = view->OpenDialog();
                act(dialog, window);
                if (stays) {
                  // Nothing happened: the dialog still waits; end it with its first button.
                  QTimer::singleShot(300, [dialog, window] {
                    EXPECT_FALSE(dialog->IsDestroying());
                    Click(window, centreOf(dialog, u"button1"));
                  });
                }
              });
    EXPECT_EQ(view->RunModal(c.prompt), stays ? kUpdatePromptButton1 : c.expected);
    // The slot is empty again once the modal run has ended.
    EXPECT_EQ(view->OpenDialog(), nullptr);
    tav::tavModuleWorkOnce();
  }
}

TEST(ConfigurationDialogsTest, AboutDialogOpensTheHomepageAndComesForwardWhenAskedAgain) {
  // Records what the default URL handler is called with, here a "browser" stub.
  kes::test::PrivateDesktop desktop;
  desktop.SetDefaultHandler("browser %u");
  const AboutDialogInfo info = aboutDialogInfo({u"https://quillon.example", u""},
                                               {7, u"1.2.3.7", u"1.2.3", u"0123456789abcdef"});
  EXPECT_EQ(info.exclaimText.ToUtf8(), "软件版本：1.2.3 ( 7 )");

  // A dialog without a slot, made only for the size and picture checks.
  tav::TavDialog* picture = AboutDialogWindowView::CreateDialog(info);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(widgetText(picture, u"exclaimText"), "软件版本：1.2.3 ( 7 )");
  EXPECT_EQ(widgetText(picture, u"linkHomepage"), "https://quillon.example");
  EXPECT_EQ(picture->GetScreenRect().Width(), 380);
  EXPECT_EQ(picture->GetScreenRect().Height(), 240);
  expectPicture(picture, "about.png");
  picture->DestroyTavDialog(0);
  tav::tavModuleWorkOnce();

  AboutDialogWindowView view;
  int windowsWhenAskedAgain = 0;
  // The step runs inside the modal run of the view.Show call below.
  WhenReady([&view] { return view.OpenDialog(); },
            [&](QWidget* window) {
              tav::TavDialog* open = view.OpenDialog();
              // Another window in front, then the second request.
              window->lower();
              // A second request while the dialog is open keeps the same dialog rather than
              // opening another.
              view.Show(info);
              EXPECT_EQ(view.OpenDialog(), open);
              // Counts the visible top-level windows right after the second request; only the one
              // dialog may be showing.
              for (QWidget* widget : QApplication::topLevelWidgets()) {
                windowsWhenAskedAgain += widget->isVisible() ? 1 : 0;
              }
              Click(window, centreOf(open, u"linkHomepage"));
              Click(window, centreOf(open, u"button1"));
            });
  // Returns once button1 has ended the dialog's modal run.
  view.Show(info);
  EXPECT_EQ(view.OpenDialog(), nullptr);
  EXPECT_EQ(windowsWhenAskedAgain, 1);
  // Exactly one browser start, with the homepage link's address.
  EXPECT_THAT(desktop.Recorded("browser"), ElementsAre("https://quillon.example"));
  EXPECT_THAT(desktop.Log(), HasSubstr("Open URL in Browser: https://quillon.example"));
  tav::tavModuleWorkOnce();
}

}  // namespace
}  // namespace kesm

// The notification dialog as the program shows it: its pictures against references (look at
// them in testdata/reference after an update), its buttons pressed through the window, and
// the server's texts kept as texts.

#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include "NotificationDialog.h"
#include "TavModule.h"
#include "TavPictureCheck.h"
#include "TavResources.h"
#include "TavWidget.h"
#include "TavWidgetEvents.h"

namespace quil {
namespace {

using kes::KesString;

UpdateConfig sampleUpdate(const char16_t* method) {
  UpdateConfig config;
  config.localCurrentVersion = u"1.0.0.1";
  config.localCurrentVersionNumber = 1;
  config.updateVersion = u"1.0.0.2";
  config.updateVersionNumber = 2;
  config.method = method;
  config.description =
      u"新增待办提醒的声音设置；修复登录后悬浮窗偶尔不显示的问题；提升网络切换后的重连速度。";
  return config;
}

// Creates the dialog with |texts| and hands it to |body|; destroys it after.
template <typename Body>
void withDialog(const NotificationTexts& texts, Body body) {
  // The dialog is created on the heap. It is destroyed after |body| unless |body| has already
  // started its destruction, and then the module gets one pass of its work.
  auto* dialog = new NotificationDialog(tavCurrentModule(), texts);
  ASSERT_TRUE(dialog->Create());
  body(*dialog);
  if (!dialog->IsDestroying()) {
    dialog->DestroyTavDialog(0);
  }
  tav::tavModuleWorkOnce();
}

// Each case renders the dialog at a pixel ratio and compares the picture with its reference,
// allowing a channel difference of up to 48 in as many as 400 pixels. The 40 repeats of the long
// case are more than the box holds, so the picture shows the "…" cut.
TEST(NotificationDialogTest, PicturesMatchTheirReferences) {
  const struct {
    const char* name;
    NotificationTexts texts;
    qreal ratio;
  } cases[] = {
      {"notification.png", notificationTexts(sampleUpdate(u"PromptAlways")), 1.0},
      {"notification@2x.png", notificationTexts(sampleUpdate(u"PromptAlways")), 2.0},
      {"notification-once.png", notificationTexts(sampleUpdate(u"PromptOnce")), 1.0},
      {"notification-long.png",
       [] {
         UpdateConfig config = sampleUpdate(u"AutoLaunch");
         config.description = KesString();
         for (int i = 0; i < 40; ++i) {
           config.description.Append(u"这一版本带来更稳定的消息提醒。");
         }
         return notificationTexts(config);
       }(),
       1.0},
  };
  const tav::TavPictureTolerance tolerance{.maxChannelDelta = 48, .maxDifferingPixels = 400};
  for (const auto& c : cases) {
    withDialog(c.texts, [&](NotificationDialog& dialog) {
      const QImage picture = dialog.RenderPicture(c.ratio);
      // 380x250 logical pixels, so 760x500 at ratio 2.0.
      EXPECT_EQ(picture.size(), QSize(380, 250) * c.ratio) << c.name;
      const tav::TavPictureDiff diff =
          tav::tavCheckPicture(picture, QString(NOTIFICATION_REFERENCE_DIR "/") + c.name, tolerance,
                               QString(NOTIFICATION_OUTPUT_DIR));
      EXPECT_TRUE(diff.matches) << c.name << ": " << diff.message.toStdString();
    });
  }
}

TEST(NotificationDialogTest, OpensAtTheBottomRightOfTheFreeArea) {
  withDialog(notificationTexts(sampleUpdate(u"PromptAlways")), [](NotificationDialog& dialog) {
    const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
    const tav::TavRect rect = dialog.GetScreenRect();
    // Create places the window so that its right and bottom edges lie the margin inside the free
    // area.
    EXPECT_EQ(rect.right, free.x() + free.width() - kNotificationMargin);
    EXPECT_EQ(rect.bottom, free.y() + free.height() - kNotificationMargin);
  });
}

// Each case uses a fresh prompt that presses one button through mouse events: button1 declines,
// button2 upgrades, and the close button gives kNotificationClosed.
TEST(NotificationDialogTest, EachButtonEndsTheRunWithItsChoice) {
  const struct {
    const char16_t* press;
    int choice;
  } cases[] = {
      {u"button1", kNotificationDeclined},
      {u"button2", kNotificationUpgrade},
      {u"XButton", kNotificationClosed},
  };
  for (const auto& c : cases) {
    NotificationDialogPrompt prompt(tavCurrentModule());
    prompt.PressWhenShown(c.press);
    EXPECT_EQ(prompt.Ask(notificationTexts(sampleUpdate(u"PromptAlways"))), c.choice)
        << KesString(c.press).ToUtf8();
    tav::tavModuleWorkOnce();
  }
}

TEST(NotificationDialogTest, EnterUpgradesAndEscapePostpones) {
  withDialog(notificationTexts(sampleUpdate(u"PromptAlways")), [](NotificationDialog& dialog) {
    // Enter is bound to the upgrade button and Escape to the button that postpones.
    EXPECT_EQ(dialog.HasDefaultKeyOfWidget(dialog.FindWidget(u"button2", 1)),
              tav::TavDefaultKeyEnter);
    EXPECT_EQ(dialog.HasDefaultKeyOfWidget(dialog.FindWidget(u"button1", 1)),
              tav::TavDefaultKeyEscape);
  });
}

// The version and the description carry quotes, comment markers and long-bracket markers of script
// source. The widgets must show them unchanged, with the version set inside the headline's
// template.
TEST(NotificationDialogTest, ServerTextsStayTexts) {
  UpdateConfig config = sampleUpdate(u"PromptAlways");
  config.updateVersion = u"2'; _modalResult = 2; --";
  config.description = u"]] os.exit(3) --[[ '\" \\";
  const NotificationTexts texts = notificationTexts(config);
  withDialog(texts, [&](NotificationDialog& dialog) {
    const tav::TavWidget* headline = dialog.FindWidget(u"headline", 1);
    const tav::TavWidget* details = dialog.FindWidget(u"details", 1);
    ASSERT_NE(headline, nullptr);
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(headline->GetWidgetText().ToUtf8(), "发现新版本（2'; _modalResult = 2; --）");
    EXPECT_EQ(details->GetWidgetText(), config.description);
  });
}

// Only PromptOnce changes the first button's text and only AutoLaunch changes the headline. An
// empty method gives the same texts as PromptAlways. The second button and the current version
// line stay the same for every method.
TEST(NotificationDialogTest, TextsFollowTheUpdatesMethod) {
  const struct {
    const char16_t* method;
    const char* headline;
    const char* button1;
  } cases[] = {
      {u"PromptOnce", "发现新版本（1.0.0.2）", "暂不升级"},
      {u"PromptAlways", "发现新版本（1.0.0.2）", "稍后提醒"},
      {u"AutoLaunch", "Quillon已准备好升级到新版本（1.0.0.2）", "稍后提醒"},
      {u"", "发现新版本（1.0.0.2）", "稍后提醒"},
  };
  for (const auto& c : cases) {
    const NotificationTexts texts = notificationTexts(sampleUpdate(c.method));
    EXPECT_EQ(texts.headline.ToUtf8(), c.headline);
    EXPECT_EQ(texts.button1.ToUtf8(), c.button1);
    EXPECT_EQ(texts.button2.ToUtf8(), "立即升级");
    EXPECT_EQ(texts.current.ToUtf8(), "当前版本：1.0.0.1");
  }
  UpdateConfig unknown = sampleUpdate(u"PromptAlways");
  unknown.localCurrentVersion = KesString();
  // Without a known local version, the current version line is empty.
  EXPECT_TRUE(notificationTexts(unknown).current.IsEmpty());
}

TEST(NotificationDialogTest, LongDescriptionsAreCutBetweenCharacters) {
  UpdateConfig config = sampleUpdate(u"PromptAlways");
  config.description = KesString();
  // kMaxDetailsChars - 2 letters followed by two surrogate pairs come to kMaxDetailsChars + 2
  // UTF-16 units, so the text must be cut within the emoji.
  for (int i = 0; i < kMaxDetailsChars - 2; ++i) {
    config.description.Append(u"a");
  }
  config.description.Append(u"😀😀");  // two surrogate pairs across the cut
  const KesString details = notificationTexts(config).details;
  EXPECT_LE(details.GetLength(), kMaxDetailsChars);
  EXPECT_EQ(details.Right(1), KesString(u"…"));
  // The last unit before the single-unit "…" must not be a high surrogate, or half of a pair would
  // remain.
  const char16_t beforeEnd = details.GetString()[details.GetLength() - 2];
  EXPECT_FALSE(beforeEnd >= 0xD800 && beforeEnd <= 0xDBFF);

  config.description = u"short";
  EXPECT_EQ(notificationTexts(config).details, KesString(u"short"));
}

}  // namespace
}  // namespace quil

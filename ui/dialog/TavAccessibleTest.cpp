#include <QAccessible>

#include <gtest/gtest.h>

#include "TavAccessible.h"
#include "TavButton.h"
#include "TavCheckBox.h"
#include "TavInputFixture.h"
#include "TavLinkButton.h"
#include "TavPictureBox.h"
#include "TavProgressBar.h"
#include "TavStaticText.h"

namespace tav {
namespace {

class AccessibleTest : public testing::InputFixture {};

TEST_F(AccessibleTest, TheDialogsTreeNamesEveryWidgetWithItsRoleAndState) {
  auto* ok = Add(new TavButton, u"ok", {10, 10, 50, 20});
  ok->SetWidgetText(u"OK");
  auto* remember = Add(new TavCheckBox, u"remember", {10, 40, 90, 16});
  remember->SetWidgetText(u"Remember me");
  remember->SetChecked(1);
  Add(new TavStaticText, u"title", {110, 10, 80, 16})->SetWidgetText(u"Sign in");
  Add(new TavLinkButton, u"forgot", {110, 30, 80, 16})->SetWidgetText(u"Forgot?");
  auto* badge = Add(new TavPictureBox, u"badge", {110, 50, 20, 20});
  badge->SetWidgetText(u"12");
  badge->SetTooltipText(u"Replies");
  Add(new TavProgressBar, u"bar", {10, 70, 100, 8})->SetPogressPos(40);
  auto* hidden = Add(new TavButton, u"hidden", {10, 90, 20, 20});
  hidden->SetVisible(0);
  Show();
  dialog_->SetFocus(ok);
  remember->SetDisable(1);

  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window_);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->role(), QAccessible::Dialog);
  struct Expected {
    QAccessible::Role role;
    QString name;
    QString value;
  };
  const std::vector<Expected> expected = {
      {QAccessible::Button, "OK", ""},          {QAccessible::CheckBox, "Remember me", ""},
      {QAccessible::StaticText, "Sign in", ""}, {QAccessible::Link, "Forgot?", ""},
      {QAccessible::Graphic, "12", "12"},       {QAccessible::ProgressBar, "", "40%"},
  };
  ASSERT_EQ(root->childCount(), static_cast<int>(expected.size()));  // the hidden one is left out
  for (int i = 0; i < root->childCount(); ++i) {
    QAccessibleInterface* child = root->child(i);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->role(), expected[i].role) << i;
    EXPECT_EQ(child->text(QAccessible::Name), expected[i].name) << i;
    EXPECT_EQ(child->text(QAccessible::Value), expected[i].value) << i;
    EXPECT_EQ(root->indexOfChild(child), i);
    EXPECT_EQ(child->parent(), root);
  }
  EXPECT_TRUE(root->child(0)->state().focused);
  EXPECT_TRUE(root->child(1)->state().checked);
  EXPECT_TRUE(root->child(1)->state().disabled);
  EXPECT_EQ(root->child(4)->text(QAccessible::Description), QString("Replies"));
  const QRect okOnScreen = root->child(0)->rect();
  EXPECT_EQ(okOnScreen.size(), QSize(50, 20));
  EXPECT_EQ(root->childAt(okOnScreen.center().x(), okOnScreen.center().y()), root->child(0));

  // A widget taken out of the tree stops being valid.
  QAccessibleInterface* link = root->child(3);
  dialog_->RemoveWidget(u"forgot");
  EXPECT_FALSE(link->isValid());
  EXPECT_EQ(root->childCount(), static_cast<int>(expected.size()) - 1);
}

}  // namespace
}  // namespace tav

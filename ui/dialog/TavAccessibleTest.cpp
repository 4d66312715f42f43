/*
 * Tests the accessibility layer from the outside through QAccessible::queryAccessibleInterface on
 * the fixture's window. They cover the child list, roles, names and states, actions, and edit
 * text. The fixture's Add places a named widget, Show opens the dialog, and dialog_->commands
 * records each command the dialog dispatched as "name:Command".
 */
#include <QAccessible>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include "TavAccessible.h"
#include "TavButton.h"
#include "TavCheckBox.h"
#include "TavComboGroup.h"
#include "TavEdit.h"
#include "TavInputFixture.h"
#include "TavLinkButton.h"
#include "TavPictureBox.h"
#include "TavProgressBar.h"
#include "TavStaticText.h"

namespace tav {
namespace {

class AccessibleTest : public testing::InputFixture {};

// Children come in the order they were added. The hidden button is left out, so six remain. The
// picture is named and valued by its text, and the progress bar, which has no text, has an empty
// name and the value "40%".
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
  // The check box is disabled after the focus is set, so its state is read with both checked and
  // disabled set.
  remember->SetDisable(1);

  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window_);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->role(), QAccessible::Dialog);
  // Untitled, the dialog goes by the program's name; a title of its own names it.
  EXPECT_FALSE(QGuiApplication::applicationDisplayName().isEmpty());
  EXPECT_EQ(root->text(QAccessible::Name), QGuiApplication::applicationDisplayName());
  window_->setWindowTitle("Sign in");
  EXPECT_EQ(root->text(QAccessible::Name), QString("Sign in"));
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
  // The size on screen matches the 50 by 20 given to Add for the OK button.
  const QRect okOnScreen = root->child(0)->rect();
  EXPECT_EQ(okOnScreen.size(), QSize(50, 20));
  // childAt returns the cached interface, so it can be compared by pointer with child(0).
  EXPECT_EQ(root->childAt(okOnScreen.center().x(), okOnScreen.center().y()), root->child(0));

  // A widget taken out of the tree stops being valid.
  QAccessibleInterface* link = root->child(3);
  dialog_->RemoveWidget(u"forgot");
  EXPECT_FALSE(link->isValid());
  EXPECT_EQ(root->childCount(), static_cast<int>(expected.size()) - 1);
}

// A picture-only button is named by what it is given for assistive technology, ahead of its
// tooltip, and says its description; an emptied description falls back to the tooltip.
TEST_F(AccessibleTest, AGivenNameAndDescriptionComeBeforeTheTooltip) {
  // The button has no text, so both its name and its description come from the tooltip.
  auto* reply = Add(new TavButton, u"reply", {10, 10, 30, 26});
  reply->SetTooltipText(u"Open");
  Show();
  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window_);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->childCount(), 1);
  QAccessibleInterface* button = root->child(0);
  EXPECT_EQ(button->text(QAccessible::Name), QString("Open"));
  EXPECT_EQ(button->text(QAccessible::Description), QString("Open"));

  reply->SetAccessibleName(u"Replies");
  reply->SetAccessibleDescription(u"3");
  EXPECT_EQ(button->role(), QAccessible::Button);
  EXPECT_EQ(button->text(QAccessible::Name), QString("Replies"));
  EXPECT_EQ(button->text(QAccessible::Description), QString("3"));
  // Setting the widget text later does not replace a given accessible name.
  reply->SetWidgetText(u"Reply");
  EXPECT_EQ(button->text(QAccessible::Name), QString("Replies"));
  reply->SetAccessibleDescription(kes::KesString());
  EXPECT_EQ(button->text(QAccessible::Description), QString("Open"));
}

// Pressing through the action interface reaches each widget as a click does, and nothing
// reaches a disabled widget or one that has left the tree.
TEST_F(AccessibleTest, ActionsPressToggleAndFocusTheWidgets) {
  // The OK button has a tab-stop index, so it offers setFocus next to press. The check box has
  // none, so it offers only toggle.
  auto* ok = Add(new TavButton, u"ok", {10, 10, 50, 20});
  ok->SetWidgetText(u"OK");
  ok->SetTabStopIndex(TavNullableValue<unsigned int>(1u));
  auto* remember = Add(new TavCheckBox, u"remember", {10, 40, 90, 16});
  remember->SetWidgetText(u"Remember me");
  Add(new TavLinkButton, u"forgot", {110, 30, 80, 16})->SetWidgetText(u"Forgot?");
  auto* off = Add(new TavButton, u"off", {110, 60, 40, 20});
  off->SetWidgetText(u"Off");
  off->SetDisable(1);
  auto* account = Add(new TavEdit, u"account", {10, 70, 90, 20});
  Show();

  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window_);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->childCount(), 5);
  QAccessibleActionInterface* press = root->child(0)->actionInterface();
  ASSERT_NE(press, nullptr);
  EXPECT_EQ(press->actionNames(), QStringList({QAccessibleActionInterface::pressAction(),
                                               QAccessibleActionInterface::setFocusAction()}));
  press->doAction(QAccessibleActionInterface::pressAction());
  // A press through the action interface records the same Click command that a mouse click on the
  // button would.
  EXPECT_EQ(dialog_->commands, std::vector<std::u16string>({u"ok:Click"}));
  press->doAction(QAccessibleActionInterface::setFocusAction());
  EXPECT_EQ(dialog_->FocusWidget(), ok);

  QAccessibleActionInterface* toggle = root->child(1)->actionInterface();
  EXPECT_EQ(toggle->actionNames(), QStringList({QAccessibleActionInterface::toggleAction()}));
  toggle->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_TRUE(root->child(1)->state().checked);
  // Press is not in the check box's action list, so doAction refuses it and the checked state
  // stays as the toggle left it.
  toggle->doAction(QAccessibleActionInterface::pressAction());  // not offered: nothing
  EXPECT_TRUE(remember->IsChecked());

  root->child(2)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  QAccessibleActionInterface* disabled = root->child(3)->actionInterface();
  EXPECT_TRUE(disabled->actionNames().isEmpty());
  // A disabled button offers no actions, so its press adds nothing to the command list.
  disabled->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(dialog_->commands,
            std::vector<std::u16string>({u"ok:Click", u"remember:Checked", u"forgot:Click"}));

  // The edit is editable, so it offers setFocus even though it has no tab-stop index.
  root->child(4)->actionInterface()->doAction(QAccessibleActionInterface::setFocusAction());
  EXPECT_EQ(dialog_->FocusWidget(), account);

  QAccessibleInterface* button = root->child(0);
  // Hiding the button makes its interface invalid, so interface_cast returns null for the action
  // interface as well.
  ok->SetVisible(0);
  EXPECT_FALSE(button->isValid());
  EXPECT_EQ(button->actionInterface(), nullptr);
  // PressWidget checks visibility up the parent chain, so a hidden widget receives no press.
  dialog_->PressWidget(ok);  // hidden: no press
  EXPECT_EQ(dialog_->commands.size(), 3u);
}

// An edit is editable text named by its prompt; a password edit shows only its '*'s and
// cannot be written through assistive technology.
TEST_F(AccessibleTest, EditsOfferTheirTextAndPasswordEditsHideIt) {
  TavTextStyle grey;
  auto* account = Add(new TavEdit, u"account", {10, 10, 120, 20});
  // The prompt names the plain edit; the password edit has no prompt, so its tooltip names it.
  account->SetPromptText(u"Account", grey);
  account->SetWidgetText(u"alice");
  auto* password = Add(new TavEdit, u"password", {10, 40, 120, 20});
  password->SetTooltipText(u"Password");
  password->SetPasswordMode(1);
  password->SetWidgetText(u"demo123");
  Show();

  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window_);
  QAccessibleInterface* plain = root->child(0);
  QAccessibleInterface* secret = root->child(1);
  EXPECT_EQ(plain->role(), QAccessible::EditableText);
  EXPECT_EQ(plain->text(QAccessible::Name), QString("Account"));
  EXPECT_EQ(plain->text(QAccessible::Value), QString("alice"));
  EXPECT_TRUE(plain->state().editable);
  EXPECT_FALSE(plain->state().passwordEdit);
  EXPECT_EQ(secret->role(), QAccessible::EditableText);
  EXPECT_EQ(secret->text(QAccessible::Name), QString("Password"));
  EXPECT_TRUE(secret->state().passwordEdit);
  // The seven characters of the password are shown as seven '*'s, both as the value and through
  // the text interface.
  EXPECT_EQ(secret->text(QAccessible::Value), QString("*******"));
  ASSERT_NE(secret->textInterface(), nullptr);
  EXPECT_EQ(secret->textInterface()->text(0, 7), QString("*******"));
  EXPECT_EQ(secret->editableTextInterface(), nullptr);
  // Writing a password edit through setText is refused, and its text is left unchanged.
  secret->setText(QAccessible::Value, "guess");
  EXPECT_EQ(password->GetWidgetText(), kes::KesString(u"demo123"));

  QAccessibleTextInterface* text = plain->textInterface();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->characterCount(), 5);
  EXPECT_EQ(text->text(1, 3), QString("li"));
  EXPECT_EQ(text->text(3, 9), QString());  // past the end
  QAccessibleEditableTextInterface* editable = plain->editableTextInterface();
  ASSERT_NE(editable, nullptr);
  editable->insertText(5, "@demo");
  EXPECT_EQ(account->GetWidgetText(), kes::KesString(u"alice@demo"));
  // The text is entered as typing would enter it, which keeps only the first line.
  editable->replaceText(0, 5, "bob\nsecond line");
  EXPECT_EQ(account->GetWidgetText(), kes::KesString(u"bob"));  // one line, as typed
  // The end offset 9 lies past the 3 characters of "bob", so the whole call is refused.
  editable->deleteText(2, 9);                                   // past the end: refused
  EXPECT_EQ(account->GetWidgetText(), kes::KesString(u"bob"));
  plain->setText(QAccessible::Value, "carol@demo");
  EXPECT_EQ(account->GetWidgetText(), kes::KesString(u"carol@demo"));
  // Three writes succeeded (insert, replace and setText), and each produced one TextEditing
  // command; the refused delete produced none.
  EXPECT_EQ(dialog_->commands, std::vector<std::u16string>(3, u"account:TextEditing"));
}

}  // namespace
}  // namespace tav

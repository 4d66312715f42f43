// A shown dialog of 200 x 120 at (100, 100) and real Qt input sent to its window, for the
// tests of the widget kinds and the dialog's input handling.

#pragma once

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include "TavTestSupport.h"

namespace tav::testing {

class InputFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    journal().clear();
    dialog_ = new TestDialog();
    dialog_->SetDialogLayout(layoutOf(u"ltwh", {100, 100, 200, 120}));
  }
  void TearDown() override {
    if (!dialog_->IsDestroying()) {
      dialog_->DestroyTavDialog(0);
    }
    tavModuleWorkOnce();
  }
  // Adds |widget| named |name| at |layout| (an "ltwh" code's four values).
  template <typename T>
  T* Add(T* widget, const char16_t* name, std::initializer_list<unsigned int> ltwh) {
    widget->SetWidgetName(name);
    widget->SetWidgetLayout(layoutOf(u"ltwh", ltwh));
    dialog_->AddWidget(widget);
    return widget;
  }
  void Show() {
    ASSERT_EQ(dialog_->CreateTavWindow(0), 1);
    dialog_->ShowTavDialog(TavDialogShowNormal);
    window_ = dialog_->WindowHandle();
  }
  void Mouse(QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, window_->mapToGlobal(at),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(window_, &event);
  }
  void Click(QPointF at) {
    Mouse(QEvent::MouseMove, at, Qt::NoButton);
    Mouse(QEvent::MouseButtonPress, at, Qt::LeftButton);
    Mouse(QEvent::MouseButtonRelease, at, Qt::NoButton);
  }
  void Key(QEvent::Type type, int key, const QString& text = QString()) {
    QKeyEvent event(type, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(window_, &event);
  }
  void Press(int key, const QString& text = QString()) {
    Key(QEvent::KeyPress, key, text);
    Key(QEvent::KeyRelease, key);
  }

  TestDialog* dialog_ = nullptr;
  QWidget* window_ = nullptr;
};

}  // namespace tav::testing

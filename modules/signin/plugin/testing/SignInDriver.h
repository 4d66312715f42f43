// Drives the sign-in dialog as a user would, for the plug-in's test program and benchmark:
// finds the dialog's window, reads what its accessibility tree shows, and sends synthesised
// keys to the focused field. Thread 1 (the toolkit's thread) only.
#pragma once

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QWidget>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "KesTask.h"

namespace kesm::driver {

using kes::KesTask;

inline void print(const std::string& key, const std::string& value) {
  std::printf("%s=%s\n", key.c_str(), value.c_str());
  std::fflush(stdout);
}

inline std::string env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// The visible sign-in dialog window, or null.
inline QWidget* dialogWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (!widget->isVisible()) {
      continue;
    }
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(widget);
    if (root != nullptr && root->role() == QAccessible::Dialog) {
      return widget;
    }
  }
  return nullptr;
}

// The names of the dialog's visible widgets, in tree order, joined by "|"; an edit adds the
// text it holds after its name (its prompt).
inline std::string shownTexts() {
  QWidget* window = dialogWindow();
  if (window == nullptr) {
    return "<none>";
  }
  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window);
  std::string texts;
  for (int i = 0; i < root->childCount(); ++i) {
    QAccessibleInterface* child = root->child(i);
    for (const QString& text : {child->text(QAccessible::Name), child->text(QAccessible::Value)}) {
      if (!text.isEmpty()) {
        texts += (texts.empty() ? "" : "|") + text.toStdString();
      }
    }
  }
  return texts;
}

inline bool shows(const std::string& text) {
  return ("|" + shownTexts() + "|").find("|" + text + "|") != std::string::npos;
}

// The open text field of the focused edit, else the dialog's window.
inline QWidget* keyTarget() {
  for (QWidget* widget : QApplication::allWidgets()) {
    if (auto* field = qobject_cast<QLineEdit*>(widget); field != nullptr && field->isVisible()) {
      return field;
    }
  }
  return dialogWindow();
}

inline void key(int code, const QString& text = QString()) {
  QWidget* target = keyTarget();
  if (target == nullptr) {
    print("key.lost", std::to_string(code));
    return;
  }
  QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, text);
  QCoreApplication::sendEvent(target, &press);
  QWidget* after = keyTarget();
  if (after != nullptr) {
    QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, text);
    QCoreApplication::sendEvent(after, &release);
  }
}

inline void type(const std::string& text) {
  for (char c : text) {
    const QString one{QChar(c)};
    const int code = std::isdigit(static_cast<unsigned char>(c)) ? Qt::Key_0 + (c - '0')
                     : std::isalpha(static_cast<unsigned char>(c))
                         ? Qt::Key_A + (std::toupper(static_cast<unsigned char>(c)) - 'A')
                         : static_cast<int>(c);
    key(code, one);
  }
}

inline bool waitFor(KesTask& task, const std::function<bool()>& condition, int timeoutMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) {
      return true;
    }
    task.AwaitTimeOut(20);
  }
  return condition();
}

}  // namespace kesm::driver

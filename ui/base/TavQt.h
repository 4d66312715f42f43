// Conversions between the foundation's UTF-16 strings and Qt's. Internal to the toolkit and
// its tests.

#pragma once

#include <QString>

#include "KesString.h"

namespace tav {

inline QString toQString(const char16_t* text) {
  return text == nullptr ? QString() : QString::fromUtf16(text);
}

inline QString toQString(const kes::KesString& text) {
  return QString(reinterpret_cast<const QChar*>(text.GetString()), text.GetLength());
}

inline kes::KesString fromQString(const QString& text) {
  return kes::KesString(reinterpret_cast<const char16_t*>(text.utf16()));
}

}  // namespace tav

// Small helpers the program's forms share while they build their widgets.
#pragma once

#include <QLocale>
#include <QString>
#include <string>

namespace Dravel {

// Object names are what language files and tests find a widget by.
template <class T>
T* Named(T* object, const char* name) {
  object->setObjectName(name);
  return object;
}

// A text of the language tables as a label shows it (line breaks as "\n").
inline QString Q(const std::string& s) { return QString::fromStdString(s).replace("\r\n", "\n"); }

// The locale's long time format without the time zone's name: the program's
// dates are the local wall clock.
inline QString LongTimeFormat(const QLocale& Locale) {
  QString format = Locale.timeFormat(QLocale::LongFormat);
  format.remove('t');
  return format.trimmed();
}

}  // namespace Dravel

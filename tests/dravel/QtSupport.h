// One headless QApplication for the tests of the program's forms.
#pragma once

#include <QApplication>
#include <QThread>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <string>

inline QApplication& TestApplication() {
  static int argc = 1;
  static char name[] = "dravel_gui_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Shows Form, lets it paint, and saves what a person would see to File (PNG).
inline bool Shoot(QWidget* Form, const std::string& File) {
  Form->show();
  Form->raise();
  for (int i = 0; i < 20; ++i) {
    QApplication::processEvents();
    QThread::msleep(20);
  }
  const bool saved = Form->grab().save(QString::fromStdString(File), "PNG");
  std::printf("%s: %s\n", File.c_str(), saved ? "saved" : "FAILED");
  return saved;
}

// One headless QApplication for the tests of the program's forms.
#pragma once

#include <QApplication>
#include <cstdlib>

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

// A real main window on Qt's offscreen platform, built as the tool builds it.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QWidget>
#include <functional>

#include "panel/main_window.h"

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = CreateMainWindow();
    ShowMainWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    panel = window->findChild<QWidget*>(QStringLiteral("IDD_PANEL"));
    ASSERT_NE(panel, nullptr);
  }
  void TearDown() override { delete window; }

  template <typename T>
  T* Control(const char* name) const {
    T* control = window->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(control, nullptr) << name;
    return control;
  }

  // Runs the event loop until done() holds; false if it never did within limitMs
  // (a limit to end a hung test, not a timing requirement).
  static bool SpinUntil(const std::function<bool()>& done, int limitMs = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
      if (clock.elapsed() > limitMs) return false;
      QTest::qWait(5);
    }
    return true;
  }

  QWidget* window = nullptr;
  QWidget* panel = nullptr;
};

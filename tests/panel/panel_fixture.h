// A real main window on Qt's offscreen platform, built as the tool builds it.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>
#include <string>

#include "ops/journal.h"
#include "ops/section_operations.h"
#include "panel/main_window.h"
#include "panel/panel_widget.h"
#include "tests/support/unit_on_pty.h"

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

// What the unit was asked, each request's text up to its address.
inline std::vector<std::string> RequestNames(const UnitOnPty& site) {
  std::vector<std::string> names;
  for (const auto& r : site.unit->Requests()) names.push_back(r.text.substr(0, r.text.find(" 0x")));
  return names;
}

// The journal's records, oldest first; a failed read fails the test.
inline std::vector<JournalRecord> JournalRecords() {
  std::vector<JournalRecord> records;
  std::vector<std::string> warnings;
  std::string error;
  EXPECT_TRUE(ReadJournal(&records, &warnings, &error)) << error;
  return records;
}

// The window with a simulated unit on COM1; an operation still running at
// the end is aborted and waited for before the unit goes.
class PanelOnUnitTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    site = MakeUnit();
    ASSERT_TRUE(site->unit);
    widget = static_cast<PanelWidget*>(panel);
  }
  void TearDown() override {
    if (FlagSet(OP_BUSY)) {
      SetFlags(OP_ABORT);
      SpinUntil([] { return !FlagSet(OP_BUSY); });
    }
    BeforeTheUnitGoes();
    site.reset();
    PanelTest::TearDown();
  }
  virtual std::unique_ptr<UnitOnPty> MakeUnit() { return std::make_unique<UnitOnPty>(); }
  virtual void BeforeTheUnitGoes() {}
  bool Idle() const { return !FlagSet(OP_BUSY) && widget->tat->text() == "TAT Mode"; }

  std::unique_ptr<UnitOnPty> site;
  PanelWidget* widget = nullptr;
};

/*
 * Drives the tool's main window with mouse clicks and field edits while simulated units answer on
 * its ports. The fixture starts the units, lets the panel fixture build the window, then polls for
 * an ignition wait from a timer. The tests click a button, spin until the window is idle, and
 * compare what the fields show.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <functional>

#include "demo/demo_units.h"
#include "ops/hex_text.h"
#include "ops/section_operations.h"
#include "panel/main_window.h"
#include "sim/unit_sim.h"
#include "tests/panel/panel_fixture.h"

namespace {

std::string DumpOf(const std::vector<uint8_t>& bytes) {
  return FormatHexDump(bytes.data(), static_cast<int>(bytes.size()));
}

// The demo's window: the tool's own, with the demo's units and ignition watch.
class Demo : public PanelTest {
 protected:
  void SetUp() override {
    std::string error;
    // A failed assertion returns from SetUp here, so neither the panel fixture's setup nor the
    // timer runs without units.
    ASSERT_TRUE(StartDemoUnits(&error)) << error;
    PanelTest::SetUp();
    watch.callOnTimeout([this] { WatchForTatWait(Find<QComboBox>("IDC_PORT_LIST")->currentIndex()); });
    watch.start(100);
  }

  template <typename T>
  T* Find(const char* name) {
    return Control<T>(name);
  }
  bool Idle() { return OperationFlags.load() == 0 && Find<QPushButton>("IDC_READ")->isEnabled(); }
  std::string Data() { return Find<QPlainTextEdit>("IDC_DATA")->toPlainText().toStdString(); }
  void Click(const char* button) { QTest::mouseClick(Find<QPushButton>(button), Qt::LeftButton); }
  bool NoErrorBox() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (qobject_cast<QMessageBox*>(w) && w->isVisible()) return false;
    }
    return true;
  }

  QTimer watch;
};

// The data field shows line breaks as plain newlines.
std::string AsShown(std::string dump) {
  std::string shown;
  for (char c : dump) {
    if (c != '\r') shown += c;
  }
  return shown;
}

TEST_F(Demo, ReadEditWriteAndReadAgainOnTheSimulatedUnit) {
  Find<QComboBox>("IDC_PORT_LIST")->setCurrentIndex(1);  // COM2
  QLineEdit* section = Find<QLineEdit>("IDC_SECTION");
  section->setText("2");
  Click("IDC_READ");
  // Waiting for text as well as idleness keeps a read that ended without data from reaching the
  // comparison.
  ASSERT_TRUE(SpinUntil([&] { return Idle() && !Data().empty(); }));
  const auto original = unitsim::DefaultSections().at(2).bytes;
  EXPECT_EQ(Data(), AsShown(DumpOf(original)));
  EXPECT_EQ(Find<QLabel>("IDC_SIZE")->text(), "64");

  auto edited = original;
  edited[0] = 0;  // its slot carries the checksum; the unit keeps 0 there
  edited[5] = 0xA5;
  Find<QPlainTextEdit>("IDC_DATA")->setPlainText(QString::fromStdString(DumpOf(edited)));
  Click("IDC_WRITE");
  ASSERT_TRUE(SpinUntil([&] { return Idle(); }));
  EXPECT_TRUE(NoErrorBox());

  // Emptied first, so that the text typed for the write can satisfy neither the wait nor the
  // comparison below.
  Find<QPlainTextEdit>("IDC_DATA")->clear();
  Click("IDC_READ");
  ASSERT_TRUE(SpinUntil([&] { return Idle() && !Data().empty(); }));
  EXPECT_EQ(Data(), AsShown(DumpOf(edited)));
}

TEST_F(Demo, TatModeGetsTheSimulatedIgnition) {
  QElapsedTimer clock;
  clock.start();
  Click("IDC_TAT");
  EXPECT_EQ(Find<QPushButton>("IDC_TAT")->text(), "Abort");
  ASSERT_TRUE(SpinUntil([&] { return Idle(); }));
  // The lower bound shows that the mode ended after the simulated ignition's delay, not at once.
  EXPECT_GE(clock.elapsed(), DemoIgnitionDelayMs);
  EXPECT_TRUE(NoErrorBox());
  EXPECT_EQ(Find<QPushButton>("IDC_TAT")->text(), "TAT Mode");
  EXPECT_EQ(Find<QLabel>("IDC_STATUS")->text(), "Ready");
}

}  // namespace

int main(int argc, char** argv) {
  // The last argument 0 keeps a platform already chosen in the environment. QApplication picks its
  // platform plugin when constructed, so this has to come before it.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

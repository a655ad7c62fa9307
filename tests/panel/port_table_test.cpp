// A refused port table in the real window: an "Error" box naming the entry
// and the reason once the window is up, then no port in the list, and every
// operation ends as "Port is busy" with the same reason, opening nothing.
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <string>

#include "link/port_map.h"
#include "ops/section_operations.h"
#include "panel_fixture.h"
#include "tests/support/unit_on_pty.h"

namespace {

struct Box {
  QString caption, text, detail;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
};

class RefusedPortTable : public PanelTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site.unit);
    // COM1 and COM3 on one live unit: a typo that would reach it under either name.
    const std::string table = site.pty.slavePath + ";;" + site.pty.slavePath + ";";
    setenv(PortMapVariable, table.c_str(), 1);
    ASSERT_FALSE(ResolvePortMap(&fault));
    PanelTest::SetUp();
  }
  void TearDown() override {
    SpinUntil([] { return !FlagSet(OP_BUSY); });
    PanelTest::TearDown();
    unsetenv(PortMapVariable);
    std::string ignored;
    ResolvePortMap(&ignored);
  }

  static QMessageBox* OpenBox() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    return nullptr;
  }

  // The box that comes up next, taken and closed with its Ok button. A timer
  // takes it: a box the worker asks for runs its own event loop.
  Box TakeBox() {
    Box seen;
    bool taken = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
      QMessageBox* box = OpenBox();
      if (!box || taken) return;
      seen = {box->windowTitle(), box->text(), box->informativeText(), box->icon()};
      taken = true;
      box->button(QMessageBox::Ok)->click();
    });
    poll.start(10);
    EXPECT_TRUE(SpinUntil([&] { return taken; }));
    return seen;
  }

  UnitOnPty site;
  std::string fault;
};

TEST_F(RefusedPortTable, SaysWhyThenOffersNoPortAndOpensNothing) {
  EXPECT_EQ(fault, "ORVEL_SERIAL_PORTS: COM1 and COM3 both name " + site.pty.slavePath);
  const Box start = TakeBox();
  EXPECT_EQ(start.caption, "Error");
  EXPECT_EQ(start.icon, QMessageBox::Critical);
  EXPECT_EQ(start.text.toStdString(), fault);
  EXPECT_TRUE(start.detail.contains("No port is offered")) << start.detail.toStdString();

  auto* ports = Control<QComboBox>("IDC_PORT_LIST");
  EXPECT_EQ(ports->count(), 0);
  EXPECT_EQ(ports->currentIndex(), -1);

  for (const char* button : {"IDC_READ", "IDC_WRITE", "IDC_TAT"}) {
    SCOPED_TRACE(button);
    QTest::mouseClick(Control<QPushButton>(button), Qt::LeftButton);
    const Box busy = TakeBox();
    EXPECT_EQ(busy.caption, "Error");
    EXPECT_EQ(busy.text, "Port is busy");
    EXPECT_EQ(busy.detail.toStdString(), fault);
    EXPECT_TRUE(SpinUntil([] { return !FlagSet(OP_BUSY); }));
    EXPECT_EQ(Control<QLabel>("IDC_PORT_STATE")->text(), "CLOSED");
    EXPECT_EQ(Control<QPushButton>("IDC_TAT")->text(), "TAT Mode");
  }
  EXPECT_TRUE(site.unit->Requests().empty()) << "the unit heard nothing";
}

}  // namespace

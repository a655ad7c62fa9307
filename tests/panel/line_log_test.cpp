// The "Line log" window: every exchange since it opened, as it happens, from
// the typed line events orvel-eep --trace prints; nothing while closed.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <algorithm>
#include <map>
#include <memory>
#include <vector>
#include <string>

#include "ops/section_operations.h"
#include "panel/line_log_window.h"
#include "panel/panel_widget.h"
#include "panel_fixture.h"
#include "tests/support/unit_on_pty.h"

namespace {

class LineLog : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    site = std::make_unique<UnitOnPty>();
    ASSERT_TRUE(site->unit);
    widget = static_cast<PanelWidget*>(panel);
  }
  void TearDown() override {
    if (FlagSet(OP_BUSY)) {
      SetFlags(OP_ABORT);
      SpinUntil([] { return !FlagSet(OP_BUSY); });
    }
    if (QWidget* log = Log()) log->close();
    QTest::qWait(10);
    site.reset();
    PanelTest::TearDown();
  }
  static QWidget* Log() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "LineLog" && w->isVisible()) return w;
    return nullptr;
  }
  QString Text() const {
    QWidget* log = Log();
    return log ? log->findChild<QPlainTextEdit*>("LineLogText")->toPlainText() : QString();
  }
  bool Idle() const { return !FlagSet(OP_BUSY) && widget->tat->text() == "TAT Mode"; }
  // A read, with any error box it ends in answered.
  void Read(int section) {
    widget->section->setText(QString::number(section));
    QWidget* sighted = nullptr;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
      QMessageBox* box = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
      if (!box || box != sighted) {
        sighted = box;
        return;
      }
      box->button(QMessageBox::Ok)->click();
    });
    poll.start(10);
    QTest::mouseClick(widget->read, Qt::LeftButton);
    ASSERT_TRUE(SpinUntil([this] { return Idle(); }));
    QTest::qWait(20);  // the last events are queued to the log
  }
  void OpenWithTheKey() {
    QApplication::setActiveWindow(window);
    widget->data->setFocus();
    QTest::keyClick(widget->data, Qt::Key_L, Qt::ControlModifier);
    ASSERT_TRUE(SpinUntil([] { return Log() != nullptr; }));
  }

  std::unique_ptr<UnitOnPty> site;
  PanelWidget* widget = nullptr;
};

TEST_F(LineLog, ShowsARead_ATimeOutAndARepeatAsTheyHappen) {
  OpenWithTheKey();
  EXPECT_EQ(Log()->windowTitle(), "Line log");
  EXPECT_FALSE(Log()->isModal());
  EXPECT_EQ(Text(), "");

  Read(1);
  const QString read = Text();
  for (const char* part :
       {"port  opened COM1 ", ", 38400 baud, 8 data bits, no parity, 1 stop bit", "section info  section   1",
        "memory read   section   1  0x00001000   16", "answer ok", "port  closed"}) {
    EXPECT_TRUE(read.contains(part)) << part << "\n" << read.toStdString();
  }
  EXPECT_LT(read.indexOf("section info"), read.indexOf("memory read")) << "in the order they happened";

  site->unit->SetFault(unitsim::Fault::Silent);
  Read(1);
  ASSERT_TRUE(SpinUntil([this] { return Text().count("port  closed") == 2; }));
  const QStringList lines = Text().split('\n');
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& line) {
    return line.contains("section info  section   1") && line.endsWith("time-out after 3 read calls, 0 of 30 bytes");
  })) << Text().toStdString();
  site->unit->SetFault(unitsim::Fault::None);

  // The info answer comes again late, as long as the read's answer would be:
  // the copy is not taken for the read's answer.
  std::map<uint8_t, unitsim::Section> sections;
  sections[1] = MakeSection(0x1000, std::vector<uint8_t>(25, 0x42));
  site->unit->SetSections(sections);
  site->unit->QueueFaults({{unitsim::Fault::LateRepeat, 20}});
  Read(1);
  ASSERT_TRUE(SpinUntil([this] { return Text().count("port  closed") == 3; }));
  // The copy lands where the read's answer is awaited: refused there by the
  // check (its length field is the info answer's), and the read asked again.
  const QStringList after = Text().split('\n');
  const auto copy = std::find_if(after.begin(), after.end(), [](const QString& line) {
    return line.contains("memory read   section   1  0x00001000   25") && line.endsWith("bad length field");
  });
  ASSERT_NE(copy, after.end()) << Text().toStdString();
  EXPECT_TRUE(std::any_of(copy, after.end(), [](const QString& line) {
    return line.contains("memory read") && line.endsWith("answer ok");
  })) << "then the answer itself";

  // The raw bytes on demand; copy takes what is shown.
  Log()->findChild<QCheckBox*>("LineLogRaw")->setChecked(true);
  EXPECT_TRUE(Text().contains("answer ok: AA 03 00")) << Text().toStdString();
  Log()->findChild<QPushButton*>("LineLogCopy")->click();
  EXPECT_EQ(QApplication::clipboard()->text(), Text());
  EXPECT_EQ(Log()->findChild<QPlainTextEdit*>("LineLogText")->maximumBlockCount(), LineLogCapacity);
}

TEST_F(LineLog, ShowsInputDroppedInTheQuietTimeBeforeARequest) {
  OpenWithTheKey();
  site->unit->QueueFaults({{unitsim::Fault::Trail, 0, {0x55, 0x66, 0x77, 0x88}}});
  Read(1);
  ASSERT_TRUE(SpinUntil([this] { return Text().contains("port  closed"); }));
  const QStringList lines = Text().split('\n');
  const auto dropped = std::find_if(lines.begin(), lines.end(), [](const QString& line) {
    return line.contains("memory read   section   1  0x00001000   16") &&
           line.endsWith("quiet-time input dropped, 4 bytes");
  });
  ASSERT_NE(dropped, lines.end()) << Text().toStdString();
  EXPECT_TRUE(std::any_of(dropped, lines.end(), [](const QString& line) {
    return line.contains("memory read") && line.endsWith("answer ok");
  })) << "then the read's answer";
}

TEST_F(LineLog, AClosedLogHearsNothingAndOpensEmpty) {
  OpenWithTheKey();
  Log()->close();
  ASSERT_TRUE(SpinUntil([] { return Log() == nullptr; }));
  Read(1);
  OpenWithTheKey();
  EXPECT_EQ(Text(), "") << "what happened while it was closed was never made";
  Read(1);
  EXPECT_TRUE(Text().contains("memory read")) << Text().toStdString();
}

}  // namespace

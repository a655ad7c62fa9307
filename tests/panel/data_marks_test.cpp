// The bytes a Write would change, marked in the real data field after a read:
// colour and underline on each differing byte, byte 0 apart, the count in
// the field's tooltip, and typing that never waits for the marks.
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTimer>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "ops/section_operations.h"
#include "panel/data_marks.h"
#include "panel/panel_widget.h"
#include "panel_fixture.h"
#include "tests/support/unit_on_pty.h"

namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

class DataMarks : public PanelOnUnitTest {
 protected:
  std::unique_ptr<UnitOnPty> MakeUnit() override {
    std::map<uint8_t, unitsim::Section> sections;
    sections[2] = MakeSection(0x1100, Pattern(64, 0x10));
    sections[9] = MakeSection(0x9000, Pattern(1001, 0x33));
    return std::make_unique<UnitOnPty>(sections);
  }
  void SetUp() override {
    PanelOnUnitTest::SetUp();
    timer = panel->findChild<QTimer*>(QStringLiteral("DataMarksTimer"));
    ASSERT_NE(timer, nullptr);
  }
  void Press(QPushButton* button, int section) {
    widget->section->setText(QString::number(section));
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(SpinUntil([this] { return Idle(); }));
  }
  // Types `pair` over the two digits of byte `index` (16 to a line of "XX ").
  void TypeByte(int index, const char* pair) {
    QTextCursor cursor(widget->data->document());
    cursor.setPosition(index / 16 * 48 + index % 16 * 3);
    cursor.setPosition(cursor.position() + 2, QTextCursor::KeepAnchor);
    widget->data->setTextCursor(cursor);
    widget->data->setFocus();
    QTest::keyClicks(widget->data, QString::fromLatin1(pair));
  }
  bool Settled() const { return !timer->isActive(); }
  struct Shown {
    int first, last;  // positions of the mark
    bool dotted;      // byte 0's look
  };
  std::vector<Shown> Marks() const {
    std::vector<Shown> marks;
    for (const auto& s : widget->data->extraSelections()) {
      EXPECT_NE(s.format.underlineStyle(), QTextCharFormat::NoUnderline) << "marked by more than colour";
      EXPECT_NE(s.format.background().style(), Qt::NoBrush);
      marks.push_back(
          {s.cursor.selectionStart(), s.cursor.selectionEnd(), s.format.underlineStyle() == QTextCharFormat::DotLine});
    }
    return marks;
  }

  QTimer* timer = nullptr;
};

TEST_F(DataMarks, MarkEachByteAWriteWouldChangeAndSayHowMany) {
  Press(widget->read, 2);
  EXPECT_TRUE(Marks().empty());
  EXPECT_TRUE(widget->data->toolTip().startsWith("0 bytes differ from section 2 as read at "))
      << widget->data->toolTip().toStdString();

  TypeByte(1, "AA");
  TypeByte(17, "BB");  // on the second line
  ASSERT_TRUE(SpinUntil([this] { return Settled(); }));
  const auto marks = Marks();
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].first, 3);
  EXPECT_EQ(marks[0].last, 5);
  EXPECT_EQ(marks[1].first, 48 + 3);
  EXPECT_FALSE(marks[0].dotted);
  const QString tip = widget->data->toolTip();
  EXPECT_TRUE(tip.startsWith("2 bytes differ from section 2 as read at ")) << tip.toStdString();
  EXPECT_TRUE(QTime::fromString(tip.mid(41, 8), "HH:mm:ss").isValid()) << tip.toStdString();

  TypeByte(0, "77");  // byte 0: shown apart, not counted
  ASSERT_TRUE(SpinUntil([this] { return Settled(); }));
  ASSERT_EQ(Marks().size(), 3u);
  EXPECT_TRUE(Marks()[0].dotted);
  EXPECT_TRUE(widget->data->toolTip().contains("2 bytes differ"));
  EXPECT_TRUE(widget->data->toolTip().contains("byte 0 differs too, but its slot carries the checksum"));

  // Another section in the field: nothing is known of it.
  widget->section->setText("9");
  ASSERT_TRUE(SpinUntil([this] { return Settled(); }));
  EXPECT_TRUE(Marks().empty());
  EXPECT_EQ(widget->data->toolTip(), "");

  // Written: the unit now holds the field, with 0 in byte 0's slot.
  Press(widget->write, 2);
  const auto after = Marks();
  ASSERT_EQ(after.size(), 1u) << "only byte 0 differs from what the unit stores";
  EXPECT_TRUE(after[0].dotted);
  EXPECT_TRUE(widget->data->toolTip().startsWith("0 bytes differ from section 2 as written at "));
}

TEST_F(DataMarks, TypingNeverWaitsForTheMarksOfA1001ByteSection) {
  Press(widget->read, 9);
  ASSERT_EQ(site->unit->Sections().at(9).bytes.size(), 1001u);
  // Every byte differs: the most marks there can be.
  QString all;
  for (int i = 0; i < 1001; ++i) all += i % 16 == 15 ? "00\n" : "00 ";
  widget->data->setPlainText(all);
  ASSERT_TRUE(SpinUntil([this] { return Settled(); }));
  const auto unit = site->unit->Sections().at(9).bytes;
  const auto differing = [&unit](uint8_t typedUpTo39) {
    size_t n = 0;
    for (size_t i = 0; i < unit.size(); ++i) n += unit[i] != (i >= 1 && i <= 39 ? typedUpTo39 : 0);
    return n;
  };
  ASSERT_EQ(Marks().size(), differing(0));

  // A key is handled and shown at once; the marks follow later, off the key's path.
  QElapsedTimer clock;
  int keys = 0;
  qint64 typing = 0;
  for (int i = 1; i < 40; ++i) {
    const auto before = widget->data->extraSelections().size();
    clock.start();
    TypeByte(i, "11");
    typing += clock.nsecsElapsed();
    keys += 2;
    EXPECT_TRUE(timer->isActive()) << "the marks wait for the typing to pause";
    EXPECT_EQ(widget->data->extraSelections().size(), before) << "no marking inside the key";
  }
  clock.start();
  RefreshDataMarks(widget);
  const qint64 marking = clock.nsecsElapsed();
  std::printf("1001-byte section: %.3f ms a key (cursor and typing), %.3f ms to mark the whole field once\n",
              typing / 1e6 / keys, marking / 1e6);
  EXPECT_EQ(static_cast<size_t>(widget->data->extraSelections().size()), differing(0x11));
}

}  // namespace

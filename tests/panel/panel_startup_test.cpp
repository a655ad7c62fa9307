// The panel right after start-up: window, controls, texts, geometry, fonts, focus, input rules.
#include <QAbstractButton>
#include <QAccessible>
#include <QClipboard>
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QIcon>
#include <QImage>
#include <QInputMethodEvent>
#include <QSet>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <iterator>
#include <string>
#include <vector>

#include "panel/main_window.h"
#include "panel_fixture.h"

namespace {

// ---- Window ----

TEST(MainWindowFrame, IsCentredWithIntegerHalves) {
  struct Case {
    QSize desktop;
    QRect frame;
  };
  // Desktop and frame are halved separately and then subtracted. For 768 rows that is 384 - 193 =
  // 191, while halving the difference, (768 - 387) / 2, would give 190. Across 1024 it is 512 -
  // 210 = 302.
  const Case cases[] = {
      {{1024, 768}, {302, 191, 420, 387}},
      {{800, 600}, {190, 107, 420, 387}},
      {{1025, 769}, {302, 191, 420, 387}},  // odd sizes: the halves are truncated
      {{1920, 1080}, {750, 347, 420, 387}},
  };
  for (const Case& c : cases) EXPECT_EQ(MainWindowFrame(c.desktop), c.frame) << c.desktop.width();
}

using StartUp = PanelTest;

TEST_F(StartUp, WindowIsTheFixedToolFrame) {
  EXPECT_EQ(window->objectName(), "orvel_service");
  EXPECT_EQ(window->windowTitle(), "SW-ID : VANTERIS");
  // size() leaves out the window frame: it is 6 pixels narrower and 24 lower than the 420 x 387
  // that MainWindowFrame places.
  EXPECT_EQ(window->size(), QSize(414, 363));
  EXPECT_EQ(window->minimumSize(), window->maximumSize());  // no resizing
  const Qt::WindowFlags flags = window->windowFlags();
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  // Offscreen there is no frame, so the frame's corner is the window's.
  const QSize desktop = QGuiApplication::primaryScreen()->geometry().size();
  EXPECT_EQ(window->pos(), MainWindowFrame(desktop).topLeft());
}

TEST_F(StartUp, IconComesIn32And16PixelsWith16Colours) {
  const QIcon icon = window->windowIcon();
  for (int side : {32, 16}) {
    SCOPED_TRACE(side);
    // Asks for the exact size first, because pixmap() would otherwise scale a larger image down
    // and hide that one is missing.
    ASSERT_TRUE(icon.availableSizes().contains(QSize(side, side)));
    // A fixed format with plain alpha makes pixel values comparable, whatever format the
    // platform's pixmap came in.
    const QImage image = icon.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(side, side));
    QSet<QRgb> colours;
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x)
        if (qAlpha(image.pixel(x, y)) != 0) colours.insert(image.pixel(x, y));
    // At least two colours rules out a blank or single-coloured image. Fully transparent pixels
    // were left out of the set, so they do not use up one of the 16.
    EXPECT_GE(colours.size(), 2);
    EXPECT_LE(colours.size(), 16);
  }
}

// ---- Controls ----

TEST_F(StartUp, ControlsShowTheirStartTexts) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"IDC_WRITE", "Write Section"},
      {"IDC_READ", "Read Section"},
      {"IDC_TAT", "TAT Mode"},
      {"IDC_SECTION", "1"},
      {"IDC_SIZE", ""},
      {"IDC_DATA", ""},
      {"IDC_STATUS", "Ready"},
      {"IDC_CLOCK", ""},
      {"IDC_PORT_STATE", "CLOSED"},
      {"IDC_PORT_LIST", "COM1"},
  };
  for (const Case& c : cases) {
    QWidget* w = Control<QWidget>(c.name);
    QString text;
    // None of these five classes derives from another, so at most one cast succeeds for a control.
    // A missing control is reported by Control() and passes through as null, since qobject_cast of
    // null gives null.
    if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
    if (auto* d = qobject_cast<QPlainTextEdit*>(w)) text = d->toPlainText();
    if (auto* p = qobject_cast<QComboBox*>(w)) text = p->currentText();
    EXPECT_EQ(text.toStdString(), c.text) << c.name;
  }
  for (const char* name : {"IDC_WRITE", "IDC_READ", "IDC_TAT"})
    EXPECT_TRUE(Control<QWidget>(name)->isEnabled()) << name;
}

TEST_F(StartUp, PortListHoldsComPortsInOrderWithTheFirstSelected) {
  auto* list = Control<QComboBox>("IDC_PORT_LIST");
  ASSERT_EQ(list->count(), 4);
  // Row i holds COM(i + 1), so the selected row 0 is COM1, the port behind which the operation
  // tests put their simulated unit.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(list->itemText(i), QString("COM%1").arg(i + 1));
  EXPECT_EQ(list->currentIndex(), 0);
  EXPECT_FALSE(list->isEditable());
}

TEST_F(StartUp, ControlsSitAtTheirDialogUnitPixels) {
  // Dialog units x * 6 / 4 and y * 13 / 8, each rounded half away from zero.
  struct Case {
    const char* name;
    QRect px;
  };
  // For example, 4 units across give 4 * 6 / 4 = 6 pixels, and 4 units down give 4 * 13 / 8 = 6.5,
  // which rounds to 7. The separator line is 443 pixels wide and so runs past the window's 414,
  // where it is cut off.
  const Case cases[] = {
      {"IDC_WRITE", {6, 7, 81, 21}},          {"IDC_READ", {89, 7, 80, 21}},     {"IDC_SECTION", {177, 8, 29, 20}},
      {"IDC_SIZE", {213, 8, 36, 20}},         {"IDC_TAT", {257, 7, 80, 21}},     {"IDC_DATA", {6, 34, 401, 301}},
      {"IDC_STATIC", {0, 341, 443, 2}},       {"IDC_STATUS", {3, 346, 270, 16}}, {"IDC_CLOCK", {294, 345, 45, 16}},
      {"IDC_PORT_STATE", {342, 345, 51, 16}}, {"ReceiveLamp", {401, 345, 7, 7}}, {"SendLamp", {401, 354, 7, 7}},
  };
  for (const Case& c : cases) EXPECT_EQ(Control<QWidget>(c.name)->geometry(), c.px) << c.name;
  // 368 * 6 / 4 is exactly 552, and 267 * 13 / 8 = 433.875 rounds to 434. Both exceed the window's
  // 414 x 363, so the panel must not be resized to fit it.
  EXPECT_EQ(panel->geometry(), QRect(0, 0, 552, 434));  // 368 x 267 units, clipped by the client
  // The closed drop-down's height follows its font; the 105 units are the open list.
  const QRect list = Control<QWidget>("IDC_PORT_LIST")->geometry();
  EXPECT_EQ(list.topLeft(), QPoint(345, 7));
  EXPECT_EQ(list.width(), 62);
  // Only a range is checked, as the height depends on the font in use, while the corner and the
  // width are fixed by the units.
  EXPECT_GE(list.height(), 15);
  EXPECT_LE(list.bottom(), 34);  // above the data field
}

TEST_F(StartUp, ControlsAreCreatedInTemplateOrder) {
  std::vector<std::string> names;
  // children() keeps the order of creation, and Qt's default tab order follows it too, so moving a
  // control's creation can change the Tab walk tested below. Children that are not widgets, such
  // as timers, are skipped.
  for (QObject* child : panel->children())
    if (child->isWidgetType()) names.push_back(child->objectName().toStdString());
  const std::vector<std::string> expected = {
      "IDC_PORT_STATE", "IDC_STATIC", "IDC_CLOCK",   "IDC_STATUS", "IDC_PORT_LIST", "IDC_TAT", "IDC_WRITE",
      "IDC_READ",       "IDC_DATA",   "IDC_SECTION", "IDC_SIZE",   "ReceiveLamp",   "SendLamp"};
  EXPECT_EQ(names, expected);
}

TEST_F(StartUp, EdgesAndAlignments) {
  struct Case {
    const char* name;
    int lineWidth;  // of a sunken panel frame
    Qt::Alignment align;
  };
  const Case cases[] = {
      {"IDC_SIZE", 2, Qt::AlignCenter},
      {"IDC_CLOCK", 1, Qt::AlignCenter},
      {"IDC_PORT_STATE", 1, Qt::AlignCenter},
      {"IDC_STATUS", 0, Qt::AlignLeft | Qt::AlignVCenter},
  };
  for (const Case& c : cases) {
    auto* label = Control<QLabel>(c.name);
    EXPECT_EQ(label->alignment(), c.align) << c.name;
    // A line width of 0 in the table stands for a label without a frame, so it is the shape that
    // is checked then, not the width.
    if (c.lineWidth) {
      EXPECT_EQ(label->frameShape(), QFrame::Panel) << c.name;
      EXPECT_EQ(label->frameShadow(), QFrame::Sunken) << c.name;
      EXPECT_EQ(label->lineWidth(), c.lineWidth) << c.name;
    } else {
      EXPECT_EQ(label->frameShape(), QFrame::NoFrame) << c.name;
    }
  }
  auto* line = Control<QFrame>("IDC_STATIC");
  EXPECT_EQ(line->frameShadow(), QFrame::Sunken);
  auto* section = Control<QLineEdit>("IDC_SECTION");
  // Only the horizontal part is compared, because a line edit's alignment also carries a vertical
  // flag.
  EXPECT_EQ(section->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
  // Three characters are enough for the highest section number, 255.
  EXPECT_EQ(section->maxLength(), 3);
  auto* data = Control<QPlainTextEdit>("IDC_DATA");
  EXPECT_EQ(data->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(data->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(data->lineWrapMode(), QPlainTextEdit::WidgetWidth);
}

// ---- Fonts ----

TEST_F(StartUp, FontsHaveTheirCells) {
  struct Case {
    const char* name;
    int width;  // of every character
    int minHeight, maxHeight;
  };
  const Case cases[] = {
      {"IDC_CLOCK", 6, 8, 8},
      {"IDC_PORT_STATE", 6, 8, 8},
      {"IDC_DATA", 8, 13, 15},
      {"IDC_PORT_LIST", 8, 13, 15},
  };
  for (const Case& c : cases) {
    const QFont font = Control<QWidget>(c.name)->font();
    const QFontMetrics metrics(font);
    // QFontInfo describes the font really used, not the one asked for, so a fallback to a
    // proportional family is caught here.
    EXPECT_TRUE(QFontInfo(font).fixedPitch()) << c.name << " " << QFontInfo(font).family().toStdString();
    // Mixes characters that are narrow and wide in proportional fonts, plus the space, as the
    // columns of a dump line up only if each of them advances by the same width.
    for (QChar ch : QStringLiteral("0:9ABFW "))
      EXPECT_EQ(metrics.horizontalAdvance(ch), c.width) << c.name << " '" << ch.toLatin1() << "'";
    EXPECT_GE(metrics.height(), c.minHeight) << c.name;
    EXPECT_LE(metrics.height(), c.maxHeight) << c.name;
  }
  EXPECT_EQ(Control<QWidget>("IDC_DATA")->font().weight(), QFont::Thin);
  EXPECT_EQ(Control<QWidget>("IDC_PORT_LIST")->font().weight(), QFont::Thin);
}

// Counts the rows a block takes on screen, which wrapping can make more than one. The layout call
// has to come first: a plain text edit lays blocks out on demand, and a block not yet laid out has
// no valid line count. The block number must exist in the document.
int VisualRows(QPlainTextEdit* data, int block) {
  const QTextBlock b = data->document()->findBlockByNumber(block);
  data->document()->documentLayout()->blockBoundingRect(b);  // lays the block out
  return b.layout()->lineCount();
}

TEST_F(StartUp, DataFieldShowsADumpLinePerRowAndWrapsLongerLines) {
  auto* data = Control<QPlainTextEdit>("IDC_DATA");
  const std::string full = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";
  // 16 pairs of digits and 15 spaces between them: 32 + 15 = 47. At 8 pixels a character this is
  // 376, which has to fit beside the scroll bar in a field 401 wide.
  ASSERT_EQ(full.size(), 47u);
  const std::string text = full + "\r\n" + full + "\r\n10 ";
  data->setPlainText(QString::fromStdString(text));
  QApplication::processEvents();
  // Each "\r\n" counts as one line break, so two of them make three blocks and no empty ones in
  // between.
  EXPECT_EQ(data->document()->blockCount(), 3);
  EXPECT_EQ(VisualRows(data, 0), 1);
  EXPECT_EQ(VisualRows(data, 1), 1);
  // Without horizontal scrolling a longer line wraps at the field's edge.
  data->setPlainText(QString::fromStdString(full + " 10 11 12 13 14 15 16 17"));
  QApplication::processEvents();
  // Eight more bytes add 24 characters, so 71 in all or 568 pixels: too wide for one row but short
  // enough for two.
  EXPECT_EQ(VisualRows(data, 0), 2);
  EXPECT_FALSE(data->horizontalScrollBar()->isVisible());
}

// ---- Focus and keys ----

// Tab and Shift+Tab walk the tab stops in the template's order, round and round;
// in the data field a Tab moves on and types nothing.
TEST_F(StartUp, FocusStartsOnThePortListAndTabWalksTheTemplateOrder) {
  auto* list = Control<QWidget>("IDC_PORT_LIST");
  // The window remembers its focus widget even while inactive; QApplication::focusWidget() reports
  // one only once the window is active, hence the activation before the second check.
  EXPECT_EQ(window->focusWidget(), list);
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  EXPECT_EQ(QApplication::focusWidget(), list);
  const char* const order[] = {"IDC_PORT_LIST", "IDC_TAT", "IDC_WRITE", "IDC_READ", "IDC_DATA", "IDC_SECTION"};
  const int n = static_cast<int>(std::size(order));
  // Runs up to n so that the last Tab wraps: with six stops, i = 6 gives order[0], the port list
  // again.
  for (int i = 1; i <= n; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Control<QWidget>(order[i % n])) << "Tab number " << i;
  }
  // The focus is back on order[0], so the first step backwards must wrap to order[5], the section
  // field, and the last one ends on the port list.
  for (int i = n - 1; i >= 0; --i) {
    // Qt delivers Shift+Tab as a key of its own, Key_Backtab, so sending Key_Tab with Shift would
    // not be the same event.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), Control<QWidget>(order[i])) << "Shift+Tab to " << order[i];
  }
  // A button disabled under the focus keeps it; Tab moves on from there.
  auto* read = Control<QWidget>("IDC_READ");
  read->setFocus();
  // Qt by itself moves the focus on when the focused widget is disabled. Read is disabled by its
  // own press while an operation runs, so without this rule the focus would jump away from it on
  // each read.
  read->setEnabled(false);
  EXPECT_EQ(QApplication::focusWidget(), read);
  QTest::keyClick(read, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), Control<QWidget>("IDC_DATA"));
  read->setEnabled(true);

  auto* data = Control<QPlainTextEdit>("IDC_DATA");
  data->setFocus();
  data->setPlainText("01 02");
  // A plain text edit takes Tab as text by default, so this holds only while the field is set to
  // let Tab change the focus.
  QTest::keyClick(data, Qt::Key_Tab);
  EXPECT_EQ(data->toPlainText(), "01 02");
  EXPECT_EQ(QApplication::focusWidget(), Control<QWidget>("IDC_SECTION"));
}

// What a screen reader is told, through Qt's accessibility interface.
TEST_F(StartUp, EveryControlHasAnAccessibleNameAndTheWindowIsAFrame) {
  struct Case {
    const char* control;
    QAccessible::Role role;
    const char* name;
    const char* value;  // nullptr: not looked at
  };
  const Case cases[] = {
      {"IDC_WRITE", QAccessible::Button, "Write Section", nullptr},
      {"IDC_READ", QAccessible::Button, "Read Section", nullptr},
      {"IDC_TAT", QAccessible::Button, "TAT Mode", nullptr},
      {"IDC_SECTION", QAccessible::EditableText, "Section number", "1"},
      {"IDC_SIZE", QAccessible::StaticText, "Section size", ""},
      {"IDC_PORT_LIST", QAccessible::ComboBox, "COM1", "COM1"},  // on Linux Qt names a list by its choice
      {"IDC_DATA", QAccessible::EditableText, "Section data (hex)", nullptr},
      {"IDC_STATUS", QAccessible::StaticText, "Ready", nullptr},
      {"IDC_CLOCK", QAccessible::StaticText, "Elapsed time", ""},
      {"IDC_PORT_STATE", QAccessible::StaticText, "Port state", "CLOSED"},
      {"ReceiveLamp", QAccessible::Graphic, "Receive activity", nullptr},
      {"SendLamp", QAccessible::Graphic, "Send activity", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(Control<QWidget>(c.control));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), c.role);
    EXPECT_EQ(a->text(QAccessible::Name), c.name);
    EXPECT_FALSE(a->text(QAccessible::Description).isEmpty());
    if (c.value) {
      EXPECT_EQ(a->text(QAccessible::Value), c.value);
    }
  }
  // The clock's text is its value under its fixed name.
  Control<QLabel>("IDC_CLOCK")->setText("00:05");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(Control<QWidget>("IDC_CLOCK"))->text(QAccessible::Value), "00:05");

  // Every control the panel shows is named; only the separator line needs no name.
  QAccessibleInterface* panelA = QAccessible::queryAccessibleInterface(panel);
  ASSERT_NE(panelA, nullptr);
  EXPECT_EQ(panelA->role(), QAccessible::Pane);
  int named = 0;
  for (int i = 0; i < panelA->childCount(); ++i) {
    QAccessibleInterface* child = panelA->child(i);
    ASSERT_NE(child, nullptr);
    const QString objectName = child->object()->objectName();
    if (objectName == "IDC_STATIC") {
      EXPECT_EQ(child->role(), QAccessible::Separator);
      continue;
    }
    EXPECT_FALSE(child->text(QAccessible::Name).isEmpty()) << qPrintable(objectName);
    ++named;
  }
  EXPECT_EQ(named, static_cast<int>(std::size(cases)));

  // The keys of the section files and the log are the panel's actions, told
  // with their key bindings; doing one runs it as its key does.
  QAccessibleActionInterface* actions = panelA->actionInterface();
  ASSERT_NE(actions, nullptr);
  for (const auto& [name, keys] : {std::pair{"Open Section File", "Ctrl+O"}, std::pair{"Save Section File", "Ctrl+S"},
                                   std::pair{"Line Log", "Ctrl+L"}}) {
    EXPECT_TRUE(actions->actionNames().contains(name)) << name;
    EXPECT_EQ(actions->keyBindingsForAction(name), QStringList{keys}) << name;
  }
  actions->doAction("Line Log");
  QWidget* log = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "LineLog" && w->isVisible()) log = w;
  ASSERT_NE(log, nullptr) << "the log's action opens it";
  log->close();

  QAccessibleInterface* frame = QAccessible::queryAccessibleInterface(window);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->role(), QAccessible::Window);
  EXPECT_EQ(frame->text(QAccessible::Name), "SW-ID : VANTERIS");
  QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
  ASSERT_NE(application, nullptr);
  EXPECT_EQ(application->text(QAccessible::Name), "orvel-service");
}

TEST_F(StartUp, SectionFieldTakesAtMostThreeDigits) {
  auto* section = Control<QLineEdit>("IDC_SECTION");
  section->clear();
  // The letter is refused and does not end the input: the two digits stay and a third still fits.
  // The field limits only characters and length; the range 1..255 is checked when an operation
  // starts.
  QTest::keyClicks(section, "12a");
  EXPECT_EQ(section->text(), "12");
  QTest::keyClick(section, '3');
  EXPECT_EQ(section->text(), "123");
  QTest::keyClick(section, '4');
  EXPECT_EQ(section->text(), "123");
}

TEST_F(StartUp, DataFieldTurnsTypedLettersUpperCase) {
  auto* data = Control<QPlainTextEdit>("IDC_DATA");
  // Typing, pasting and input methods reach the field by different routes, so each is tried;
  // upper-casing only key presses would miss the other two.
  QTest::keyClicks(data, "ab");
  EXPECT_EQ(data->toPlainText(), "AB");
  data->clear();
  QTest::keyClicks(data, "0f 1e");
  EXPECT_EQ(data->toPlainText(), "0F 1E");
  data->clear();
  QApplication::clipboard()->setText("de ad\r\nbe ef");
  data->paste();
  // The "\r\n" from the clipboard becomes a single line break, which toPlainText() returns as
  // "\n".
  EXPECT_EQ(data->toPlainText(), "DE AD\nBE EF");
  data->clear();
  // Through an input method: a composition in progress, then its commit.
  QInputMethodEvent composing(QStringLiteral("c"), {});
  QApplication::sendEvent(data, &composing);
  // The composed "c" is provisional and not yet part of the document. This event carries no
  // composition text, so it ends the composition and inserts only the commit string; the result is
  // "C0 FF" and not "CC0 FF".
  QInputMethodEvent committed;
  committed.setCommitString(QStringLiteral("c0 ff"));
  QApplication::sendEvent(data, &committed);
  EXPECT_EQ(data->toPlainText(), "C0 FF");
}

}  // namespace

/*
 * Gives the data field its context menu, keys and file drops, and moves section bytes between the
 * field and files. The ways of opening, by key, menu or drop, end in ReplaceFieldText, while
 * saving and comparing begin with TakeFieldBytes, which turns the text into bytes or stops at the
 * first fault reported. AddressOfChosenSection lends both directions the section's address if it
 * was seen on the port now chosen. Opening is offered only while OP_BUSY is clear, and a refusal
 * shows a box and leaves the field's text as it was.
 */
#include "panel/data_field_menu.h"

#include <QAction>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QTextBlock>
#include <QDateTime>
#include <algorithm>
#include <string>

#include "ops/hex_text.h"
#include "ops/panel_settings.h"
#include "ops/section_operations.h"
#include "ops/window_files.h"
#include "panel/accessible_fields.h"
#include "panel/line_log_window.h"
#include "panel/panel_widget.h"
#include "panel/undo_action.h"

namespace {

// ---- Boxes ----

// The window's own box for a file, as the panel's error box looks.
void ShowRefusal(PanelWidget* panel, const FileRefusal& why) {
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), QString::fromStdString(why.text), QMessageBox::Ok,
                  panel->window());
  box.setWindowModality(Qt::ApplicationModal);
  box.setInformativeText(QString::fromLocal8Bit(why.detail.c_str()));
  // QMessageBox creates this label itself when the informative text is set, so the lookup must
  // come after that call. Plain text keeps a detail with "<b>" in it from being shown as markup;
  // the null check covers a Qt that names the label otherwise.
  if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    label->setTextFormat(Qt::PlainText);
  }
  box.exec();
}

// ---- What the field and the panel hold ----

int ChosenSection(PanelWidget* panel) { return SectionOfText(panel->section->text().toStdString()); }

// Where the chosen section lives, when this process has read it on the chosen port.
KnownAddress AddressOfChosenSection(PanelWidget* panel) {
  const SectionAsSeen seen = LastSeenSection();
  KnownAddress known;
  // All three must hold, or the address could belong to another section or unit: with section 3
  // seen on port index 0, choosing index 1 returns known as false.
  if (!seen.valid || seen.section != ChosenSection(panel) || seen.port != panel->portList->currentIndex()) {
    return known;
  }
  known.known = true;
  known.address = seen.address;
  const QString at = QDateTime::fromSecsSinceEpoch(seen.when).toString(QStringLiteral("HH:mm:ss"));
  // Tells a person where the address comes from, for example "section 3 as read at 14:05:09".
  known.source = "section " + std::to_string(seen.section) + (seen.written ? " as written at " : " as read at ") +
                 at.toStdString();
  return known;
}

// The field's text as the worker takes it: Latin-1, CR LF line ends.
std::string FieldText(QPlainTextEdit* data) {
  QString plain = data->toPlainText();
  plain.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
  return plain.toLatin1().toStdString();
}

// Replaces the field's text as one edit, so that Ctrl+Z brings the old text back.
void ReplaceFieldText(QPlainTextEdit* data, const std::string& bytes) {
  QString text = QString::fromLatin1(
      FormatHexDump(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size())));
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  QTextCursor cursor(data->document());
  // Inserting over a selection of the whole document is one step on the undo stack; setPlainText
  // would clear the undo history instead.
  cursor.select(QTextCursor::Document);
  cursor.insertText(text);
  // Without this the cursor would stay at the end of the inserted text, and the view would follow
  // it there rather than show the first bytes.
  cursor.movePosition(QTextCursor::Start);
  data->setTextCursor(cursor);
}

// ---- Open and save ----

const QString FileFilters = QStringLiteral(
    "Section files (*.hex *.bin *.ihx *.ihex *.srec *.s19 *.s28 *.s37 *.mot);;Hex text (*.hex);;Binary (*.bin);;"
    "Intel HEX (*.ihx *.ihex);;S-record (*.srec *.s19 *.s28 *.s37 *.mot);;All files (*)");

// The format a save dialog's filter names; hex text for the others.
FileFormat FormatOfFilter(const QString& filter) {
  // The prefixes must match the names in FileFilters, so a filter renamed there needs the same
  // change here. "Section files" and "All files" match none of them and give Hex.
  if (filter.startsWith(QLatin1String("Binary"))) return FileFormat::Binary;
  if (filter.startsWith(QLatin1String("Intel"))) return FileFormat::Ihex;
  if (filter.startsWith(QLatin1String("S-record"))) return FileFormat::Srec;
  return FileFormat::Hex;
}

// A dialog of Qt's own, the same on every desktop.
QString AskPath(PanelWidget* panel, QFileDialog::AcceptMode mode, QFileDialog::FileMode fileMode, const QString& title,
                QString* filter) {
  QFileDialog dialog(panel->window(), title);
  dialog.setObjectName(QStringLiteral("SectionFileDialog"));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(mode);
  dialog.setFileMode(fileMode);
  if (fileMode == QFileDialog::Directory) {
    dialog.setOption(QFileDialog::ShowDirsOnly);
  } else {
    // FileFilters is one string with ";;" between entries, split here into the list. A save starts
    // on hex text, an open on the first entry, which shows the endings of the four formats
    // together.
    dialog.setNameFilters(FileFilters.split(QStringLiteral(";;")));
    dialog.selectNameFilter(mode == QFileDialog::AcceptSave ? QStringLiteral("Hex text (*.hex)")
                                                            : FileFilters.section(QStringLiteral(";;"), 0, 0));
  }
  // An empty path stands for a cancelled dialog; callers then return without a box, and *filter is
  // left untouched.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  if (filter) *filter = dialog.selectedNameFilter();
  return dialog.selectedFiles().constFirst();
}

void OpenBackup(PanelWidget* panel, const QString& directory) {
  const int section = ChosenSection(panel);
  // The section field picks what is taken out of the backup, so a negative section is refused
  // before the directory is looked at.
  if (section < 0) {
    ShowRefusal(panel, {FailureMessage(OperationFailure::WrongSection),
                        "The backup's section is the one in the section field"});
    return;
  }
  std::string bytes;
  FileRefusal why;
  if (!OpenBackupSection(QFile::encodeName(directory).toStdString(), section, AddressOfChosenSection(panel), &bytes,
                         &why)) {
    ShowRefusal(panel, why);
    return;
  }
  ReplaceFieldText(panel->data, bytes);
}

void OpenFile(PanelWidget* panel) {
  const QString path =
      AskPath(panel, QFileDialog::AcceptOpen, QFileDialog::ExistingFile, QStringLiteral("Open Section File"), nullptr);
  if (!path.isEmpty()) OpenIntoDataField(panel, path);
}

void OpenBackupDirectory(PanelWidget* panel) {
  const QString path = AskPath(panel, QFileDialog::AcceptOpen, QFileDialog::Directory,
                               QStringLiteral("Open Section from Backup"), nullptr);
  if (!path.isEmpty()) OpenBackup(panel, path);
}

// The data field's bytes; false after "Wrong data" with the cursor on the fault.
bool TakeFieldBytes(PanelWidget* panel, std::string* bytes) {
  const std::string text = FieldText(panel->data);
  // With two digits to a byte, half the text's length is the most the scan can need: "01 02" has 5
  // characters and gets room for 2 bytes.
  bytes->assign(text.size() / 2, '\0');
  HexTextFault fault;
  const int n =
      ScanHexText(text, false, reinterpret_cast<uint8_t*>(bytes->data()), static_cast<int>(bytes->size()), &fault);
  if (n < 0) {
    // The cursor is moved before the box opens, because the box blocks until it is closed and the
    // fault should be visible behind it.
    ShowFieldFault(panel->data, fault.line, fault.column);
    ShowRefusal(panel, {FailureMessage(OperationFailure::WrongData), "Line " + std::to_string(fault.line) +
                                                                         ", column " + std::to_string(fault.column) +
                                                                         ": " + HexTextFaultText(text, fault)});
    return false;
  }
  // Blanks and line ends were counted in the first size, so the buffer is cut to the n bytes
  // found.
  bytes->resize(static_cast<size_t>(n));
  return true;
}

void SaveFile(PanelWidget* panel) {
  std::string bytes;
  // The text is checked before the dialog, so nobody picks a path for a field that cannot be
  // saved.
  if (!TakeFieldBytes(panel, &bytes)) return;
  QString filter;
  QString path =
      AskPath(panel, QFileDialog::AcceptSave, QFileDialog::AnyFile, QStringLiteral("Save Section File"), &filter);
  if (path.isEmpty()) return;
  // A name without an ending takes the one of the chosen filter; a name's own ending says its format.
  FileFormat format = FormatOfFilter(filter);
  // With the Intel filter chosen, "dump" gets that format's ending, while "dump.bin" keeps its
  // name and is saved in the format its ending says, whatever the filter.
  if (QFileInfo(path).suffix().isEmpty()) {
    path += QString::fromLatin1(FormatExtension(format));
  } else {
    format = FormatOfFileName(path.toStdString());
  }
  // A negative section goes on as 0 instead of being refused: here the bytes come from the field,
  // so the number does not choose them.
  const int section = std::max(ChosenSection(panel), 0);
  const KnownAddress known = AddressOfChosenSection(panel);
  const bool records = format == FileFormat::Ihex || format == FileFormat::Srec;
  // Intel HEX and S-record lines contain addresses, so without a known one nothing is written. Hex
  // text and binary go on even if the address is unknown.
  if (records && !known.known) {
    ShowRefusal(panel, {"Cannot save the file", std::string(FormatName(format)) +
                                                    " records carry the section's address: read section " +
                                                    std::to_string(section) + " on this port first"});
    return;
  }
  FileRefusal why;
  if (!SaveSectionFile(QFile::encodeName(path).toStdString(), format, bytes, known.address, section, &why)) {
    ShowRefusal(panel, why);
  }
}

// The field's bytes beside a file's: the offsets that differ, as orvel-eep verify lists them.
void CompareWithFile(PanelWidget* panel) {
  std::string field;
  if (!TakeFieldBytes(panel, &field)) return;
  const QString path = AskPath(panel, QFileDialog::AcceptOpen, QFileDialog::ExistingFile,
                               QStringLiteral("Compare with Section File"), nullptr);
  if (path.isEmpty()) return;
  const std::string name = QFile::encodeName(path).toStdString();
  std::string file;
  FileRefusal why;
  if (!OpenSectionFile(name, FormatOfFileName(name), KnownAddress{}, &file, &why)) {
    ShowRefusal(panel, why);
    return;
  }
  int differing = 0;
  const std::string lines = CompareSectionBytes(field, file, &differing);
  QMessageBox box(QMessageBox::Information, QStringLiteral("Compare"),
                  QStringLiteral("%1 %2 from %3")
                      .arg(differing)
                      .arg(differing == 1 ? QStringLiteral("byte differs") : QStringLiteral("bytes differ"))
                      .arg(QFileInfo(path).fileName()),
                  QMessageBox::Ok, panel->window());
  box.setObjectName(QStringLiteral("CompareBox"));
  box.setWindowModality(Qt::WindowModal);
  // QMessageBox shows its details button only when there is detailed text, so an empty list adds
  // none.
  if (!lines.empty()) box.setDetailedText(QString::fromStdString(lines));
  box.exec();
}

// ---- Drops ----

// A drop of local files or directories on the window or the field, taken
// before the field would insert their names as text.
class DropFilter : public QObject {
 public:
  DropFilter(PanelWidget* panel) : QObject(panel), panel_(panel) {}

 protected:
  // True keeps the event from the watched widget, so the field does not insert the path as text.
  // False lets the widget handle the event as if there were no filter, which is what happens to
  // dragged text, to several files at once and while OP_BUSY is set.
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::DragEnter:
      case QEvent::DragMove: {
        // QDragEnterEvent and QDragMoveEvent both derive from QDropEvent, so one cast serves the
        // two cases.
        auto* drag = static_cast<QDropEvent*>(event);
        if (!LocalPath(drag->mimeData()).isEmpty() && !FlagSet(OP_BUSY)) {
          drag->acceptProposedAction();
          return true;
        }
        return false;
      }
      case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const QString path = LocalPath(drop->mimeData());
        // Checked again at the drop, since an operation may have begun after the drag was
        // accepted.
        if (path.isEmpty() || FlagSet(OP_BUSY)) return false;
        drop->acceptProposedAction();
        OpenIntoDataField(panel_, path);
        return true;
      }
      default: return QObject::eventFilter(watched, event);
    }
  }

 private:
  // Gives a path for exactly one local file or directory; two files, or a single web address, give
  // an empty string.
  static QString LocalPath(const QMimeData* mime) {
    if (!mime || !mime->hasUrls() || mime->urls().size() != 1) return {};
    const QUrl url = mime->urls().constFirst();
    return url.isLocalFile() ? url.toLocalFile() : QString();
  }
  PanelWidget* panel_;
};

}  // namespace

void ShowFieldFault(QPlainTextEdit* data, int line, int column) {
  const QTextBlock block = data->document()->findBlockByNumber(line - 1);
  if (!block.isValid()) return;
  QTextCursor cursor(block);
  // A block's length includes its closing separator: a line of 5 characters has length 6, so
  // column 9 is held to offset 5, the end of that line, and the cursor cannot run into the next
  // one.
  cursor.setPosition(block.position() + std::min(column - 1, block.length() - 1));
  cursor.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
  data->setTextCursor(cursor);
  data->setFocus(Qt::OtherFocusReason);
}

void OpenIntoDataField(PanelWidget* panel, const QString& path) {
  // A directory is taken for a backup whatever its name, so drops and callers need not tell the
  // two kinds apart.
  if (QFileInfo(path).isDir()) {
    OpenBackup(panel, path);
    return;
  }
  const std::string file = QFile::encodeName(path).toStdString();
  std::string bytes;
  FileRefusal why;
  if (!OpenSectionFile(file, FormatOfFileName(file), AddressOfChosenSection(panel), &bytes, &why)) {
    ShowRefusal(panel, why);
    return;
  }
  ReplaceFieldText(panel->data, bytes);
}

QMenu* MakeDataFieldMenu(PanelWidget* panel) {
  // Built anew at each call, so the enabled states and the section number below are those of the
  // moment of opening; they do not follow later changes.
  QMenu* menu = panel->data->createStandardContextMenu();
  menu->setObjectName(QStringLiteral("DataFieldMenu"));
  menu->addSeparator();
  const bool idle = !FlagSet(OP_BUSY);  // a read under way would overwrite what is opened
  QAction* open = menu->addAction(QStringLiteral("Open Section File..."), panel, [panel] { OpenFile(panel); });
  open->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  open->setEnabled(idle);
  QAction* backup =
      menu->addAction(QStringLiteral("Open Section from Backup..."), panel, [panel] { OpenBackupDirectory(panel); });
  backup->setEnabled(idle);
  // Left enabled during an operation, as is the comparison below, because both only read the
  // field's text.
  QAction* save = menu->addAction(QStringLiteral("Save Section File..."), panel, [panel] { SaveFile(panel); });
  save->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
  menu->addAction(QStringLiteral("Compare with Section File..."), panel, [panel] { CompareWithFile(panel); });
  QAction* log = menu->addAction(QStringLiteral("Line Log"), panel, [panel] { ShowLineLog(panel->window()); });
  log->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
  menu->addSeparator();
  // With no section entered the entry reads "Undo the Last Write of Section S...".
  const QString section = panel->section->text().isEmpty() ? QStringLiteral("S") : panel->section->text();
  QAction* undo = menu->addAction(QStringLiteral("Undo the Last Write of Section %1...").arg(section), panel,
                                  [panel] { UndoLastWrite(panel); });
  undo->setObjectName(QStringLiteral("UndoAction"));
  undo->setEnabled(idle);
  return menu;
}

void InstallDataFieldMenu(PanelWidget* panel) {
  QPlainTextEdit* data = panel->data;
  // With this policy Qt emits customContextMenuRequested instead of opening the field's standard
  // menu.
  data->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(data, &QWidget::customContextMenuRequested, panel, [panel](const QPoint& at) {
    QMenu* menu = MakeDataFieldMenu(panel);
    // popup() returns at once, while the menu is still open, so the menu has to delete itself when
    // it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(panel->data->mapToGlobal(at));
  });
  // Shift+F10 opens it as the Menu key does: at the cursor.
  auto* menuKey = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10), data, nullptr, nullptr, Qt::WidgetShortcut);
  // Emits the same signal as a right click, so both go through the one handler above. The
  // shortcut's widget context limits it to when the field has the focus.
  QObject::connect(menuKey, &QShortcut::activated, panel,
                   [panel] { emit panel->data->customContextMenuRequested(panel->data->cursorRect().bottomLeft()); });
  // One row serves two users: a QShortcut that reacts to the key, and a QAction that tells
  // assistive technologies of it and can be run by them.
  struct Key {
    QKeySequence sequence;
    const char* name;  // as a screen reader tells the action the key runs
    void (*run)(PanelWidget*);
  };
  const Key keys[] = {
      {QKeySequence(Qt::CTRL | Qt::Key_O), "Open Section File",
       [](PanelWidget* p) {
         // The key is not bound to the menu's entry, so it needs its own check to match that
         // entry's disabled state.
         if (!FlagSet(OP_BUSY)) OpenFile(p);
       }},
      {QKeySequence(Qt::CTRL | Qt::Key_S), "Save Section File", SaveFile},
      {QKeySequence(Qt::CTRL | Qt::Key_L), "Line Log", [](PanelWidget* p) { ShowLineLog(p->window()); }},
  };
  for (const Key& key : keys) {
    // The function pointer is copied into the lambda, because the keys array is gone by the time a
    // shortcut fires.
    const auto run = [panel, f = key.run] { f(panel); };
    QObject::connect(new QShortcut(key.sequence, panel), &QShortcut::activated, panel, run);
    // Has no shortcut set: a second owner of the same sequence in the window would make the key
    // ambiguous, and Qt would then activate neither normally.
    auto* told = new QAction(QString::fromLatin1(key.name), panel);
    QObject::connect(told, &QAction::triggered, panel, run);
    AddAccessibleAction(panel, told, key.sequence.toString(QKeySequence::PortableText));
  }
  auto* drops = new DropFilter(panel);
  panel->window()->setAcceptDrops(true);
  panel->window()->installEventFilter(drops);
  // Drops over the text arrive at the viewport, those elsewhere at the window, so the one filter
  // watches both. The panel, as its parent, deletes it.
  data->viewport()->installEventFilter(drops);
}

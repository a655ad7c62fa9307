#include "panel/qt_panel_view.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <string>
#include <type_traits>

#include "ops/panel_view.h"
#include "panel/data_field_menu.h"
#include "panel/data_marks.h"
#include "panel/panel_widget.h"

namespace {

// Read by workers in OnGui, set and cleared on the GUI thread.
std::atomic<PanelWidget*> ThePanel{nullptr};  // the driven panel, while attached
std::atomic<bool> Closing{false};             // set once the event loop has ended
std::atomic<bool> NoBoxes{false};             // set once the window is closing: errors go to stderr
QPointer<QMessageBox> OpenBox;                // GUI thread: the worker's box while it is open

// Runs f on the GUI thread: directly when already there (a press from a
// button handler), otherwise queued with the calling worker waiting for
// it. A queued call whose target dies before it runs still releases the worker.
template <typename F>
void OnGui(F&& f) {
  if (Closing.load()) return;
  QWidget* target = ThePanel.load();
  if (!target) return;
  if (QThread::currentThread() == target->thread()) {
    f();
  } else {
    QMetaObject::invokeMethod(target, std::forward<F>(f), Qt::BlockingQueuedConnection);
  }
}

// The driven panel; only on the GUI thread, inside OnGui.
PanelWidget* WindowPanel() { return ThePanel.load(); }
QString Text(const char* text) { return QString::fromLatin1(text ? text : ""); }

// Sets the text of the panel's control `Field` (a label, button or edit).
template <auto Field>
void ViewSetText(const char* text) {
  const QString t = Text(text);
  OnGui([t] {
    auto* control = WindowPanel()->*Field;
    if constexpr (std::is_same_v<decltype(control), QPlainTextEdit*>) {
      control->setPlainText(t);
    } else if constexpr (std::is_same_v<decltype(control), QLabel*>) {
      ShowFieldText(control, t);
    } else {
      control->setText(t);
    }
  });
}

// On the GUI thread: Read and Write enabled or not, and repainted.
void EnableButtons(PanelWidget* panel, bool on) {
  panel->read->setEnabled(on);
  panel->write->setEnabled(on);
  panel->read->update();
  panel->write->update();
}

void ViewEnableSectionButtons(bool on) {
  OnGui([on] { EnableButtons(WindowPanel(), on); });
}

int ViewGetSelectedPort() {
  int index = -1;
  OnGui([&index] { index = WindowPanel()->portList->currentIndex(); });
  return index;
}

std::string ViewGetSectionText() {
  std::string text;
  OnGui([&text] { text = WindowPanel()->section->text().toLatin1().toStdString(); });
  return text;
}

// Whole text with CR LF line ends, as the multi-line field holds it.
std::string ViewGetDataText() {
  std::string text;
  OnGui([&text] {
    QString plain = WindowPanel()->data->toPlainText();
    plain.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    text = plain.toLatin1().toStdString();
  });
  return text;
}

// The box runs on the GUI thread (widgets live only there) while the worker
// waits; its own event loop keeps the timers running. The detail is system
// text (paths, user names, error texts), shown as plain text under the fixed one.
void ViewShowErrorDetail(const char* text, const char* detail) {
  const QString t = Text(text);
  const QString d = QString::fromLocal8Bit(detail ? detail : "");
  OnGui([t, d] {
    if (NoBoxes.load()) {
      std::fprintf(stderr, "orvel-service: %s%s%s\n", qUtf8Printable(t), d.isEmpty() ? "" : ": ", qUtf8Printable(d));
      return;
    }
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), t, QMessageBox::Ok, WindowPanel()->window());
    OpenBox = &box;
    box.setWindowModality(Qt::ApplicationModal);
    if (!d.isEmpty()) {
      box.setInformativeText(d);
      if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        label->setTextFormat(Qt::PlainText);
      }
    }
    box.exec();
  });
}

void ViewShowError(const char* text) { ViewShowErrorDetail(text, nullptr); }

void ViewResetPanel() {
  OnGui([] {
    PanelWidget* panel = WindowPanel();
    EnableButtons(panel, true);
    panel->status->setText(QStringLiteral("Ready"));
    ShowFieldText(panel->portState, QStringLiteral("CLOSED"));
  });
}

// The cursor on the fault, where it stays once the box is closed.
void ViewShowDataFault(int line, int column) {
  OnGui([line, column] { ShowFieldFault(WindowPanel()->data, line, column); });
}

// One queued call for the whole end of an operation: the worker waits for the
// GUI once, and the window repaints once.
void ViewShowEnd(const ResultFields& result) {
  const bool data = result.dataText, size = result.sizeText, section = result.sectionText, address = result.addressText;
  const QString d = Text(result.dataText), z = Text(result.sizeText), n = Text(result.sectionText),
                a = Text(result.addressText);
  const QString status = result.statusText ? Text(result.statusText) : QStringLiteral("Ready");
  OnGui([=] {
    PanelWidget* panel = WindowPanel();
    if (data) panel->data->setPlainText(d);
    if (size) ShowFieldText(panel->size, z);
    if (address) panel->size->setToolTip(a);
    if (section) panel->section->setText(n);
    panel->status->setText(status);
    ShowFieldText(panel->portState, QStringLiteral("CLOSED"));
    panel->tat->setText(QStringLiteral("TAT Mode"));
    EnableButtons(panel, true);
    RefreshDataMarks(panel);  // the section as last seen may have changed with it
  });
}

const PanelView QtPanelView = {
    .SetStatus = ViewSetText<&PanelWidget::status>,
    .SetPortState = ViewSetText<&PanelWidget::portState>,
    .SetTatCaption = ViewSetText<&PanelWidget::tat>,
    .EnableSectionButtons = ViewEnableSectionButtons,
    .GetSelectedPort = ViewGetSelectedPort,
    .GetSectionText = ViewGetSectionText,
    .SetSectionText = ViewSetText<&PanelWidget::section>,
    .SetSizeText = ViewSetText<&PanelWidget::size>,
    .GetDataText = ViewGetDataText,
    .SetDataText = ViewSetText<&PanelWidget::data>,
    .ShowDataFault = ViewShowDataFault,
    .ShowError = ViewShowError,
    .ShowErrorDetail = ViewShowErrorDetail,
    .ResetPanel = ViewResetPanel,
    .ShowEnd = ViewShowEnd,
};

}  // namespace

void AttachQtPanelView(PanelWidget* panel) {
  if (!panel) {
    InstallPanelView(nullptr);
    ThePanel = nullptr;
    return;
  }
  ThePanel = panel;
  Closing.store(false);
  NoBoxes.store(false);
  InstallPanelView(&QtPanelView);
}

void CloseQtPanelView() { Closing.store(true); }

void EndQtPanelBoxes() {
  NoBoxes.store(true);
  if (OpenBox) OpenBox->done(QMessageBox::Ok);
}

void ResetQtPanel() { ViewResetPanel(); }

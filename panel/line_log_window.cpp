#include "panel/line_log_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>
#include <deque>

#include "ops/line_events.h"

namespace {

class LineLogWindow : public QWidget {
 public:
  explicit LineLogWindow(QWidget* owner);
  ~LineLogWindow() override;
  void Take(const LineEvent& event);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QString LineOf(const LineEvent& event) const;
  void Render();
  void Save();

  std::deque<LineEvent> events_;  // at most LineLogCapacity
  QDateTime opened_;              // the wall time of the events' time 0
  QPlainTextEdit* text_ = nullptr;
  QCheckBox* raw_ = nullptr;
};

QPointer<LineLogWindow> TheLog;  // GUI thread only

// On the worker: the event travels to the GUI thread by value; a log closed
// meanwhile drops it.
void Listen(const LineEvent& event) {
  QMetaObject::invokeMethod(
      qApp,
      [event] {
        if (TheLog) TheLog->Take(event);
      },
      Qt::QueuedConnection);
}

LineLogWindow::LineLogWindow(QWidget* owner) : QWidget(owner, Qt::Window) {
  setObjectName(QStringLiteral("LineLog"));
  setWindowTitle(QStringLiteral("Line log"));
  setAttribute(Qt::WA_DeleteOnClose);
  text_ = new QPlainTextEdit(this);
  text_->setObjectName(QStringLiteral("LineLogText"));
  text_->setReadOnly(true);
  text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  text_->setMaximumBlockCount(LineLogCapacity);
  text_->setFont(QFont(QStringLiteral("Liberation Mono"), 9));
  text_->setAccessibleName(QStringLiteral("Line log"));
  raw_ = new QCheckBox(QStringLiteral("Raw bytes"), this);
  raw_->setObjectName(QStringLiteral("LineLogRaw"));
  auto* copy = new QPushButton(QStringLiteral("Copy"), this);
  copy->setObjectName(QStringLiteral("LineLogCopy"));
  auto* save = new QPushButton(QStringLiteral("Save As..."), this);
  save->setObjectName(QStringLiteral("LineLogSave"));
  auto* clear = new QPushButton(QStringLiteral("Clear"), this);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(raw_);
  buttons->addStretch();
  for (QPushButton* b : {copy, save, clear}) buttons->addWidget(b);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text_);
  layout->addLayout(buttons);
  resize(660, 363);
  connect(raw_, &QCheckBox::toggled, this, [this] { Render(); });
  connect(copy, &QPushButton::clicked, this, [this] { QApplication::clipboard()->setText(text_->toPlainText()); });
  connect(save, &QPushButton::clicked, this, [this] { Save(); });
  connect(clear, &QPushButton::clicked, this, [this] {
    events_.clear();
    text_->clear();
  });
  opened_ = QDateTime::currentDateTime();
  ListenToLine(Listen);
}

LineLogWindow::~LineLogWindow() { ListenToLine(nullptr); }

void LineLogWindow::closeEvent(QCloseEvent* event) {
  ListenToLine(nullptr);  // closed: no event is made any more
  QWidget::closeEvent(event);
}

QString LineLogWindow::LineOf(const LineEvent& e) const {
  const QString time = opened_.addMSecs(e.microseconds / 1000).toString(QStringLiteral("HH:mm:ss.zzz"));
  QString line;
  if (e.exchange == LineExchange::Port) {
    line = QStringLiteral("%1  port  %2").arg(time, QString::fromStdString(OutcomeText(e)));
  } else {
    const char* names[] = {"section info", "memory read", "memory write", "commit", "wake-up", "port"};
    const bool memory = e.exchange == LineExchange::MemoryRead || e.exchange == LineExchange::MemoryWrite;
    const QString section = e.section > 0 ? QStringLiteral("section %1").arg(e.section, 3) : QStringLiteral("");
    const QString where = memory ? QString::asprintf("0x%08X %4d", static_cast<unsigned>(e.address), e.count) : "";
    line = QStringLiteral("%1  %2  %3  %4  %5")
               .arg(time)
               .arg(QString::fromLatin1(names[static_cast<int>(e.exchange)]), -12)
               .arg(section, -11)
               .arg(where, -15)
               .arg(QString::fromStdString(OutcomeText(e)));
  }
  if (raw_->isChecked() && !e.bytes.empty()) {
    QStringList pairs;
    for (const uint8_t b : e.bytes) pairs << QString::asprintf("%02X", b);
    line += QStringLiteral(": ") + pairs.join(QLatin1Char(' '));
  }
  return line;
}

void LineLogWindow::Take(const LineEvent& event) {
  if (event.outcome == LineOutcome::Sending) return;  // the Sent event shows it once it is out
  events_.push_back(event);
  if (events_.size() > static_cast<size_t>(LineLogCapacity)) events_.pop_front();
  text_->appendPlainText(LineOf(event));
}

void LineLogWindow::Render() {
  QStringList lines;
  for (const LineEvent& e : events_) lines << LineOf(e);
  text_->setPlainText(lines.join(QLatin1Char('\n')));
}

void LineLogWindow::Save() {
  QFileDialog dialog(this, QStringLiteral("Save Line Log"));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setNameFilter(QStringLiteral("Text (*.txt)"));
  dialog.setDefaultSuffix(QStringLiteral("txt"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  QSaveFile file(dialog.selectedFiles().constFirst());
  const QByteArray text = text_->toPlainText().toUtf8() + '\n';
  if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
    QMessageBox::critical(this, QStringLiteral("Error"), QStringLiteral("Cannot save the file"));
  }
}

}  // namespace

void ShowLineLog(QWidget* mainWindow) {
  if (!TheLog) {
    TheLog = new LineLogWindow(mainWindow);
    const QRect frame = mainWindow->frameGeometry();
    TheLog->move(frame.right() + 8, frame.top());
  }
  TheLog->show();
  TheLog->raise();
  TheLog->activateWindow();
}

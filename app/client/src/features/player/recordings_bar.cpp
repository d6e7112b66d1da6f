/*
 * Puts the newest recordings and the report of the last finished session within reach of one row
 * of buttons. The file chooser and the recent buttons both end in openRequested, so whoever
 * listens to that signal does the opening. The finished journal's path is the shared state: the
 * journal's signal sets it, _refresh shows the report button by it, and saving builds the report
 * from it. Saving runs as a coroutine that can outlive the widget, so members are touched after a
 * wait only once a QPointer confirms the bar is still there.
 */
#include "features/player/recordings_bar.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTextDocument>

#include "common/detached.h"
#include "core/theme/app_theme.h"
#include "features/journal/session_journal.h"
#include "features/journal/session_report.h"
#include "features/player/player_page.h"
#include "features/recording/recording_service.h"
#include "features/session/operator_controller.h"

namespace qv {

// The journal is looked up among the controller's children. When there is none, _finishedJournal
// stays empty and the report button stays hidden.
RecordingsBar::RecordingsBar(OperatorController* controller, QWidget* parent)
    : QWidget(parent), _controller(controller), _journal(controller->findChild<SessionJournal*>()) {
  setObjectName(QStringLiteral("recordingsBar"));
  setFont(AppTheme::light().pixelFont(13));
  auto* open = new QPushButton(QString::fromUtf8(PlayerPage::openText), this);
  open->setObjectName(QStringLiteral("openRecording"));
  open->setAccessibleName(QStringLiteral("باز کردن پروندهٔ ضبط جلسه"));
  _report = new QPushButton(QStringLiteral("ذخیرهٔ گزارش جلسهٔ پایان‌یافته"), this);
  _report->setObjectName(QStringLiteral("saveSessionReport"));
  _report->setAccessibleName(QStringLiteral("ذخیرهٔ گزارش جلسهٔ پایان‌یافته"));
  _report->hide();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 4, 16, 4);
  row->addWidget(open);
  _recent = new QHBoxLayout;
  row->addLayout(_recent);
  row->addStretch(1);
  row->addWidget(_report);

  connect(open, &QPushButton::clicked, this, [this] {
    const QString path = QFileDialog::getOpenFileName(this, QString::fromUtf8(PlayerPage::openText),
                                                      _controller->recording().folder(),
                                                      QStringLiteral("ضبط جلسه (*.qvrec)"));
    if (!path.isEmpty()) {
      emit openRequested(path);
    }
  });
  connect(_report, &QPushButton::clicked, this, [this] { startDetached(_askAndSave(), "saving the session report"); });
  connect(controller, &OperatorController::recordingChanged, this, &RecordingsBar::_refresh);
  if (_journal) {
    connect(_journal, &SessionJournal::finished, this, [this](const QString& path) {
      _finishedJournal = path;
      _refresh();
    });
  }
  // Comes last because _refresh uses both _recent and _report.
  _refresh();
}

// The folder is not watched, so the list is read again each time the bar is shown.
void RecordingsBar::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _refresh();
}

QStringList RecordingsBar::recentRecordings() const {
  const QDir dir(_controller->recording().folder());
  QStringList out;
  // QDir::Time sorts by modification time, newest first. With five recordings mid(0, 3) keeps the
  // first three; with two it keeps both.
  for (const QString& name : dir.entryList({QStringLiteral("*.qvrec")}, QDir::Files, QDir::Time).mid(0, kRecent)) {
    out << dir.filePath(name);
  }
  return out;
}

void RecordingsBar::_refresh() {
  // A layout item does not own its widget, so both are deleted. takeAt returns null once the row
  // is empty, which ends the loop.
  while (QLayoutItem* item = _recent->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const QStringList recent = recentRecordings();
  if (!recent.isEmpty()) {
    auto* label = new QLabel(QStringLiteral("آخرین ضبط‌ها:"), this);
    _recent->addWidget(label);
  }
  for (const QString& path : recent) {
    // The Latin file name keeps its own order inside the right-to-left bar.
    auto* button = new QPushButton(QChar(0x2066) + QFileInfo(path).completeBaseName() + QChar(0x2069), this);
    button->setAccessibleName(QStringLiteral("پخش ضبط %1").arg(QFileInfo(path).completeBaseName()));
    button->setFlat(true);
    // The lambda holds its own copy of the path, as the list is gone when _refresh returns.
    connect(button, &QPushButton::clicked, this, [this, path] { emit openRequested(path); });
    _recent->addWidget(button);
  }
  _report->setVisible(!_finishedJournal.isEmpty());
}

// Starts from a report made of the journal alone and replaces it only if the recording exists and
// opens, so a lost recording still leaves a report to write. The caller must keep `error` alive
// until the task ends.
QCoro::Task<bool> RecordingsBar::saveSessionReport(QString pdfPath, QString* error) {
  QPointer<RecordingsBar> self(this);
  SessionReport report = SessionReport::fromJournal(_finishedJournal);
  // A recorded session brings its pictures along.
  // By its name alone: the recording is looked for in the recordings folder and nowhere else.
  const QString recordingName = QFileInfo(report.recordingName).fileName();
  // An empty name has to stay an empty path, since filePath would turn it into the folder itself.
  const QString recording =
      recordingName.isEmpty() ? QString() : QDir(_controller->recording().folder()).filePath(recordingName);
  if (!recording.isEmpty() && QFileInfo::exists(recording)) {
    RecordingPlayer player(_controller->h264Decoder());
    if (player.open(recording)) {
      const qint64 journalMs = player.file()->index() ? player.file()->index()->journalMs : 0;
      report = co_await buildReport(&player, _finishedJournal, journalMs);
      if (!self) {
        co_return false;
      }
    }
  }
  co_return report.writePdfAndHtml(pdfPath, error);
}

QCoro::Task<> RecordingsBar::_askAndSave() {
  QPointer<RecordingsBar> self(this);
  // Only the last suffix is replaced: "a.b.json" suggests "a.b.pdf".
  const QString suggested = QFileInfo(_finishedJournal).completeBaseName() + QStringLiteral(".pdf");
  const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("ذخیرهٔ گزارش جلسه"), suggested,
                                                    QStringLiteral("PDF (*.pdf)"));
  // The dialog runs its own event loop, in which the bar may be destroyed. An empty path means the
  // operator cancelled.
  if (!self || path.isEmpty()) {
    co_return;
  }
  QString error;
  const bool ok = co_await saveSessionReport(path, &error);
  if (self && !ok) {
    // The error names a path: shown as text, never as markup.
    _report->setToolTip(Qt::convertFromPlainText(QStringLiteral("گزارش ذخیره نشد: %1").arg(error)));
  }
}

}  // namespace qv

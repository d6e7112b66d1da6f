#pragma once

#include <QWidget>

#include <QCoroTask>

class QHBoxLayout;
class QPushButton;

namespace qv {

class OperatorController;
class SessionJournal;

// The host list's way to recordings and reports: "Open recording" (a chooser of ".qvrec"
// files), the last recordings, and after a session's end the button that saves its report.
class RecordingsBar : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kRecent = 3;

  RecordingsBar(OperatorController* controller, QWidget* parent = nullptr);

  // Newest first, at most kRecent.
  QStringList recentRecordings() const;
  QPushButton* reportButton() const { return _report; }
  // Writes the finished session's report as `pdfPath` and an HTML file beside it.
  QCoro::Task<bool> saveSessionReport(QString pdfPath, QString* error);

 signals:
  void openRequested(const QString& path);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _refresh();
  QCoro::Task<> _askAndSave();

  OperatorController* _controller;
  SessionJournal* _journal = nullptr;
  QString _finishedJournal;
  QPushButton* _report = nullptr;
  QHBoxLayout* _recent = nullptr;
};

}  // namespace qv

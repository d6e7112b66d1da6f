#pragma once

#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace qv {

// A picture of the recording for the report, taken at a marker of the timeline.
struct ReportPicture {
  QString caption;
  qint64 ms = 0;  // on the journal's clock
  QImage image;
};

// The report of one session for a support ticket, in Persian and right to left: host and
// session facts, times and duration, the timeline, the files with their SHA-256, the chat,
// the recording's name and a few pictures. Written as a PDF (Qt's own writer) and as one HTML
// file with its pictures inside.
class SessionReport {
 public:
  // Reads the journal; a cut last line is left out like any reader does.
  static SessionReport fromJournal(const QString& journalPath);

  QList<QJsonObject> events;
  QString journalPath;
  QString recordingName;
  QList<ReportPicture> pictures;

  // Events shown as timeline markers that deserve a picture: files and control changes.
  static bool wantsPicture(const QJsonObject& event);
  // One event in words, for the timeline and the player's markers.
  static QString describe(const QJsonObject& event);

  // `inlineImages`: pictures as data: URIs (the HTML file); else as "picture:N" resources.
  QString html(bool inlineImages) const;
  bool writePdf(const QString& path, QString* error) const;
  bool writeHtml(const QString& path, QString* error) const;
  // The PDF as `pdfPath` and the HTML beside it, named alike with ".html".
  bool writePdfAndHtml(const QString& pdfPath, QString* error) const;
};

}  // namespace qv

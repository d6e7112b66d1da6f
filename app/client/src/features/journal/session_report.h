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

  // Pictures a report holds at most: the first whole picture and those of the first file and
  // control events. Each is up to kPictureSide square (1.6 MB of pixels while the report is
  // built, some hundred KB of PNG in the HTML file); sessions have a handful of such events.
  static constexpr int kMaxPictures = 50;
  static constexpr int kPictureSide = 640;

  QList<QJsonObject> events;
  QString journalPath;
  QString recordingName;
  QList<ReportPicture> pictures;
  // Events that wanted a picture beyond kMaxPictures; the report says so.
  int picturesLeftOut = 0;
  // What the journal's reader left out: a file longer than it reads, lines that are not the
  // journal's own.
  bool journalTruncated = false;
  qsizetype journalLinesSkipped = 0;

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
